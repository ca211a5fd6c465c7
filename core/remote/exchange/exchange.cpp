/*
 * Sends one request to a far machine through ssh and reads back one reply. request checks the
 * input, finds ssh, claims a receipt if the operation needs one, calls exchange, and clears the
 * receipt once the outcome is certain. exchange feeds the wire form to the command from an
 * unlinked file and checks that the reply answers this request. An error after the claim leaves
 * the receipt in place, because the far side may already have acted.
 */
#include "core/remote/exchange/exchange.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <utility>
#include <variant>

#include "core/agents/discovery/discovery.h"
#include "core/base/redact/redact.h"
#include "core/base/util/env.h"
#include "core/base/util/fd.h"
#include "core/base/util/text.h"
#include "core/base/util/uuid.h"
#include "core/base/workspace_process/workspace_process.h"

namespace corvandel::remote {

namespace {

namespace fs = std::filesystem;

constexpr std::chrono::seconds kExchangeLimit{25};
constexpr std::size_t kOutputCap = 1024 * 1024;
// One byte below 1 MiB, so that the request file with its added newline is at most 1 MiB.
constexpr std::size_t kMaxWireBytes = 1024 * 1024 - 1;

fs::path temporary_folder() {
  // An empty TMPDIR counts as unset; otherwise the file would land in the current folder.
  std::optional<std::string> tmpdir = util::env_var("TMPDIR", util::EmptyVar::IsUnset);
  return tmpdir ? fs::path(*tmpdir) : fs::path("/tmp");
}

// Removes the file's name unless that was done already: no copy of a
// request may stay behind, whatever step fails.
class NameGuard {
 public:
  explicit NameGuard(fs::path path) : path_(std::move(path)) {}
  NameGuard(const NameGuard&) = delete;
  NameGuard& operator=(const NameGuard&) = delete;
  ~NameGuard() {
    if (!removed_) ::unlink(path_.c_str());
  }
  Result<void> remove() {
    // Set before the call, so a failed removal is reported once and not tried again by the
    // destructor.
    removed_ = true;
    if (::unlink(path_.c_str()) != 0) return fail(Error::last_os());
    return {};
  }

 private:
  fs::path path_;
  bool removed_ = false;
};

// A private file holding the wire form and a newline, already unlinked and
// rewound, for ssh to read as its standard input.
Result<util::UniqueFd> request_file(const std::string& wire) {
  const fs::path path = temporary_folder() / (std::string(kRequestFilePrefix) + util::new_uuid_v4());
  // O_EXCL makes the open fail if the name already exists, so an existing file is not reused.
  util::UniqueFd file = TRY(util::open_fd(path.c_str(), O_CREAT | O_EXCL | O_RDWR | O_NOFOLLOW, 0600));
  NameGuard name(path);
  struct stat status {};
  if (::fstat(file.get(), &status) != 0) return fail(Error::last_os());
  if (S_ISLNK(status.st_mode)) return fail("refusing to use a symlink");
  // The mode given to open is narrowed by the umask; this sets it to exactly 0600.
  if (::fchmod(file.get(), 0600) != 0) return fail(Error::last_os());
  // The name goes before the first byte is written, so the request's contents are not reachable by
  // path at any time.
  TRY(name.remove());
  TRY(util::write_all(file.get(), wire.data(), wire.size()));
  TRY(util::write_all(file.get(), "\n", 1));
  // The child shares this descriptor's offset; without the rewind ssh would start at the end and
  // read nothing.
  if (::lseek(file.get(), 0, SEEK_SET) != 0) return fail(Error::last_os());
  return file;
}

// Clears the receipt of the request a status reply is about, when the
// stored reply it carries is that request's certain outcome.
Result<void> resolve_queried(const hosts::RemoteHost& host, const control::RequestStatus& status,
                             const control::RemoteReply& reply) {
  if (!reply.result) return {};
  Result<control::RemoteReply> stored = control::read_reply_value(*reply.result);
  // An unreadable, foreign or uncertain stored reply is not an error: the status reply still
  // reaches the caller and the receipt stays.
  if (!stored || stored->id != status.request_id || stored->uncertain) return {};
  return hosts::resolve_pending(host.id, status.request_id);
}

}  // namespace

// BatchMode stops ssh from prompting, since no one could answer. The alive options give up on a
// silent connection after about two unanswered probes five seconds apart. "--" keeps the host from
// being read as an option. The binary is quoted because the far shell parses the command: a path
// with a space must stay one word.
std::vector<std::string> ssh_arguments(const hosts::RemoteHost& host) {
  return {"-T",
          "-o",
          "BatchMode=yes",
          "-o",
          "StrictHostKeyChecking=yes",
          "-o",
          "ClearAllForwardings=yes",
          "-o",
          "PermitLocalCommand=no",
          "-o",
          "ConnectTimeout=10",
          "-o",
          "ServerAliveInterval=5",
          "-o",
          "ServerAliveCountMax=2",
          "--",
          host.ssh_host,
          util::shell_quote(host.binary) + " remote helper"};
}

util::Command ssh_command(const std::string& ssh, const hosts::RemoteHost& host) {
  util::Command command(ssh);
  command.args(ssh_arguments(host));
  return command;
}

Result<control::RemoteReply> request(const hosts::RemoteHost& host, const control::RemoteRequest& request) {
  TRY(host.validate());
  TRY(request.validate());
  if (!hosts::same_remote_path(request.workspace, host.workspace)) {
    return fail("Remote request belongs to another configured workspace");
  }
  std::optional<util::Discovered> ssh = util::discover_binary("ssh", {"/usr/bin/ssh"});
  if (!ssh) return fail("SSH is not installed");
  util::Command command = ssh_command(ssh->path.string(), host);
  const bool receipt = control::needs_receipt(request.operation);
  // Claimed before anything is sent, so a crash or lost connection during the exchange still
  // leaves a record of the request.
  if (receipt) TRY(hosts::claim_pending(host, request));
  control::RemoteReply reply = TRY(exchange(std::move(command), request));
  if (receipt && !reply.uncertain) TRY(hosts::resolve_pending(host.id, request.id));
  if (const auto* status = std::get_if<control::RequestStatus>(&request.operation)) {
    TRY(resolve_queried(host, *status, reply));
  }
  return reply;
}

// Validates again because it can be called without going through request.
Result<control::RemoteReply> exchange(util::Command command, const control::RemoteRequest& request) {
  TRY(request.validate());
  const std::string wire = TRY(request.wire_form());
  if (wire.size() > kMaxWireBytes) return fail("Remote request exceeds its size limit");
  util::UniqueFd input = TRY(request_file(wire));
  // input keeps the descriptor open until run has returned.
  command.stdin_fd(input.get());
  command.stdout_mode(util::Stdio::Piped).stderr_mode(util::Stdio::Piped);
  workspace_process::ProcessOutput output = TRY(workspace_process::run(std::move(command), kExchangeLimit, kOutputCap));
  // A failing exit does not tell whether the helper acted before the failure, so the message names
  // the request to query. The error text is redacted before it goes into the message.
  if (output.code != 0) {
    return fail("Remote connection failed; mutation outcome may be uncertain. Query request " + request.id +
                " before retrying: " + redact::redact(util::lossy_utf8(output.err)));
  }
  Result<control::RemoteReply> reply = control::read_reply(output.out);
  if (!reply) {
    return fail("Remote helper returned an invalid reply; query the same request ID before retrying a mutation");
  }
  if (reply->id != request.id) return fail("Remote response has a different request identity");
  return std::move(*reply);
}

}  // namespace corvandel::remote
