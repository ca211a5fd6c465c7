// What a pseudo-terminal runs: a program with its arguments or the user's
// shell, with the environment the child will see, and the terminal size.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvandel::terminal {

// A terminal size as the pseudo-terminal is opened or resized with.
struct PtySize {
  std::uint16_t rows = 1;
  std::uint16_t cols = 1;
  std::uint16_t pixel_width = 0;
  std::uint16_t pixel_height = 0;

  bool operator==(const PtySize&) const = default;
};

// Columns and rows each raised to at least 1, no pixel size: a terminal
// of 0 cells confuses the programs inside it.
PtySize terminal_size(std::uint16_t cols, std::uint16_t rows);

class PtyCommand {
 public:
  struct EnvEntry {
    std::string value;
    // Set on the command itself rather than inherited from the process
    // that made the command.
    bool explicit_set = false;

    bool operator==(const EnvEntry&) const = default;
  };
  // By name, in ascending byte order.
  using Environment = std::map<std::string, EnvEntry, std::less<>>;

  // The user's shell, chosen when the command is started (default_shell).
  // The environment starts as this process's own.
  static PtyCommand default_program();
  // `program` with its arguments; the environment starts as this
  // process's own.
  static PtyCommand program(std::string program, std::vector<std::string> args = {});

  bool is_default_program() const { return argv_.empty(); }
  // Program first; empty for the default program.
  const std::vector<std::string>& argv() const { return argv_; }

  void set_env(std::string name, std::string value);
  // Deletes the entry, inherited or explicit.
  void remove_env(std::string_view name);
  const std::string* env(std::string_view name) const;
  const Environment& environment() const { return env_; }
  // "NAME=value" for every entry: exactly what the child gets.
  std::vector<std::string> environment_block() const;

  void set_cwd(std::filesystem::path folder) { cwd_ = std::move(folder); }
  const std::optional<std::filesystem::path>& cwd() const { return cwd_; }

  // The shell the default program runs: SHELL of this command's
  // environment when it names an executable file, else the login shell of
  // the user's account entry when executable, else "/bin/sh".
  std::filesystem::path default_shell() const;

 private:
  PtyCommand();
  std::vector<std::string> argv_;
  Environment env_;
  std::optional<std::filesystem::path> cwd_;
};

}  // namespace corvandel::terminal
