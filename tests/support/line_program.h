// A program driven over its standard streams one line at a time, as an MCP
// client drives a local MCP server: each line written is a message, each
// line read back is parsed as JSON.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/base/util/process.h"

namespace corvandel::testing {

class LineProgram {
 public:
  // Starts the program with these arguments and these variables added to
  // the inherited environment.
  LineProgram(const std::string& program, const std::vector<std::string>& args,
              const std::vector<std::pair<std::string, std::string>>& env);

  // Writes the line, then reads the next answer line.
  nlohmann::json ask(const std::string& line);
  // Writes the line and a line feed.
  void send(const std::string& line);
  // The next line parsed; null once standard output ends.
  nlohmann::json next();
  // The next line as written, without its line feed; empty once standard
  // output ends.
  std::string next_line();
  // All of standard error; call after finish() or once the program ended.
  std::string errors();
  // Ends its input; its exit status (-1 when it could not be waited for).
  int finish();

 private:
  util::Child child_;
  std::string pending_;
};

}  // namespace corvandel::testing
