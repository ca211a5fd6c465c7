// Which gate files the user set or confirmed. A gate file can arrive with
// a repository (cloned, pulled, written by an agent); its command runs only
// when the user set those exact bytes through the gate's settings, here or
// in the run's project root.
#include <map>
#include <mutex>
#include <system_error>

#include <nlohmann/json.hpp>

#include "core/base/host/host.h"
#include "core/base/util/fd.h"
#include "core/base/util/json.h"
#include "core/base/util/paths.h"
#include "core/base/util/private_write.h"
#include "core/base/util/read_file.h"
#include "core/base/util/set_aside.h"
#include "core/control/gate/run.h"

namespace corvandel::gate::trust {

namespace {

// One thread of this process at a time; other processes wait on the lock
// file beside the record.
std::mutex& file_lock() {
  static std::mutex lock;
  return lock;
}

using Confirmed = std::map<std::string, std::string>;

// The record as read: its bytes and which file they came from.
struct RecordFile {
  std::string bytes;
  util::FileIdentity identity;
};

// None when the file is missing. What a process killed while writing it
// left beside it goes first.
Result<std::optional<RecordFile>> read_record() {
  util::remove_stale_siblings(confirmed_file());
  auto read = TRY(util::read_file(confirmed_file(), util::kStoreFileLimit, util::Links::Refuse));
  if (!read) return std::nullopt;
  return RecordFile{std::move(read->bytes), util::identity_of(read->status)};
}

// The record's folders and digests.
Result<Confirmed> parse(std::string_view bytes) {
  nlohmann::json document = TRY(util::parse_strict(bytes));
  if (!document.is_object()) return fail("the confirmed gate record is not an object");
  Confirmed confirmed;
  for (const auto& [folder, digest] : document.items()) {
    if (!digest.is_string()) return fail("the confirmed gate record holds a digest that is not text");
    confirmed.emplace(folder, digest.get<std::string>());
  }
  return confirmed;
}

Result<Confirmed> load() {
  std::optional<RecordFile> read = TRY(read_record());
  return read ? parse(read->bytes) : Confirmed();
}

// The record to change: a damaged one is set aside, as the other stores
// are, so that setting a gate never stays refused because of it.
Result<Confirmed> load_for_change(bool again = true) {
  std::optional<RecordFile> read = TRY(read_record());
  if (!read) return Confirmed();
  Result<Confirmed> confirmed = parse(read->bytes);
  if (confirmed) return confirmed;
  std::optional<util::SetAside> aside =
      TRY(util::set_aside(confirmed_file(), read->identity, confirmed.error().full_message()));
  if (aside) {
    util::notice(util::set_aside_notice(*aside, "the quality gates confirmed before must be confirmed again"));
    return Confirmed();
  }
  // Another process set it aside first and may have begun a new one.
  return again ? load_for_change(false) : Confirmed();
}

}  // namespace

fs::path confirmed_file() { return util::corvandel_home() / "gate-confirmed.json"; }

Result<void> confirm(const fs::path& canonical_folder, const std::string& digest) {
  std::lock_guard guard(file_lock());
  util::UniqueFd held = TRY_CONTEXT(host::lock_beside(confirmed_file()), "could not lock the confirmed quality gates");
  Confirmed confirmed = TRY_CONTEXT(load_for_change(), "could not read the confirmed quality gates");
  confirmed[util::path_text(canonical_folder)] = digest;
  nlohmann::ordered_json document = nlohmann::ordered_json::object();
  for (const auto& [folder, folder_digest] : confirmed) document[folder] = folder_digest;
  return with_context(util::write_nofollow_atomic(confirmed_file(), util::to_compact(document)),
                      "could not record the confirmed quality gate");
}

bool confirmed(const ActiveRun& run) {
  Result<Confirmed> record = [] {
    std::lock_guard guard(file_lock());
    return load();
  }();
  if (!record) return false;
  for (const fs::path& folder : {run.workdir, run.project_root}) {
    auto found = record->find(util::path_text(folder));
    if (found != record->end() && found->second == run.snapshot.digest) return true;
  }
  return false;
}

}  // namespace corvandel::gate::trust
