// A private world for the memory bridge's hooks: HOME, CORVANDEL_HOME,
// PATH and the current folder of the test's own, no memory variables
// inherited, the home config.toml written by the test, and a fake note
// model (Claude Code) that records each prompt it is given.
#pragma once

#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>

#include "core/base/util/text.h"
#include "tests/support/test_support.h"

namespace corvandel::memory_bridge::testing {

using corvandel::testing::read_file;
using corvandel::testing::ScopedEnv;
using corvandel::testing::TempDir;
using corvandel::testing::write_file;
using corvandel::testing::write_script;

// The current folder belongs to the whole process, so nested instances must end in reverse order
// of their making. Copying is deleted because a copy would switch the folder back a second time.
class ScopedCurrentFolder {
 public:
  explicit ScopedCurrentFolder(const std::filesystem::path& folder) : old_(std::filesystem::current_path()) {
    // The folder must exist before the switch, since current_path(folder) throws on a missing one.
    // old_ is already read in the initializer list, while the former folder is still current.
    std::filesystem::create_directories(folder);
    std::filesystem::current_path(folder);
  }
  ~ScopedCurrentFolder() { std::filesystem::current_path(old_); }
  ScopedCurrentFolder(const ScopedCurrentFolder&) = delete;
  ScopedCurrentFolder& operator=(const ScopedCurrentFolder&) = delete;

 private:
  std::filesystem::path old_;
};

class BridgeWorld {
 public:
  BridgeWorld()
      : home_("HOME", (root_ / "home").string()),
        corvandel_home_("CORVANDEL_HOME", (root_ / "home" / ".corvandel").string()),
        path_("PATH", (root_ / "bin").string() + ":/usr/bin:/bin"),
        backend_("CORVANDEL_MEMORY_BACKEND", std::nullopt),
        capture_("CORVANDEL_MEMORY_NATIVE_CAPTURE", std::nullopt),
        note_model_("CORVANDEL_MEMORY_NOTE_MODEL", std::nullopt),
        dot_model_("CORVANDEL_DOT_MODEL", std::nullopt),
        claude_bin_("CORVANDEL_CLAUDE_BIN", std::nullopt),
        current_(root_ / "cwd") {
    std::filesystem::create_directories(project());
    std::filesystem::create_directories(root_ / "bin");
  }

  std::filesystem::path root() const { return root_.path(); }
  std::filesystem::path corvandel_home() const { return root_ / "home" / ".corvandel"; }
  std::filesystem::path project() const { return root_ / "project"; }
  std::filesystem::path project_log() const { return project() / ".corvandel" / "bridge-notes.md"; }

  // The home config.toml's [memory] table.
  void configure(const std::string& backend, const std::string& native_capture = "",
                 const std::string& note_model = "") const {
    // The three values are pasted between TOML quotes unescaped, so a quote or backslash in one
    // would change the file's meaning. Omitted arguments still write their keys, with empty
    // strings.
    write_file(corvandel_home() / "config.toml", "[memory]\nbackend = \"" + backend + "\"\nnative_capture = \"" +
                                                     native_capture + "\"\nnote_model = \"" + note_model + "\"\n",
               0600);
  }

  // A fake Claude Code as the note model: call n keeps its standard
  // input in note-prompt.n and answers `answer` in Claude's JSON form.
  void install_note_model(const std::string& answer_json_text = "- note one\\n- note two") {
    const std::filesystem::path calls = root_ / "note-calls";
    std::filesystem::create_directories(calls);
    const std::string dir = calls.string();
    // The --version probe exits before the counter, so note_calls() counts prompts only. With no
    // count file yet, cat fails, echo gives 0 and n becomes 1. The answer stands inside shell
    // single quotes and a JSON string: it must hold no single quote, and its backslash-n stays two
    // characters until a JSON parser turns it into a newline.
    write_script(root_ / "fake-claude" / "claude",
                 "if [ \"$1\" = \"--version\" ]; then echo '2.1.3 (Claude Code)'; exit 0; fi\n"
                 "n=$(( $(cat '" + dir + "/count' 2>/dev/null || echo 0) + 1 ))\n"
                 "echo \"$n\" > '" + dir + "/count'\n"
                 "cat > '" + dir + "/note-prompt.'\"$n\"\n"
                 "printf '%s\\n' \"$@\" > '" + dir + "/args.'\"$n\"\n"
                 "printf '%s\\n' '{\"type\":\"result\",\"is_error\":false,\"result\":\"" + answer_json_text +
                     "\"}'\n");
    claude_override_.emplace("CORVANDEL_CLAUDE_BIN", (root_ / "fake-claude" / "claude").string());
  }

  int note_calls() const {
    const auto count = root_ / "note-calls" / "count";
    // A missing count file means the script has taken no prompt yet; stoi stops at the newline
    // that echo leaves.
    return std::filesystem::exists(count) ? std::stoi(read_file(count)) : 0;
  }
  std::string note_prompt(int n) const { return read_file(root_ / "note-calls" / ("note-prompt." + std::to_string(n))); }
  std::string note_args(int n) const { return read_file(root_ / "note-calls" / ("args." + std::to_string(n))); }

 private:
  // Declared first, so it is built before the members that take paths from it and destroyed after
  // them: the old folder and variables are back before the temporary directory goes.
  TempDir root_;
  ScopedEnv home_;
  ScopedEnv corvandel_home_;
  ScopedEnv path_;
  ScopedEnv backend_;
  ScopedEnv capture_;
  ScopedEnv note_model_;
  ScopedEnv dot_model_;
  ScopedEnv claude_bin_;
  ScopedCurrentFolder current_;
  // Last member, so it ends first and claude_bin_ can then restore the value from outside the
  // test.
  std::optional<ScopedEnv> claude_override_;
};

}  // namespace corvandel::memory_bridge::testing
