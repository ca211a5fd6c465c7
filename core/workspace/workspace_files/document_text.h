// Internal: turning an open file into document text, shared by the editor's
// documents and the workspace search, which opens files relative to the
// folders it walks.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/util/beneath.h"
#include "core/base/util/error.h"

namespace corvandel::workspace_files::internal {

struct DocumentText {
  std::string content;
  std::uint64_t size_bytes = 0;
  bool preview_only = false;  // the file is longer than the document limit
  mode_t mode = 0;
};

// Reads a regular file's text, at most the document limit of it; refuses
// what is not a regular file, binary content and text that is not UTF-8.
[[nodiscard]] Result<DocumentText> read_text(int fd);

// Splits a project-relative path at "/"; false when a segment is empty,
// "." or "..", or ".git" in any letter case, or the text holds a NUL.
bool plain_components(std::string_view relative, std::vector<std::string_view>& out);

// The project folder opened for the paths below it.
[[nodiscard]] Result<util::Beneath> open_project(const std::filesystem::path& root);
// The path made canonical (links inside the project followed) and relative
// to the opened project again, for opening below it without links.
[[nodiscard]] Result<std::string> resolved_inside(const util::Beneath& project, std::string_view relative);
// The operating system's error under `what`; a refusal of our own (an own
// folder of Corvandel's) as it is.
Error explained(Error error, std::string_view what);

}  // namespace corvandel::workspace_files::internal
