/*
 * Moves a file or folder to the Trash through GIO.
 */
#include <gio/gio.h>

#include "src/shell/gobject_ptr.h"
#include "src/workspace/trash.h"

namespace corvandel::workspace {

Result<void> move_to_trash(const std::filesystem::path& absolute) {
  auto file = shell::GObjectPtr<GFile>::adopt(g_file_new_for_path(absolute.c_str()));
  GError* error = nullptr;
  if (g_file_trash(file.get(), nullptr, &error)) return {};
  // Takes over GIO's error so that it is freed on return.
  shell::GErrorPtr owned(error);
  return fail(owned ? owned->message : "the Trash refused this item");
}

}  // namespace corvandel::workspace
