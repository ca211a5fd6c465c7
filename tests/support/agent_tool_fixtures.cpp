/*
 * Sets up agent databases and a fake command for tests. Database failures throw, so a broken
 * fixture does not pass for a fault in the tested code. The fake command and the test exchange
 * data through files beside the script, which tools in one folder therefore share.
 */
#include "tests/support/agent_tool_fixtures.h"

#include <fstream>
#include <stdexcept>

#include "core/base/util/sqlite.h"
#include "tests/support/test_support.h"

namespace corvandel::testing {

namespace fs = std::filesystem;

void sqlite_exec(const fs::path& path, const std::string& sql) {
  fs::create_directories(path.parent_path());
  auto db = util::Database::open(path);
  if (!db) throw std::runtime_error("cannot open test database " + path.string());
  if (!db->exec(sql)) throw std::runtime_error("test SQL failed: " + sql);
}

std::string sql_quote(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    // A quote is doubled, so it's becomes 'it''s'.
    if (c == '\'') out += '\'';
    out += c;
  }
  return out + "'";
}

FakeTool::FakeTool(const fs::path& dir, const std::string& name) : path_(dir / name) {
  // Each run overwrites "args". A run without arguments still prints one empty line, which
  // last_args() returns as one empty string.
  write_script(path_,
               "here=$(dirname \"$0\")\n"
               "printf '%s\\n' \"$@\" > \"$here/args\"\n"
               "[ -f \"$here/stdout\" ] && cat \"$here/stdout\"\n"
               "exit $(cat \"$here/code\" 2>/dev/null || echo 0)\n");
}

void FakeTool::answer(const std::string& out, int code) const {
  write_file(path_.parent_path() / "stdout", out);
  write_file(path_.parent_path() / "code", std::to_string(code));
}

std::vector<std::string> FakeTool::last_args() const {
  std::vector<std::string> args;
  std::ifstream in(path_.parent_path() / "args");
  for (std::string line; std::getline(in, line);) args.push_back(line);
  return args;
}

}  // namespace corvandel::testing
