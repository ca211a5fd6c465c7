// Builders of small agent session stores, written the way each agent
// writes them, for the session readers' tests and benchmarks. One builder
// per store format: JSON-lines transcripts now; builders of JSON files,
// SQLite databases, protobuf blobs and YAML join them here.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace corvandel::testing {

using FileTime = std::chrono::system_clock::time_point;

// A fixed instant plus `seconds`, so that tests can order files by time.
FileTime at_second(long seconds);

// Sets a file's modification time (not following a symbolic link).
void set_mtime(const std::filesystem::path& path, FileTime time);

// Runs `check` where permission bits are enforced: directly for an
// ordinary user, in a child process switched to "nobody" when the tests
// run as root. Gives what `check` returned; false when it could not run.
// Paths it touches must be reachable by that user.
bool with_permissions_enforced(const std::function<bool()>& check);

// Opens the folders from `dir` up to the filesystem root to others, so the
// unprivileged user of with_permissions_enforced can reach `dir`.
void open_to_others(const std::filesystem::path& dir);

// A JSON-lines file: one JSON value per line, or raw text for malformed
// lines; written with a final line feed.
class JsonlFile {
 public:
  JsonlFile& record(const nlohmann::json& value);
  JsonlFile& raw(std::string line);
  std::string text() const;
  // Writes the file (creating its folders); sets its time when given.
  std::filesystem::path write(const std::filesystem::path& path, std::optional<FileTime> mtime = {}) const;

 private:
  std::vector<std::string> lines_;
};

// A Claude Code transcript: records carry the session id and folder the
// way Claude Code writes them, after an opening summary line.
class ClaudeTranscript {
 public:
  ClaudeTranscript(std::string session_id, std::string cwd);

  ClaudeTranscript& summary(const std::string& text);
  ClaudeTranscript& user(const std::string& text);
  ClaudeTranscript& assistant(const std::string& text);
  // A message whose content is an array of blocks.
  ClaudeTranscript& user_blocks(const nlohmann::json& blocks);
  ClaudeTranscript& assistant_blocks(const nlohmann::json& blocks);
  // An assistant tool call that edits a file.
  ClaudeTranscript& tool_use(const std::string& file_path);
  ClaudeTranscript& sidechain_assistant(const std::string& text);
  ClaudeTranscript& record(const nlohmann::json& value);
  ClaudeTranscript& raw(std::string line);

  // projects/<folder>/<id>.jsonl under the configuration folder; folder
  // defaults to the encoded working folder.
  std::filesystem::path write(const std::filesystem::path& config_dir, std::optional<FileTime> mtime = {},
                              std::optional<std::string> project_folder = {}) const;
  const JsonlFile& file() const { return file_; }

 private:
  nlohmann::json envelope(const char* type, const nlohmann::json& message) const;

  std::string session_id_;
  std::string cwd_;
  JsonlFile file_;
};

// A Codex rollout: a "session_meta" line, then events and response items.
class CodexRollout {
 public:
  CodexRollout(std::string session_id, std::string cwd);
  // A rollout whose first line is something else.
  static CodexRollout without_meta();

  CodexRollout& user_event(const std::string& text);
  CodexRollout& agent_event(const std::string& text);
  // A "response_item" message with these content items.
  CodexRollout& response_message(const std::string& role, const nlohmann::json& content);
  CodexRollout& response_text(const std::string& role, const std::string& text);
  CodexRollout& event(const nlohmann::json& payload);
  CodexRollout& record(const nlohmann::json& value);
  CodexRollout& raw(std::string line);

  // sessions/2025/01/02/rollout-2025-01-02T03-04-05-<id>.jsonl under the
  // Codex home, or `relative` under it.
  std::filesystem::path write(const std::filesystem::path& codex_home, std::optional<FileTime> mtime = {},
                              std::optional<std::filesystem::path> relative = {}) const;
  const JsonlFile& file() const { return file_; }

 private:
  CodexRollout() = default;
  std::string session_id_;
  JsonlFile file_;
};

}  // namespace corvandel::testing
