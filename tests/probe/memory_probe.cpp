#include "tests/probe/memory_probe.h"

#include <cstdio>
#include <filesystem>
#include <string>

#include "core/base/util/paths.h"
#include "core/memory/status/status.h"

namespace corvandel::probe {
namespace {

int refuse(const std::string& message) {
  std::fprintf(stderr, "%s\n", message.c_str());
  return 1;
}

// memory status <project> [--check]: the report JSON on one line.
int status(const std::vector<std::string>& args) {
  if (args.empty() || args.size() > 2 || (args.size() == 2 && args[1] != "--check")) {
    return refuse("usage: corvandel-probe memory status <project> [--check]");
  }
  const auto report = memory::status::status_at(util::home_dir(), std::filesystem::path(args[0]), args.size() == 2);
  std::printf("%s\n", memory::status::report_json_text(report).c_str());
  return 0;
}

}  // namespace

int run_memory(const std::vector<std::string>& args) {
  if (!args.empty() && args[0] == "status") return status({args.begin() + 1, args.end()});
  return refuse("usage: corvandel-probe memory status <project> [--check]");
}

}  // namespace corvandel::probe
