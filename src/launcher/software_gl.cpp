#include "src/launcher/software_gl.h"

#include <cstdlib>
#include <string>
#include <system_error>

namespace corvandel::launcher {
namespace {

bool lacks_render_node(const std::filesystem::path& dri) {
  std::error_code ec;
  for (std::filesystem::directory_iterator entry(dri, ec), end; !ec && entry != end; entry.increment(ec)) {
    if (entry->path().filename().string().starts_with("renderD")) return false;
  }
  return true;
}

}  // namespace

void paint_on_cpu_without_gpu(const std::filesystem::path& dri) {
  const std::string variable(kCpuPaintingVariable);
  if (std::getenv(variable.c_str()) != nullptr || !lacks_render_node(dri)) return;
  ::setenv(variable.c_str(), "1", 0);
}

}  // namespace corvandel::launcher
