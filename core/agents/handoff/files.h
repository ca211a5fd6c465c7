// Handoff files in the project's ".corvandel" folder: a uniquely named
// file per handoff and "handoff.md", the latest one, both private and
// replaced by rename so that a reader never sees half a document. The text
// is saved to memory too.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/agents/memory_bridge/memory_bridge.h"
#include "core/agents/model/handoff_doc.h"
#include "core/base/redact/redact.h"
#include "core/base/util/error.h"

namespace corvandel::handoff {

struct WrittenHandoff {
  // The handoff's uniquely named file.
  std::filesystem::path path;
  // The report the text came with, handed back unchanged.
  redact::RedactionReport redactions;
  // None when nothing was saved to memory.
  std::optional<memory_bridge::MemoryReceipt> memory;
};

// Writes the rendered text to a new unique file and then to "handoff.md"
// in the folder ".corvandel" of the document's project (created 0700),
// then saves it to memory. The folder is reached from the project's
// folder: a link on the way is refused with "refusing to write handoff:
// <folder> resolves outside the current workspace". A failure keeps what
// was written before it and saves nothing to memory.
[[nodiscard]] Result<WrittenHandoff> write_rendered(const model::HandoffDoc& doc, std::string_view text,
                                                    redact::RedactionReport redactions);

// Replaces `name` in the open folder with a private (0600) file holding the
// bytes, through a fresh temporary beside it that no failure leaves behind.
// A failure reads "could not install handoff <shown>" over its cause.
[[nodiscard]] Result<void> atomic_write_at(int folder, std::string_view name, std::string_view bytes,
                                           const std::filesystem::path& shown);

// "handoff-<time>-<agent>-<id>-<tag>.md": the creation time with "." and
// ":" made "-", the agent's id, the first 12 letters, digits, "_" or "-"
// of the session id ("unknown" when it has none) and the tag, 8 lower-case
// hex digits.
std::string unique_file_name(const model::HandoffDoc& doc, std::string_view tag);

}  // namespace corvandel::handoff
