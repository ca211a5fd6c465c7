/*
 * Looks for a GPU render node and, when there is none, sets the environment defaults for painting
 * on the CPU.
 */
#include "src/launcher/software_gl.h"

#include <cstdlib>
#include <string>
#include <system_error>

namespace corvandel::launcher {
namespace {

bool lacks_render_node(const std::filesystem::path& dri) {
  std::error_code ec;
  // A folder that is missing or unreadable sets `ec`, which ends the loop, and so counts as having
  // no render node.
  for (std::filesystem::directory_iterator entry(dri, ec), end; !ec && entry != end; entry.increment(ec)) {
    if (entry->path().filename().string().starts_with("renderD")) return false;
  }
  return true;
}

}  // namespace

void paint_on_cpu_without_gpu(const std::filesystem::path& dri) {
  if (!lacks_render_node(dri)) return;
  // setenv's last argument keeps a value the user chose.
  ::setenv(std::string(kCpuPaintingVariable).c_str(), "1", 0);
  ::setenv(std::string(kWindowRendererVariable).c_str(), "cairo", 0);
}

}  // namespace corvandel::launcher
