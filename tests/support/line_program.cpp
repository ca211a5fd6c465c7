/*
 * Runs a child process with all three standard streams piped and trades lines with it. Output is
 * read in chunks, and what follows the first line feed waits in pending_ for the next call.
 */
#include "tests/support/line_program.h"

#include <unistd.h>

#include <gtest/gtest.h>

namespace corvandel::testing {

LineProgram::LineProgram(const std::string& program, const std::vector<std::string>& args,
                         const std::vector<std::pair<std::string, std::string>>& env) {
  util::Command command(program);
  command.args(args);
  for (const auto& [name, value] : env) command.env(name, value);
  command.stdin_mode(util::Stdio::Piped).stdout_mode(util::Stdio::Piped).stderr_mode(util::Stdio::Piped);
  auto started = util::spawn(command);
  EXPECT_TRUE(started) << started.error().full_message();
  // EXPECT_TRUE records a failure without leaving the constructor, so the result is tested again
  // before it is used.
  if (started) child_ = std::move(*started);
}

nlohmann::json LineProgram::ask(const std::string& line) {
  send(line);
  return next();
}

void LineProgram::send(const std::string& line) {
  const std::string text = line + "\n";
  EXPECT_EQ(::write(child_.stdin_pipe().get(), text.data(), text.size()), static_cast<ssize_t>(text.size()));
}

nlohmann::json LineProgram::next() {
  const std::string line = next_line();
  // A blank line gives null as well, since next_line returns "" for both.
  return line.empty() ? nlohmann::json(nullptr) : nlohmann::json::parse(line);
}

std::string LineProgram::next_line() {
  while (pending_.find('\n') == std::string::npos) {
    char chunk[4096];
    const ssize_t n = ::read(child_.stdout_pipe().get(), chunk, sizeof chunk);
    if (n <= 0) return "";
    pending_.append(chunk, static_cast<std::size_t>(n));
  }
  const std::size_t end = pending_.find('\n');
  std::string line = pending_.substr(0, end);
  // After reading "a\nb\n" this call returns "a" and keeps "b\n", which the next call returns
  // without reading.
  pending_.erase(0, end + 1);
  return line;
}

std::string LineProgram::errors() {
  std::string text;
  char chunk[4096];
  for (ssize_t n; (n = ::read(child_.stderr_pipe().get(), chunk, sizeof chunk)) > 0;) {
    text.append(chunk, static_cast<std::size_t>(n));
  }
  return text;
}

int LineProgram::finish() {
  // Closed before the wait, since a program that reads until its input ends would otherwise not
  // exit.
  child_.stdin_pipe().reset();
  auto status = child_.wait();
  return status ? util::exit_code(*status) : -1;
}

}  // namespace corvandel::testing
