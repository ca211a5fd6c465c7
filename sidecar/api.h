// The `api` role: the local engine, an HTTP/1.1 server on 127.0.0.1 at the
// port v0::engine_port gives.
#pragma once

namespace corvandel::sidecar {

// Serves until the process is stopped. Writes a fresh api.token once the
// port is bound, so an engine that cannot bind never replaces the token of
// the one that runs. Returns the exit status when it cannot serve.
int run_api();

}  // namespace corvandel::sidecar
