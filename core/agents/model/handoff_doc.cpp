/*
 * Gives roles and fidelity grades their text, starts a handoff document from a session reference,
 * and flattens messages into trimmed lines. The functions share no state; the stream operators
 * reuse the naming functions, so both forms agree.
 */
#include "core/agents/model/handoff_doc.h"

#include <ostream>

#include "core/agents/model/model_internal.h"
#include "core/base/util/text.h"
#include "core/base/util/time.h"

namespace corvandel::model {

std::string_view debug_name(Role role) { return role == Role::User ? "User" : "Assistant"; }

std::ostream& operator<<(std::ostream& out, Role role) { return out << debug_name(role); }

std::string_view display(Fidelity fidelity) {
  switch (fidelity) {
    case Fidelity::Full: return "full";
    case Fidelity::Partial: return "partial";
    case Fidelity::MetadataOnly: return "metadata-only";
  }
  return "full";
}

std::ostream& operator<<(std::ostream& out, Fidelity fidelity) { return out << display(fidelity); }

HandoffDoc HandoffDoc::create(AgentName agent, const SessionRef& source, Fidelity fidelity,
                              std::vector<HandoffMessage> messages) {
  // created_at is the moment of this call, not the session's updated_at. The messages come by
  // value and are moved in, so a caller that moves its vector avoids copying the texts.
  HandoffDoc doc;
  doc.agent = agent;
  doc.session_id = source.id;
  doc.native_path = source.native_path;
  doc.cwd = source.cwd;
  auto now = std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
  doc.created_at = util::format_rfc3339(now, util::FractionDigits::Millis);
  doc.fidelity = fidelity;
  doc.messages = std::move(messages);
  return doc;
}

// Messages "a\n\nb" and then "c" give c, a, b. The pointers must not be null. Lines are copied
// into the result, so it may outlive the messages.
std::vector<std::string> non_blank_lines(const std::vector<const HandoffMessage*>& messages) {
  std::vector<std::string> lines;
  for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
    std::string_view text = (*it)->text;
    while (!text.empty()) {
      size_t end = text.find('\n');
      std::string_view line = text.substr(0, end);
      // Without a newline the rest must be emptied by hand: npos + 1 wraps to 0, so substr would
      // return the same text and the loop would never end. A trailing newline leaves an empty
      // rest.
      text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
      std::string_view trimmed = util::trim_unicode(line);
      if (!trimmed.empty()) lines.emplace_back(trimmed);
    }
  }
  return lines;
}

}  // namespace corvandel::model
