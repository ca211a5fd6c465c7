// Where WebKit paints when the machine has no GPU. Without a render node,
// the GL its GPU painting gets is Mesa's software rasterizer, whose painting
// threads now and then crash the page (segfaults in swrast_dri.so, seen under
// Xvfb on loaded machines); Skia's own CPU painting does not go through it.
#pragma once

#include <filesystem>
#include <string_view>

namespace corvandel::launcher {

// WebKit's switch to painting on the CPU.
inline constexpr std::string_view kCpuPaintingVariable = "WEBKIT_SKIA_ENABLE_CPU_RENDERING";

// GTK's renderer of the window itself: its GL renderer would compile its
// shaders on the software rasterizer before the window's first frame.
inline constexpr std::string_view kWindowRendererVariable = "GSK_RENDERER";

// For the window and the processes it starts: when `dri` holds no render
// node ("renderD*"), sets the painting switch to "1" and the window's
// renderer to "cairo", each unless the user has set it. Before any thread
// starts.
void paint_on_cpu_without_gpu(const std::filesystem::path& dri = "/dev/dri");

}  // namespace corvandel::launcher
