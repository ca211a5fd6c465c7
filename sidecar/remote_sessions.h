// The remote helper's operations on this machine's terminal daemon, which
// the daemon client starts when none answers (the desktop program
// `corvandel-desktop`, found beside this program or on PATH). A project's
// managed sessions are those whose folder is the request's workspace;
// session ids are the daemon's own, in their lower-case hyphenated form.
//
// Results:
//   list    {"sessions":[<session>...]}
//   create  {"session":<session>}
//   read    {"session":<session>,"gap":{"from","to"}|null,"data":<base64>,"nextSeq":n}
//           (at most 512 KiB of output; read again from nextSeq for more)
//   send    {"sessionId":id,"bytes":n}
//   resize  {"sessionId":id,"cols":c,"rows":r}
//   stop    {"sessionId":id,"stopped":true}
//   resume  {"session":<session>} (a live session resized; an ended one
//           started again by the daemon under a new id)
// where <session> is the daemon's session record.
#pragma once

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "core/remote/protocol/protocol.h"

namespace corvandel::sidecar {

struct Outcome {
  std::optional<nlohmann::json> result;
  std::optional<std::string> error;
  // The request left for the daemon but no answer said how it ended.
  bool uncertain = false;
};

// Every kind but "requestStatus"; the request has passed validation.
Outcome carry_out(const remote::control::RemoteRequest& request);

}  // namespace corvandel::sidecar
