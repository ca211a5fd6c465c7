// Which gate files the user set or confirmed. A gate file can arrive with
// a repository (cloned, pulled, written by an agent); its command runs only
// when the user set those exact bytes through the gate's settings, here or
// in the run's project root.
#include <map>
#include <mutex>
#include <system_error>

#include <nlohmann/json.hpp>

#include "core/base/util/json.h"
#include "core/base/util/paths.h"
#include "core/base/util/private_write.h"
#include "core/base/util/read_file.h"
#include "core/control/gate/run.h"

namespace corvandel::gate::trust {

namespace {

// One writer at a time in this process: a read-modify-write of the file.
std::mutex& file_lock() {
  static std::mutex lock;
  return lock;
}

using Confirmed = std::map<std::string, std::string>;

// The record's folders and digests; none when the file is missing. What a
// process killed while writing it left beside it goes first.
Result<Confirmed> load() {
  util::remove_stale_siblings(confirmed_file());
  auto read = TRY(util::read_file(confirmed_file(), util::kStoreFileLimit, util::Links::Refuse));
  if (!read) return Confirmed();
  nlohmann::json document = TRY(util::parse_strict(read->bytes));
  if (!document.is_object()) return fail("the confirmed gate record is not an object");
  Confirmed confirmed;
  for (const auto& [folder, digest] : document.items()) {
    if (!digest.is_string()) return fail("the confirmed gate record holds a digest that is not text");
    confirmed.emplace(folder, digest.get<std::string>());
  }
  return confirmed;
}

}  // namespace

fs::path confirmed_file() { return util::corvandel_home() / "gate-confirmed.json"; }

Result<void> confirm(const fs::path& canonical_folder, const std::string& digest) {
  std::lock_guard guard(file_lock());
  // A record that cannot be read is left as it is.
  Confirmed confirmed = TRY_CONTEXT(load(), "could not read the confirmed quality gates");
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
