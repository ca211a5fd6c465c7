// `corvandel remote helper`, run over SSH by a desktop on another machine:
// one request line of compact JSON on standard input (at most 1 MiB before
// its newline), exactly one reply line with the same id on standard output,
// status 0 whenever a reply was written. Input without a readable id gets
// no reply: a line on standard error and status 1.
//
// A mutation runs at most once per id: its reply is stored under the id
// (see reply_store.h) before it is written, a repeat of the same request
// answers the stored reply, a repeat whose first run has not recorded an
// outcome answers that the outcome is uncertain, and another request under
// a used id is refused. "requestStatus" answers the stored reply as its
// result, none when the id has none.
#pragma once

namespace corvandel::sidecar {

int run_remote_helper();

}  // namespace corvandel::sidecar
