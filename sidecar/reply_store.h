// The remote helper's replies to mutating requests, kept under their
// request identities in the folder "remote-helper" of the Corvandel home
// (0700, one 0600 file per identity, never through a link), so that a
// status question or a repeated request gets the reply of the first run
// instead of a second run.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/util/error.h"
#include "core/remote/protocol/protocol.h"

namespace corvandel::sidecar {

// One identity's record: the digest of the request it belongs to and,
// once the request has been carried out, its reply.
struct StoredRequest {
  std::string digest;
  std::optional<remote::control::RemoteReply> reply;  // none while it runs, or when its run ended unrecorded
};

class ReplyStore {
 public:
  // Creates the folder when missing; refuses one that is a link or no
  // folder.
  [[nodiscard]] static Result<ReplyStore> open(const std::filesystem::path& home);

  // The record of an identity (a UUID in any of its forms); none when
  // nothing is stored under it.
  [[nodiscard]] Result<std::optional<StoredRequest>> find(std::string_view request_id) const;
  // Records, atomically and only when nothing is stored under the
  // identity yet, that the request is being carried out. False when a
  // record was there first.
  [[nodiscard]] Result<bool> claim(std::string_view request_id, std::string_view digest) const;
  // Replaces the claim with the request's reply.
  [[nodiscard]] Result<void> finish(std::string_view request_id, std::string_view digest,
                                    const remote::control::RemoteReply& reply) const;

 private:
  explicit ReplyStore(std::filesystem::path folder) : folder_(std::move(folder)) {}
  [[nodiscard]] Result<std::filesystem::path> record_path(std::string_view request_id) const;

  std::filesystem::path folder_;
};

}  // namespace corvandel::sidecar
