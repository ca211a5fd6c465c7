/*
 * Stores one small JSON file per task and one per started worker, and tells from /proc whether a
 * recorded worker still runs. Saving builds the JSON and replaces the file whole; loading checks
 * it strictly into a struct, and a file that fails a step is renamed so that it is not met again
 * under its old name. The functions keep no state in memory and take no lock: the files are what
 * they share. A run record pairs a process id with its start time, and alive() needs both.
 */
#include "sidecar/task_records.h"

#include <fcntl.h>

#include <cstdio>
#include <system_error>

#include <nlohmann/json.hpp>

#include "core/base/util/fd.h"
#include "core/base/util/json.h"
#include "core/base/util/json_read.h"
#include "core/base/util/paths.h"
#include "core/base/util/private_write.h"
#include "core/base/util/read_file.h"
#include "core/base/util/text.h"
#include "core/work/v0/store.h"

namespace corvandel::sidecar::task_records {

namespace {

namespace fs = std::filesystem;

// A record file is a few hundred bytes; anything larger is not one.
constexpr std::size_t kMaxRecordBytes = 64 * 1024;
// The start time is field 22 of /proc/<pid>/stat; the words after the
// command's closing parenthesis begin with field 3.
constexpr int kStartTimeField = 22 - 3;

fs::path task_path(std::string_view task_id) {
  return v0::store::Store::engine_dir() / "tasks" / (std::string(task_id) + ".json");
}
fs::path run_path(std::string_view task_id) {
  return v0::store::Store::engine_dir() / "runs" / (std::string(task_id) + ".json");
}

Result<void> write_record(const fs::path& file, const nlohmann::ordered_json& value) {
  TRY(util::create_private_directories(file.parent_path()));
  return util::write_nofollow_atomic(file, util::to_compact(value));
}

// The file's JSON, none when it does not exist.
Result<std::optional<nlohmann::json>> read_record(const fs::path& file) {
  // A missing file gives an empty optional and not an error: callers set a file aside on an error,
  // and here there is none to rename.
  auto read = TRY(util::read_file(file, kMaxRecordBytes, util::Links::Refuse));
  if (!read) return std::optional<nlohmann::json>();
  return std::optional<nlohmann::json>(TRY(util::parse_strict(read->bytes)));
}

void set_aside(const fs::path& file, const Error& why) {
  fs::path damaged = file;
  // The suffix goes after the old extension: "ab.json" becomes "ab.json.damaged", whose extension
  // is ".damaged", so runs() passes over it from then on.
  damaged += ".damaged";
  std::error_code ec;
  fs::rename(file, damaged, ec);
  std::fprintf(stderr, "corvandel api: %s cannot be read and was set aside as %s: %s\n", util::path_text(file).c_str(),
               util::path_text(damaged).c_str(), why.full_message().c_str());
}

Result<TaskRecord> task_of(const nlohmann::json& value) {
  auto reader = TRY(util::ObjectReader::open(value, "an engine task"));
  TaskRecord record;
  record.task_id = TRY(reader.required<std::string>("task_id"));
  record.project_id = TRY(reader.required<std::string>("project_id"));
  record.title = TRY(reader.required<std::string>("title"));
  record.dot_id = TRY(reader.optional<std::string>("dot_id"));
  // A member not read above makes the whole record fail, so a field added to save_task must be
  // read here too, or load_task would set aside the files just written.
  TRY(reader.finish_deny_unknown());
  return record;
}

Result<RunRecord> run_of(const nlohmann::json& value) {
  auto reader = TRY(util::ObjectReader::open(value, "an engine run"));
  RunRecord record;
  record.task_id = TRY(reader.required<std::string>("task_id"));
  record.project_id = TRY(reader.required<std::string>("project_id"));
  record.pid = TRY(reader.required<pid_t>("pid"));
  record.started = TRY(reader.required<std::uint64_t>("started"));
  TRY(reader.finish_deny_unknown());
  return record;
}

}  // namespace

Result<void> save_task(const TaskRecord& record) {
  nlohmann::ordered_json value = {
      {"task_id", record.task_id}, {"project_id", record.project_id}, {"title", record.title}};
  if (record.dot_id) value["dot_id"] = *record.dot_id;
  return write_record(task_path(record.task_id), value);
}

Result<std::optional<TaskRecord>> load_task(std::string_view task_id) {
  const fs::path file = task_path(task_id);
  auto record = [&]() -> Result<std::optional<TaskRecord>> {
    std::optional<nlohmann::json> value = TRY(read_record(file));
    if (!value) return std::optional<TaskRecord>();
    return std::optional<TaskRecord>(TRY(task_of(*value)));
  }();
  // The caller still gets the error this time; a second load finds no file under the name and
  // answers none.
  if (!record) set_aside(file, record.error());
  return record;
}

Result<void> save_run(const RunRecord& record) {
  return write_record(run_path(record.task_id), {{"task_id", record.task_id},
                                                 {"project_id", record.project_id},
                                                 {"pid", record.pid},
                                                 {"started", record.started}});
}

void remove_run(std::string_view task_id) {
  std::error_code ec;
  fs::remove(run_path(task_id), ec);
}

std::vector<RunRecord> runs() {
  std::vector<RunRecord> found;
  std::error_code ec;
  // With the error code given, a directory that does not exist yet yields an empty loop, and so no
  // runs, instead of an exception.
  for (const auto& entry : fs::directory_iterator(v0::store::Store::engine_dir() / "runs", ec)) {
    if (entry.path().extension() != ".json") continue;
    auto record = [&]() -> Result<RunRecord> {
      std::optional<nlohmann::json> value = TRY(read_record(entry.path()));
      if (!value) return fail("the record is gone");
      return run_of(*value);
    }();
    if (record) {
      found.push_back(std::move(*record));
    } else {
      set_aside(entry.path(), record.error());
    }
  }
  return found;
}

std::optional<std::uint64_t> process_started(pid_t pid) {
  auto fd = util::open_fd(("/proc/" + std::to_string(pid) + "/stat").c_str(), O_RDONLY);
  if (!fd) return std::nullopt;
  auto text = util::read_up_to(fd->get(), 4096);
  if (!text) return std::nullopt;
  // The command may hold blanks and parentheses: the fields follow its last ')'.
  std::size_t at = text->rfind(')');
  if (at == std::string::npos) return std::nullopt;
  std::string_view rest = std::string_view(*text).substr(at + 1);
  // Word 0 after the parenthesis is field 3, so word 19 is field 22. For "7 (a) b) S 1 7 ..." the
  // rest starts as " S 1 7 ...": trimming drops the blank, word 0 is "S", word 1 is "1", and so on
  // up to 19.
  for (int field = 0; field <= kStartTimeField; ++field) {
    rest = util::trim(rest);
    std::size_t blank = rest.find(' ');
    std::string_view word = rest.substr(0, blank);
    if (field == kStartTimeField) {
      auto ticks = util::parse_unsigned_decimal(word);
      return ticks ? std::optional<std::uint64_t>(*ticks) : std::nullopt;
    }
    if (blank == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(blank);
  }
  return std::nullopt;
}

// An absent start time equals no number, so a process that is gone is not alive even when the
// record holds 0. A reused process id comes with another start time and fails the comparison as
// well.
bool alive(const RunRecord& record) { return process_started(record.pid) == record.started; }

}  // namespace corvandel::sidecar::task_records
