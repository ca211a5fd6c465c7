// Until the window lands, the executable shows the resolved configuration.
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <string>
#include <system_error>

#include "core/config/config.h"
#include "core/util/paths.h"

namespace {

namespace config = corvandel::config;
namespace util = corvandel::util;

std::string value_text(const std::optional<config::keys::Val>& value) {
  if (!value) return "(unset)";
  if (const auto* number = value->as_int()) return std::to_string(*number);
  if (const auto* flag = value->as_bool()) return *flag ? "true" : "false";
  if (const auto* text = value->as_text()) return "\"" + *text + "\"";
  std::string out = "[";
  for (const std::string& item : *value->as_list()) {
    if (out.size() > 1) out.append(", ");
    out.append("\"").append(item).append("\"");
  }
  return out + "]";
}

std::string source_text(const config::Source& source) {
  if (const auto* file = source.file()) {
    return "file " + util::path_text(file->path) + ":" + std::to_string(file->line);
  }
  if (const auto* env = source.env()) return "env " + env->name;
  return "default";
}

std::filesystem::path current_folder() {
  std::error_code ec;
  std::filesystem::path folder = std::filesystem::current_path(ec);
  return ec ? std::filesystem::path(".") : folder;
}

}  // namespace

int main() {
  std::cout << "corvandel-desktop: the desktop window is not built yet; showing the core "
               "configuration.\n";
  std::filesystem::path home = util::corvandel_home();
  std::cout << "Corvandel home: " << util::path_text(home) << "\n";
  auto resolved = config::load(home, current_folder());
  if (!resolved) {
    std::cerr << resolved.error().text() << "\n";
    return 1;
  }
  for (const config::Entry& entry : resolved->entries) {
    std::cout << entry.spec->key << " = " << value_text(entry.value) << "  ("
              << source_text(entry.source) << ")\n";
  }
  return 0;
}
