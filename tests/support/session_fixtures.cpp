/*
 * Builds agent session files for tests: short calls become full JSON records, kept as lines in
 * memory by a JsonlFile, and write places them in the folder layout of Claude Code or Codex.
 * Nothing reaches the disk before write, which leaves the builder unchanged, so one builder can be
 * written to several places. Timestamps and versions inside the records are constants and have no
 * link to the file time, which the caller passes to write. Beside the builders stand helpers for
 * file times and for checks that need permission bits enforced.
 */
#include "tests/support/session_fixtures.h"

#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>

#include <nlohmann/json.hpp>

#include "tests/support/test_support.h"

namespace corvandel::testing {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// Used as the group id as well as the user id below.
constexpr uid_t kNobody = 65534;

// Claude Code names a project folder after the working folder, every
// character but ASCII letters and digits turned into "-".
std::string claude_project_folder(const std::string& cwd) {
  std::string out;
  for (unsigned char c : cwd) {
    // Skips UTF-8 continuation bytes, so a character of several bytes gives one dash, not one per
    // byte: "/home/é" becomes "-home--".
    if ((c & 0xC0) == 0x80) continue;
    bool ascii_alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    out += ascii_alnum ? static_cast<char>(c) : '-';
  }
  return out;
}

}  // namespace

