// Builders for the stores and tools of agents that keep sessions in SQLite
// or hand them out through their own commands: a writable database the
// test fills with SQL, and a fake agent executable that records its
// arguments and prints a prepared answer.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace corvandel::testing {

// Runs `sql` (one or more statements) on the database at `path`, creating
// the file and its folder when missing.
void sqlite_exec(const std::filesystem::path& path, const std::string& sql);

// A single-quoted SQL text literal.
std::string sql_quote(std::string_view text);

// A fake agent command at `dir`/`name`: each run writes its arguments, one
// a line, to "args" beside it, prints the file "stdout" beside it and
// exits with the number in "code" (0 when that file is absent).
class FakeTool {
 public:
  FakeTool(const std::filesystem::path& dir, const std::string& name);
  const std::filesystem::path& path() const { return path_; }
  // What the next runs print and how they exit.
  void answer(const std::string& out, int code = 0) const;
  // Arguments of the last run; empty when it never ran.
  std::vector<std::string> last_args() const;

 private:
  std::filesystem::path path_;
};

}  // namespace corvandel::testing
