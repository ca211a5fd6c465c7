// The memory bridge's text filters used outside it, and the seam through
// which launches (terminal tabs, chat runs) reach the bridge's recall and
// handoffs reach its saves.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace corvandel::memory_bridge {

struct Stripped {
  std::string text;
  // Outermost spans removed; stops at its maximum.
  std::uint32_t spans = 0;
};

// Removes every span the user marked with <private> ... </private> (tag
// names in any case, nested spans counted); an unclosed span hides the
// rest of the text.
Stripped strip_private(std::string_view text);

// Freebuff takes no part in shared memory: true for "freebuff" trimmed,
// in any ASCII case.
bool is_freebuff(std::string_view agent);

// What a save to memory kept.
struct MemoryReceipt {
  // SHA-256 of the saved text, lower-case hexadecimal.
  std::string sha256;
  // Characters of the saved text, stopping at the 32-bit maximum.
  std::uint32_t chars = 0;
  // Private spans removed before saving.
  std::uint32_t private_spans = 0;

  bool operator==(const MemoryReceipt&) const = default;
};

// Memory recall for launches, installed by the memory bridge at start-up.
// Without one, recall applies to no agent. An empty folder means none.
struct Recall {
  // Whether recall is configured for the agent id.
  std::function<bool(std::string_view agent_id)> configured;
  // The prompt with recalled memory placed before it, or unchanged.
  std::function<std::string(std::string_view agent_id, const std::filesystem::path& folder,
                            const std::string& prompt)>
      augment_prompt;
  // Notes of an ended session; its failures stay inside it.
  std::function<void(std::string_view agent_id, const std::filesystem::path& folder, const std::string& text)>
      on_session_end;
  // Saves a handoff document; none when nothing was saved.
  std::function<std::optional<MemoryReceipt>(const std::optional<std::filesystem::path>& project,
                                             std::string_view text)>
      save_handoff;
};
// Installs the recall (process-wide); empty members remove it.
void set_recall(Recall recall);

bool recall_configured(std::string_view agent_id);
// The prompt to send: with recalled memory when recall is configured for
// the agent, else unchanged.
std::string augment_prompt(std::string_view agent_id, const std::filesystem::path& folder, const std::string& prompt);
// "Corvandel skipped memory recall for this launch." when recall is
// configured for the agent, for launches that cannot carry it.
std::optional<std::string> argv_fallback_notice(std::string_view agent_id);
void on_session_end(std::string_view agent_id, const std::filesystem::path& folder, const std::string& text);
// Saves a handoff document to memory; none when no bridge is installed or
// nothing was saved. Never fails.
std::optional<MemoryReceipt> save_handoff(const std::optional<std::filesystem::path>& project, std::string_view text);

}  // namespace corvandel::memory_bridge