FileTime at_second(long seconds) {
  // Negative values work too and give a time before the base.
  return FileTime(std::chrono::seconds(1'700'000'000L + seconds));
}

void set_mtime(const fs::path& path, FileTime time) {
  // Split into whole seconds and the rest: 1.5 s after the epoch gives tv_sec 1 and tv_nsec
  // 500000000. The access time is set to the same value.
  auto since = std::chrono::duration_cast<std::chrono::nanoseconds>(time.time_since_epoch()).count();
  struct timespec times[2];
  times[0].tv_sec = times[1].tv_sec = static_cast<time_t>(since / 1'000'000'000);
  times[0].tv_nsec = times[1].tv_nsec = static_cast<long>(since % 1'000'000'000);
  if (::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0) {
    throw std::runtime_error("utimensat failed for " + path.string());
  }
}

// Root passes by the permission bits, so a forked child gives up its rights for good while the
// test process keeps them. Just a yes or no comes back, as the exit status: variables set or test
// failures recorded by `check` in the child are lost with it.
bool with_permissions_enforced(const std::function<bool()>& check) {
  if (::geteuid() != 0) return check();
  pid_t pid = ::fork();
  if (pid < 0) return false;
  if (pid == 0) {
    // Groups and group id go first, because changing them needs the rights that setuid gives up.
    // If one step fails, `check` is not run. _exit then skips the exit handlers and buffered
    // output inherited from the parent.
    bool dropped = ::setgroups(0, nullptr) == 0 && ::setgid(kNobody) == 0 && ::setuid(kNobody) == 0;
    ::_exit(dropped && check() ? 0 : 1);
  }
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) return false;
  // A child killed by a signal, such as a crash inside `check`, counts as false.
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

void open_to_others(const fs::path& dir) {
  for (fs::path p = dir; !p.empty(); p = p.parent_path()) {
    struct stat st;
    // Folders that others can already search stay as they are. Otherwise 0700 becomes 0755, and
    // the mask keeps the set-id and sticky bits.
    if (::stat(p.c_str(), &st) == 0 && (st.st_mode & S_IXOTH) == 0) ::chmod(p.c_str(), (st.st_mode & 07777) | 0055);
    // The parent of the root is the root itself, so without this the loop would not end; a
    // relative path ends on the empty parent instead.
    if (p == p.root_path()) break;
  }
}

// ---- JsonlFile ----

JsonlFile& JsonlFile::record(const json& value) {
  // Without an indent, dump gives a single line and escapes line feeds inside strings, so one
  // value stays one line.
  lines_.push_back(value.dump());
  return *this;
}

JsonlFile& JsonlFile::raw(std::string line) {
  lines_.push_back(std::move(line));
  return *this;
}

std::string JsonlFile::text() const {
  std::string out;
  for (const auto& line : lines_) out += line + "\n";
  return out;
}

fs::path JsonlFile::write(const fs::path& path, std::optional<FileTime> mtime) const {
  // The time is set after the content, since writing would move it to the present.
  write_file(path, text());
  if (mtime) set_mtime(path, *mtime);
  return path;
}

// ---- ClaudeTranscript ----

ClaudeTranscript::ClaudeTranscript(std::string session_id, std::string cwd)
    : session_id_(std::move(session_id)), cwd_(std::move(cwd)) {}

// The uuid is the same in all these records and parentUuid is null, so they form no parent chain;
// their order in the file is what links them.
json ClaudeTranscript::envelope(const char* type, const json& message) const {
  return json{{"parentUuid", nullptr},
              {"isSidechain", false},
              {"userType", "external"},
              {"cwd", cwd_},
              {"sessionId", session_id_},
              {"version", "1.0.51"},
              {"gitBranch", "main"},
              {"type", type},
              {"message", message},
              {"uuid", "6f1c2a9e-0000-4000-8000-000000000001"},
              {"timestamp", "2025-07-01T10:00:00.000Z"}};
}

ClaudeTranscript& ClaudeTranscript::summary(const std::string& text) {
  file_.record(json{{"type", "summary"}, {"summary", text}, {"leafUuid", "6f1c2a9e-0000-4000-8000-00000000000f"}});
  return *this;
}

ClaudeTranscript& ClaudeTranscript::user(const std::string& text) {
  file_.record(envelope("user", json{{"role", "user"}, {"content", text}}));
  return *this;
}

ClaudeTranscript& ClaudeTranscript::assistant(const std::string& text) {
  // The content here is a list holding one text block, whereas user() writes a plain string.
  return assistant_blocks(json::array({json{{"type", "text"}, {"text", text}}}));
}

ClaudeTranscript& ClaudeTranscript::user_blocks(const json& blocks) {
  file_.record(envelope("user", json{{"role", "user"}, {"content", blocks}}));
  return *this;
}

ClaudeTranscript& ClaudeTranscript::assistant_blocks(const json& blocks) {
  file_.record(envelope("assistant", json{{"id", "msg_01"}, {"type", "message"}, {"role", "assistant"},
                                          {"model", "claude-sonnet-4"}, {"content", blocks}}));
  return *this;
}

ClaudeTranscript& ClaudeTranscript::tool_use(const std::string& file_path) {
  return assistant_blocks(json::array({json{{"type", "tool_use"},
                                            {"id", "toolu_01"},
                                            {"name", "Edit"},
                                            {"input", {{"file_path", file_path}, {"old_string", "a"}, {"new_string", "b"}}}}}));
}

ClaudeTranscript& ClaudeTranscript::sidechain_assistant(const std::string& text) {
  json record = envelope("assistant", json{{"role", "assistant"}, {"content", text}});
  // Overrides the false that envelope has written.
  record["isSidechain"] = true;
  file_.record(record);
  return *this;
}

ClaudeTranscript& ClaudeTranscript::record(const json& value) {
  file_.record(value);
  return *this;
}

ClaudeTranscript& ClaudeTranscript::raw(std::string line) {
  file_.raw(std::move(line));
  return *this;
}

fs::path ClaudeTranscript::write(const fs::path& config_dir, std::optional<FileTime> mtime,
                                 std::optional<std::string> project_folder) const {
  // A given project_folder replaces just the encoded working folder; the file name still comes
  // from the session id. By default "/srv/app" leads to projects/-srv-app.
  std::string folder = project_folder.value_or(claude_project_folder(cwd_));
  return file_.write(config_dir / "projects" / folder / (session_id_ + ".jsonl"), mtime);
}

// ---- CodexRollout ----

CodexRollout::CodexRollout(std::string session_id, std::string cwd) : session_id_(std::move(session_id)) {
  // The id is read from the member, since the parameter has been moved from. The working folder is
  // written in this record alone and not kept.
  file_.record(json{{"timestamp", "2025-01-02T03:04:05.000Z"},
                    {"type", "session_meta"},
                    {"payload",
                     {{"id", session_id_},
                      {"timestamp", "2025-01-02T03:04:05.000Z"},
                      {"cwd", cwd},
                      {"originator", "codex_cli_rs"},
                      {"cli_version", "0.46.0"},
                      {"instructions", nullptr}}}});
}

CodexRollout CodexRollout::without_meta() {
  // The private default constructor adds no line, so the caller's first call decides the first
  // line. The id set here goes into the default file name.
  CodexRollout rollout;
  rollout.session_id_ = "no-meta";
  return rollout;
}

CodexRollout& CodexRollout::user_event(const std::string& text) {
  return event(json{{"type", "user_message"}, {"message", text}, {"images", json::array()}});
}

CodexRollout& CodexRollout::agent_event(const std::string& text) {
  return event(json{{"type", "agent_message"}, {"message", text}});
}

CodexRollout& CodexRollout::response_message(const std::string& role, const json& content) {
  return record(json{{"timestamp", "2025-01-02T03:04:06.000Z"},
                     {"type", "response_item"},
                     {"payload", {{"type", "message"}, {"role", role}, {"content", content}}}});
}

CodexRollout& CodexRollout::response_text(const std::string& role, const std::string& text) {
  // Any role other than "assistant" gets "input_text".
  const char* kind = role == "assistant" ? "output_text" : "input_text";
  return response_message(role, json::array({json{{"type", kind}, {"text", text}}}));
}

CodexRollout& CodexRollout::event(const json& payload) {
  return record(json{{"timestamp", "2025-01-02T03:04:06.000Z"}, {"type", "event_msg"}, {"payload", payload}});
}

CodexRollout& CodexRollout::record(const json& value) {
  file_.record(value);
  return *this;
}

CodexRollout& CodexRollout::raw(std::string line) {
  file_.raw(std::move(line));
  return *this;
}

fs::path CodexRollout::write(const fs::path& codex_home, std::optional<FileTime> mtime,
                             std::optional<fs::path> relative) const {
  // `relative` replaces both the dated folders and the file name, but still lands under sessions.
  // An absolute path would replace the whole prefix, as path joining does.
  fs::path name = relative.value_or(fs::path("2025/01/02") / ("rollout-2025-01-02T03-04-05-" + session_id_ + ".jsonl"));
  return file_.write(codex_home / "sessions" / name, mtime);
}

}  // namespace corvandel::testing
