/*
 * Holds what a terminal child will run: an argument list, left empty for the user's shell, and a
 * private copy of this process's environment taken at construction. Edits touch that copy alone,
 * and the shell choice and the child's environment block are both computed from it when asked for,
 * so changes must come before those calls.
 */
#include "core/terminal/terminal/pty_command.h"

#include <pwd.h>
#include <unistd.h>

#include <algorithm>

#include "core/base/util/paths.h"
#include "core/terminal/terminal/launch_parts.h"

extern char** environ;

namespace corvandel::terminal {

namespace fs = std::filesystem;

namespace {

PtyCommand::Environment inherited_environment() {
  PtyCommand::Environment env;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    std::string_view text(*entry);
    auto equals = text.find('=');
    // An entry without "=" or with an empty name cannot be passed on by name.
    if (equals == std::string_view::npos || equals == 0) continue;
    // Splits at the first "=", so "A=b=c" gives A the value "b=c". For a repeated name emplace
    // keeps the first entry.
    env.emplace(std::string(text.substr(0, equals)), PtyCommand::EnvEntry{std::string(text.substr(equals + 1)), false});
  }
  return env;
}

std::optional<fs::path> account_shell() {
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf gives -1 when it has no limit to suggest; 16384 bytes are used then.
  std::vector<char> buffer(size > 0 ? static_cast<size_t>(size) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr) return std::nullopt;
  if (found->pw_shell == nullptr || *found->pw_shell == '\0') return std::nullopt;
  // pw_shell points into the local buffer, so the path must copy it before returning.
  return fs::path(found->pw_shell);
}

}  // namespace

PtySize terminal_size(std::uint16_t cols, std::uint16_t rows) {
  // PtySize lists rows first, the reverse of the parameters: cols 0, rows 24 becomes {24, 1, 0,
  // 0}.
  return PtySize{std::max<std::uint16_t>(rows, 1), std::max<std::uint16_t>(cols, 1), 0, 0};
}

PtyCommand::PtyCommand() : env_(inherited_environment()) {}

PtyCommand PtyCommand::default_program() { return PtyCommand(); }

PtyCommand PtyCommand::program(std::string program, std::vector<std::string> args) {
  PtyCommand command;
  command.argv_.reserve(args.size() + 1);
  command.argv_.push_back(std::move(program));
  for (auto& arg : args) command.argv_.push_back(std::move(arg));
  return command;
}

void PtyCommand::set_env(std::string name, std::string value) {
  env_.insert_or_assign(std::move(name), EnvEntry{std::move(value), true});
}

void PtyCommand::remove_env(std::string_view name) {
  auto found = env_.find(name);
  if (found != env_.end()) env_.erase(found);
}

const std::string* PtyCommand::env(std::string_view name) const {
  auto found = env_.find(name);
  return found == env_.end() ? nullptr : &found->second.value;
}

std::vector<std::string> PtyCommand::environment_block() const {
  std::vector<std::string> block;
  block.reserve(env_.size());
  for (const auto& [name, entry] : env_) block.push_back(name + "=" + entry.value);
  return block;
}

fs::path PtyCommand::default_shell() const {
  if (const std::string* shell = env("SHELL"); shell != nullptr && !shell->empty() && util::executable(*shell)) {
    return fs::path(*shell);
  }
  if (auto shell = account_shell(); shell && util::executable(*shell)) return *shell;
  return fs::path("/bin/sh");
}

// A leading "-" in argv[0] tells a shell to act as a login shell: "/bin/bash" gives "-bash".
std::string login_shell_argv0(const fs::path& shell) { return "-" + shell.filename().string(); }

}  // namespace corvandel::terminal
