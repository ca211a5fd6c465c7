// The steps of limit detection, shared by the detector's files and their
// tests; not part of the module's interface.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/agents/limits/limits.h"

namespace corvandel::limits {

inline constexpr char kEsc = '\x1b';
inline bool is_continuation_byte(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }
// A byte that may stand between a CSI's opening and its final byte.
inline bool is_csi_parameter(char c) { return (c >= '0' && c <= '9') || c == ';' || c == '?'; }

// The length of a redraw (ESC [ parameters, then G, H, f, J or K) starting
// at `at`; 0 when none starts there.
std::size_t redraw_length(std::string_view text, std::size_t at);
// Cursor-positioning and erase sequences become line feeds. The text is
// decoded (valid UTF-8), as everything the detector reads is.
std::string split_redraws(std::string_view text);
// split_redraws, then every other escape sequence removed.
std::string strip_ansi(std::string_view text);
// strip_ansi's text appended to `out`.
void append_stripped(std::string& out, std::string_view text);
// The text without an escape sequence that is still arriving at its end
// (a lone ESC, a CSI without its final byte, an OSC without its end).
std::string_view without_unfinished_escape(std::string_view text);

// Quoted, commented, diffed and fence lines show text, they do not report
// it; the text is trimmed.
bool is_skipped_line(std::string_view text);

// The first row, in table order, that applies to the agent and matches.
const Signature* find_signature(model::AgentName agent, std::string_view text);

// "| 1712345678" (seconds) or "| 1712345678901" (milliseconds).
std::optional<std::uint64_t> unix_ts_reset(std::string_view text);
// "resets 3pm", "reset at 14:30": the next such local clock time after now.
std::optional<std::uint64_t> clock_reset(std::string_view text, std::uint64_t now);

// The event of a row matched in the text at time now.
LimitEvent build_event(model::AgentName agent, const Signature& row, std::string_view text, std::uint64_t now);

}  // namespace corvandel::limits
