// Internal to the daemon module. The terminal daemon's session records: one
// private JSON file per session in the folder "sessions" of the daemon folder,
// so that sessions with their last output and bindings survive a restart of
// the daemon.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/base/util/error.h"
#include "core/base/util/fd.h"
#include "core/terminal/daemon/descriptions.h"
#include "core/terminal/daemon/paths.h"
#include "core/work/desktop_handoff/desktop_handoff.h"

namespace corvandel::daemon {

// The content of "<id>.json".
struct SessionRecord {
  std::uint32_t version = 1;
  SessionSpec description;
  SessionInfo info;
  std::optional<desktop_handoff::ProviderSessionBindingSnapshot> binding;
  // The bytes [info.first_seq, info.next_seq) as standard base64.
  std::string output;
  // Unix seconds; none while the session has not ended.
  std::optional<std::uint64_t> ended_at;
};

// {"version","spec","info","binding","output","endedAt"}, every key written,
// absent values as null.
[[nodiscard]] Result<nlohmann::ordered_json> session_record_json(const SessionRecord& record);
// "version", "spec", "info" and "output" required; "binding" and "endedAt"
// may be missing; any other key makes the record invalid.
[[nodiscard]] Result<SessionRecord> read_session_record(const nlohmann::json& value);

// The record files of the folder, before any is read.
struct RecordListing {
  // "<id>.json" names, in the order the folder lists them.
  std::vector<std::filesystem::path> files;
  // Leftovers of interrupted writes that could not be deleted.
  std::vector<Error> problems;
};

// What a load found.
struct LoadedRecords {
  // The readable records, in the order the folder lists them.
  std::vector<SessionRecord> records;
  // One error for each record that was set aside (renamed to
  // "<name>.set-aside", so later loads skip it) and for each leftover that
  // could not be cleaned: one bad file must not keep every terminal from
  // opening. Each was also reported on standard error.
  std::vector<Error> problems;
};

// A record read without its output's bytes: what listing a restored session
// needs. The output follows with read_output().
struct RecordHead {
  // Its output is empty unless the record had to be read whole.
  SessionRecord record;
  std::filesystem::path file;
  // Where the output's base64 text lies in the file, when it was skipped.
  struct Span {
    std::uint64_t offset = 0;
    std::uint64_t size = 0;
    std::uint64_t file_size = 0;
  };
  std::optional<Span> output_span;
  // The number of bytes the output decodes to; none when its text is no
  // base64 of whole groups (the decoding then tells why).
  std::optional<std::uint64_t> output_bytes;
};

// The records folder. No state besides the folder and no lock: each
// session serialises its own writes, and every write uses a fresh
// temporary name. Records are written into the folder opened at the start,
// never by its path: a folder put in its place gets none of this daemon's.
class RecordStore {
 public:
  static constexpr std::size_t kMaxRecordBytes = 8388608;
  static constexpr std::size_t kMaxRecords = 64;
  static constexpr std::string_view kSetAsideSuffix = ".set-aside";

  // Creates the folder "sessions" of the daemon folder (mode 0700); refuses
  // one that is not a directory or is a symbolic link.
  [[nodiscard]] static Result<RecordStore> open(const DaemonPaths& paths);

  // Lists the records and deletes leftover temporary files of interrupted
  // writes. Fails only when the folder cannot be listed.
  [[nodiscard]] Result<RecordListing> list() const;
  // Reads the listed records strictly, one at a time, handing each to
  // `take` until it answers false. A record that cannot be read, and each
  // one past the limit, is set aside and reported; the problems are
  // returned.
  std::vector<Error> read_each(const std::vector<std::filesystem::path>& files,
                               const std::function<bool(SessionRecord)>& take) const;
  // As read_each(), without reading the outputs of large records: their
  // text is skipped, so that the time does not grow with the rings.
  std::vector<Error> read_each_head(const std::vector<std::filesystem::path>& files,
                                    const std::function<bool(RecordHead)>& take) const;
  // The output's base64 text of a record read by read_each_head().
  [[nodiscard]] Result<std::string> read_output(const RecordHead& head) const;
  // list() and read_each() at once.
  [[nodiscard]] Result<LoadedRecords> load() const;
  // Writes "<info.id>.json" atomically and durably: a private temporary
  // sibling, a full flush, a rename and a flush of the folder.
  [[nodiscard]] Result<void> save(const SessionRecord& record) const;
  // As save(), with the output given as its raw bytes in pieces instead of
  // record.output: the text is written as it is encoded, so that a full
  // ring costs no copy of its own.
  [[nodiscard]] Result<void> save_with_output(const SessionRecord& record,
                                              const std::vector<std::string_view>& output) const;
  // Deletes "<id>.json"; a missing file is no error.
  [[nodiscard]] Result<void> remove(std::string_view id) const;
  // Moves "<id>.json" out of the way of later loads, for a record that
  // cannot be restored; returns where it went.
  [[nodiscard]] Result<std::filesystem::path> set_aside(std::string_view id) const;

  const std::filesystem::path& records_dir() const { return records_dir_; }

 private:
  RecordStore(std::filesystem::path records_dir, std::shared_ptr<const util::UniqueFd> folder)
      : records_dir_(std::move(records_dir)), folder_(std::move(folder)) {}
  int folder() const { return folder_->get(); }
  // Writes "<id>.json" of `size` bytes that `write` fills.
  [[nodiscard]] Result<void> write_record(const std::string& id, std::size_t size,
                                          const std::function<Result<void>(int fd)>& write) const;

  std::filesystem::path records_dir_;
  std::shared_ptr<const util::UniqueFd> folder_;
};

}  // namespace corvandel::daemon
