// The Markdown document another agent reads before it takes over a
// session's work, and the step that derives its goal, decisions and next
// steps from the conversation.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/agents/handoff/handoff.h"
#include "core/agents/model/handoff_doc.h"
#include "core/base/redact/redact.h"

namespace corvandel::handoff {

// A line of an assistant message that reports a decision or progress.
inline constexpr std::string_view DECISION =
    R"re((?i)\b(decide|decided|chose|keep|kept|use|using|implement|implemented|complete|completed|fix|fixed|change|changed|add|added|remove|removed|verify|verified|pass|passes|passed|passing)\b)re";
// A line of an assistant message that names what comes next.
inline constexpr std::string_view NEXT_STEP =
    R"re((?i)^(?:[-*+]\s*|\d+[.)]\s*)?(?:next(?:\s+steps?)?|remaining|todo|follow[- ]?up|open questions?|needs?\s+to|must\s+|should\s+|run\s+|verify\s+|implement\s+|fix\s+))re";

// Who the document's own instructions are written for: the command line,
// whose flags they may name, or the window, whose controls they name.
enum class Reader { CommandLine, Window };

struct Rendered {
  std::string text;
  redact::RedactionReport redactions;
};

// Strips private spans and fills what is missing: the goal, the decisions
// (only while every entry is an earlier user instruction) and the next
// steps. What an earlier run set stays as it is. Never fails.
void structure(model::HandoffDoc& doc);

// What the document cannot show the next agent, one sentence each.
std::vector<std::string> loss_report(const model::HandoffDoc& doc, bool transcript_shared);

// The document as Markdown, private spans stripped and secrets masked;
// works on a structured copy. Never fails.
Rendered render_with_report(const model::HandoffDoc& doc, bool transcript_shared,
                            Reader reader = Reader::CommandLine);
// The same at a given time (whole Unix seconds) — the checkpoint's
// freshness is judged against it.
Rendered render_with_report_at(const model::HandoffDoc& doc, bool transcript_shared, std::uint64_t now,
                               Reader reader = Reader::CommandLine);

}  // namespace corvandel::handoff
