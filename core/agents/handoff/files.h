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
// then saves it to memory. Refuses a ".corvandel" that resolves outside
// the project with "refusing to write handoff: <folder> resolves outside
// the current workspace". A failure keeps what was written before it and
// saves nothing to memory.
[[nodiscard]] Result<WrittenHandoff> write_rendered(const model::HandoffDoc& doc, std::string_view text,
                                                    redact::RedactionReport redactions);

// Replaces the target with a private (0600) file holding the bytes,
// through a fresh temporary sibling that no failure leaves behind.
// Failures read "could not write temporary handoff <sibling>" and "could
// not install handoff <target>" over their cause.
[[nodiscard]] Result<void> atomic_write(const std::filesystem::path& target, std::string_view bytes);

// "handoff-<time>-<agent>-<id>-<tag>.md": the creation time with "." and
// ":" made "-", the agent's id, the first 12 letters, digits, "_" or "-"
// of the session id ("unknown" when it has none) and the tag, 8 lower-case
// hex digits.
std::string unique_file_name(const model::HandoffDoc& doc, std::string_view tag);

}  // namespace corvandel::handoff
