/*
 * Stores detected limits as one JSON array per base folder and works out which of them still hold.
 * `record` runs the whole cycle under a file lock: read through `read_all`, append, trim, then
 * replace the file. `read_all` and `active_limits` take no lock, because a write swaps in a
 * complete new file instead of editing the old one. `active_limits` keeps one record per agent and
 * tests it against `expected_reset`.
 */
#include "core/spend/limit_history/limit_history.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <limits>
#include <optional>
#include <system_error>
#include <utility>

#include <nlohmann/json.hpp>

#include "core/base/host/host.h"
#include "core/base/util/beneath.h"
#include "core/base/util/fd.h"
#include "core/base/util/json.h"
#include "core/base/util/json_read.h"
#include "core/base/util/paths.h"
#include "core/base/util/private_write.h"
#include "core/base/util/read_file.h"
#include "core/base/util/text.h"

namespace corvandel::limit_history {

namespace fs = std::filesystem;

namespace {

// Both keys required; others ignored.
Result<LimitRecord> read_limit_record(const nlohmann::json& value) {
  auto r = TRY(util::ObjectReader::open(value, "struct LimitRecord"));
  LimitRecord record;
  record.session_id = TRY(r.required<std::string>("session_id"));
  record.event = TRY(r.required("event", limits::read_limit_event));
  return record;
}

// The file's text, or none when it does not exist.
constexpr std::string_view kHistoryName = "limit-history.json";

// Read from the base folder's descriptor: never through a linked
// `.corvandel`.
Result<std::optional<std::string>> read_text(const fs::path& base) {
  auto below = util::Beneath::open(base);
  // A base folder that cannot be opened passes its error into `file`, so the check below covers
  // both opens: a missing base, folder or file all mean that there is no history yet.
  auto file = below ? below->open(".corvandel/" + std::string(kHistoryName), util::kReadFlags)
                    : Result<util::UniqueFd>(fail(std::move(below).error()));
  if (!file) {
    const IoError* io = file.error().io_error();
    if (io != nullptr && io->kind == IoKind::NotFound) return std::optional<std::string>();
    return fail(std::move(file).error());
  }
  std::string text = TRY(util::read_regular(file->get(), util::kStoreFileLimit)).bytes;
  // Checked here so that bad bytes come back from `read_all` as a failed read and not as a corrupt
  // history.
  if (!util::is_valid_utf8(text)) return fail(Error::io(IoKind::InvalidData, "stream did not contain valid UTF-8"));
  return std::optional<std::string>(std::move(text));
}

Result<std::vector<LimitRecord>> parse_records(std::string_view text) {
  auto document = TRY(util::parse_strict(text));
  return util::read_json_array(document, read_limit_record);
}

// Past the bound the oldest detections go; records seen at the same time
// keep their order.
void keep_newest(std::vector<LimitRecord>& records) {
  // Up to the bound the records stay in the order they were appended; sorting starts only beyond
  // it. With 501 records, 501 - 500 = 1 is erased from the front after the sort. That can be the
  // record just added, if its detection time is earlier than all the others.
  if (records.size() <= kMaxRecords) return;
  std::stable_sort(records.begin(), records.end(), [](const LimitRecord& a, const LimitRecord& b) {
    return a.event.detected_at_unix < b.event.detected_at_unix;
  });
  records.erase(records.begin(), records.end() - static_cast<std::ptrdiff_t>(kMaxRecords));
}

std::string serialize(const std::vector<LimitRecord>& records) {
  nlohmann::ordered_json array = nlohmann::ordered_json::array();
  // Each record is converted by this namespace's `to_json`. The ordered JSON type keeps keys as
  // inserted, so `session_id` comes before `event` in the file.
  for (const LimitRecord& record : records) array.push_back(record);
  return util::to_compact(array);
}

// A project can bring its own `.corvandel`; one that links elsewhere would
// let the project choose where the history is written.
Result<void> refuse_linked_folder(const fs::path& folder) {
  struct stat info {};
  // `lstat` looks at the link itself, where `stat` would follow it and report the target. A failed
  // call, as for a folder that does not exist yet, passes, since `record` creates the folder
  // afterwards.
  if (::lstat(folder.c_str(), &info) == 0 && S_ISLNK(info.st_mode)) {
    return fail("project .corvandel directory must not be a symlink");
  }
  return {};
}

// Held around a whole read-modify-write: writers in other processes (the
// terminal daemon's sessions, the desktop's tabs and chats) would otherwise
// each replace the file with their own read of it, losing records. The
// lock lives on a sibling, since every write replaces the history's inode.
Result<util::UniqueFd> lock_history(int folder, const fs::path& path) {
  fs::path lock_path = path;
  lock_path += ".lock";
  const std::string lock_name = std::string(kHistoryName) + ".lock";
  // The name is opened relative to the folder's descriptor; `path` serves the messages alone.
  // O_NOFOLLOW makes the open fail when the lock's name is a symlink, and O_CREAT reuses a lock
  // file left by an earlier call.
  util::UniqueFd fd(::openat(folder, lock_name.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) return fail(Error::last_os().context("could not open limit history lock " + util::path_text(lock_path)));
  // Waits for another holder instead of failing. The caller has to keep the returned descriptor
  // until its write is done.
  TRY_CONTEXT(host::lock(fd.get(), /*no_wait=*/false), "could not lock " + util::path_text(lock_path));
  return fd;
}

}  // namespace

void to_json(nlohmann::ordered_json& out, const LimitRecord& record) {
  out = nlohmann::ordered_json::object();
  out["session_id"] = record.session_id;
  limits::to_json(out["event"], record.event);
}

fs::path history_path(const fs::path& base) { return base / ".corvandel" / "limit-history.json"; }

Result<std::vector<LimitRecord>> read_all(const fs::path& base) {
  const fs::path path = history_path(base);
  auto text = TRY_CONTEXT(read_text(base), "could not read " + util::path_text(path));
  // Tested before parsing, so that a blank file is not reported as corrupt.
  if (!text || util::trim_unicode(*text).empty()) return std::vector<LimitRecord>();
  return TRY_CONTEXT(parse_records(*text), "corrupt limit history at " + util::path_text(path));
}

Result<void> record(const fs::path& base, std::string_view session_id, const limits::LimitEvent& event) {
  const fs::path path = history_path(base);
  if (!path.has_parent_path()) return fail("limit history path has no parent");
  // Comes before the steps that create anything, so a linked folder fails the call with nothing
  // made.
  TRY(refuse_linked_folder(path.parent_path()));
  std::error_code error;
  fs::create_directories(base, error);
  if (error) return fail(Error::os(error.value()));
  const util::Beneath below = TRY(util::Beneath::open(base));
  const util::UniqueFd folder = TRY(util::make_state_folder(below, 0777));
  // Must be taken before `read_all`: a record added by another writer between the read and the
  // replacement would be lost. The named variable holds the lock until the function returns.
  const util::UniqueFd lock = TRY(lock_history(folder.get(), path));

  std::vector<LimitRecord> records = TRY(read_all(base));
  records.push_back(LimitRecord{std::string(session_id), event});
  keep_newest(records);
  return with_context(util::replace_private_at(folder.get(), kHistoryName, serialize(records)),
                      "could not install limit history " + util::path_text(path));
}

Result<std::vector<LimitRecord>> active_limits(const fs::path& base, std::uint64_t now) {
  std::vector<LimitRecord> records = TRY(read_all(base));
  // One slot per agent, indexed by the enum's value, so those values must stay below the size of
  // `ALL_AGENTS`. Walking the slots later gives the result its agent order.
  std::array<std::optional<LimitRecord>, model::ALL_AGENTS.size()> newest;
  for (LimitRecord& record : records) {
    auto& kept = newest[static_cast<std::size_t>(record.event.agent)];
    // Compares detection times because file order need not follow them. On a tie the record later
    // in the file wins.
    if (!kept || record.event.detected_at_unix >= kept->event.detected_at_unix) kept = std::move(record);
  }
  std::vector<LimitRecord> active;
  for (auto& kept : newest) {
    // Only the newest record of an agent is tested, so an older one that would still hold does not
    // count. If the older resets at 9000 and the newer at 5000, the agent is free at 6000. The
    // reset second itself already counts as free.
    if (kept && now < expected_reset(kept->event)) active.push_back(std::move(*kept));
  }
  return active;
}

std::uint64_t expected_reset(const limits::LimitEvent& event) {
  if (event.resets_at_unix) return *event.resets_at_unix;
  constexpr std::uint64_t kLatest = std::numeric_limits<std::uint64_t>::max();
  const std::uint64_t detected = event.detected_at_unix;
  // A limit seen at 1000 with no reported reset lifts at 1000 + 3600 = 4600. Near the top of the
  // range the sum would wrap to a small number and the limit would look expired, so it stops at
  // the maximum.
  return detected > kLatest - kAssumedLimitSecs ? kLatest : detected + kAssumedLimitSecs;
}

}  // namespace corvandel::limit_history
