// One request to a saved remote connection: `ssh` runs the far machine's
// helper ("<binary> remote helper"), which reads the request on standard
// input and answers with one reply. Mutations are guarded by the host
// store's receipts around the exchange.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/base/util/error.h"
#include "core/base/util/process.h"
#include "core/remote/hosts/hosts.h"
#include "core/remote/protocol/protocol.h"

namespace corvandel::remote {

inline constexpr std::string_view kRequestFilePrefix = "cv-remote-input-";

// The 18 arguments after the program: options, "--", the ssh host, and the
// binary shell-quoted followed by " remote helper".
std::vector<std::string> ssh_arguments(const hosts::RemoteHost& host);

// `ssh` (as found) with ssh_arguments, in this process's environment and
// folder; its standard input is left to exchange.
util::Command ssh_command(const std::string& ssh, const hosts::RemoteHost& host);

// Validates, claims the receipt of a mutation, exchanges, and clears the
// receipt once a reply (or a status reply about it) is certain. Blocks for
// up to 25 seconds plus the store's work.
[[nodiscard]] Result<control::RemoteReply> request(const hosts::RemoteHost& host, const control::RemoteRequest& request);

// The inner step: runs the prepared command (used once) fed the request's
// wire form through a private unlinked request file; 25 seconds, 1 MiB per
// stream; the reply must carry the request's id.
[[nodiscard]] Result<control::RemoteReply> exchange(util::Command command, const control::RemoteRequest& request);

}  // namespace corvandel::remote
