// The project's git facts recorded in a handoff document before it is
// rendered: head, working-tree status, diff statistics, touched files,
// the last day's commits and the changed hunks.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/agents/model/handoff_doc.h"

namespace corvandel::handoff {

// Asks git about the document's folder, one command after another, each
// with git's usual 5 s limit. A folder outside a work tree, or a machine
// without git, leaves the document unchanged; a single failed query leaves
// its own fields as a clean or empty answer would. Never fails.
void enrich_with_git(model::HandoffDoc& doc);

// The hunk headers of a zero-context diff, each after the name of its file
// ("docs/guide.md: @@ -1 +1 @@"), or alone before any file marker; at most
// 30.
std::vector<std::string> changed_hunks(std::string_view diff);

}  // namespace corvandel::handoff
