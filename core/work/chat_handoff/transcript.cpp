// The transcript as the callers give it, and the handoff document built
// from it.
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <system_error>

#include <nlohmann/json.hpp>

#include "core/agents/memory_bridge/memory_bridge.h"
#include "core/agents/model/agent_name_parse.h"
#include "core/agents/model/session_ref.h"
#include "core/base/util/json.h"
#include "core/base/util/json_read.h"
#include "core/base/util/paths.h"
#include "core/base/util/text.h"
#include "core/work/chat_handoff/chat_handoff.h"

namespace corvandel::chat_handoff {

namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;

// Any text passes as a role here; role_of refuses an unknown one later, when build_doc converts
// the messages.
Result<TranscriptMessage> read_message(const nlohmann::json& value) {
  auto reader = TRY(util::ObjectReader::open(value, "struct TranscriptMessage"));
  TranscriptMessage message;
  message.role = TRY(reader.required<std::string>("role"));
  message.text = TRY(reader.required<std::string>("text"));
  return message;
}

ordered_json report_json(const redact::RedactionReport& report) {
  // Starting from an object makes a report without counts come out as {} and not as null.
  ordered_json counts = ordered_json::object();
  for (const auto& [label, count] : report.counts) counts[label] = count;
  return counts;
}

bool is_blank(std::string_view text) { return util::trim_unicode(text).empty(); }

// The match is exact, so "User" or "system" is refused, and one such role on a non-blank message
// fails the whole handoff.
Result<model::Role> role_of(const std::string& role) {
  if (role == "user") return model::Role::User;
  if (role == "assistant") return model::Role::Assistant;
  return fail("unknown transcript role " + util::debug_quoted(role));
}

// The non-blank messages, private spans removed, trimmed and cut. A text
// left empty by the stripping stays, as an empty message.
Result<std::vector<model::HandoffMessage>> convert(const std::vector<TranscriptMessage>& messages) {
  std::vector<model::HandoffMessage> converted;
  for (const TranscriptMessage& message : messages) {
    // Skipped before the role is looked at, so a blank message with an unknown role is dropped
    // without an error.
    if (is_blank(message.text)) continue;
    const model::Role role = TRY(role_of(message.role));
    // Stripping comes before the cut: cutting first could split a private span and leave
    // strip_private only a part of it to recognise.
    const memory_bridge::Stripped stripped = memory_bridge::strip_private(message.text);
    converted.push_back({role, util::truncate(util::trim_unicode(stripped.text), kMaxMessageBytes)});
  }
  return converted;
}

Result<fs::path> project_folder(const TranscriptHandoff& request) {
  // An empty project text counts as none, just like an absent one.
  if (!request.has_project()) return util::home_dir();
  const fs::path folder(*request.project);
  // A relative path would be resolved against this process's working directory, which says nothing
  // about the chat's project.
  if (!folder.is_absolute()) return fail("project folder must be an absolute path");
  std::error_code failed;
  // The error_code overload returns false instead of throwing when the path cannot be examined, so
  // that case ends in this refusal too.
  if (!fs::is_directory(folder, failed)) return fail("project folder " + *request.project + " does not exist");
  return folder;
}

Result<std::string> session_id(const TranscriptHandoff& request) {
  // An absent or empty id becomes "new-chat", so the document has a session id in either case.
  if (!request.session_id || request.session_id->empty()) return std::string(kNewChatSession);
  const std::string& id = *request.session_id;
  // The limit is in bytes and inclusive: an id of 256 bytes passes, one of 257 is refused.
  if (id.size() > kMaxSessionIdBytes || util::has_control_character(id)) return fail("invalid source session id");
  return id;
}

// A note that is absent, empty or only white space gives none. The limit is measured after
// trimming, so surrounding white space does not count towards the 16384 bytes.
Result<std::optional<std::string>> note_of(const TranscriptHandoff& request) {
  if (!request.note) return std::optional<std::string>();
  const std::string_view trimmed = util::trim_unicode(*request.note);
  if (trimmed.empty()) return std::optional<std::string>();
  if (trimmed.size() > kMaxNoteBytes) return fail("handoff note is limited to 16 KiB");
  return std::optional<std::string>(trimmed);
}

std::size_t transcript_bytes(const std::vector<TranscriptMessage>& messages) {
  std::size_t total = 0;
  // Counts message texts only; roles and the note are not part of the transcript limit.
  for (const TranscriptMessage& message : messages) total += message.text.size();
  return total;
}

}  // namespace

Result<TranscriptHandoff> TranscriptHandoff::from_json(const nlohmann::json& value) {
  auto reader = TRY(util::ObjectReader::open(value, "struct TranscriptHandoff"));
  TranscriptHandoff request;
  request.source_agent = TRY(reader.required<std::string>("sourceAgent"));
  request.session_id = TRY(reader.optional<std::string>("sessionId"));
  request.project = TRY(reader.optional<std::string>("project"));
  request.messages = TRY(reader.required("messages", util::array_of(read_message)));
  // An absent count reads as 0, which build_doc takes to mean that no tools ran and the transcript
  // is complete.
  request.tool_calls = TRY(reader.optional<std::uint64_t>("toolCalls")).value_or(0);
  request.note = TRY(reader.optional<std::string>("note"));
  return request;
}

Result<TranscriptHandoff> TranscriptHandoff::parse(std::string_view text) {
  const nlohmann::json value = TRY(util::parse_strict(text));
  return from_json(value);
}

ordered_json RenderedHandoff::to_json() const {
  return ordered_json{{"text", text},
                      {"redactions", report_json(redactions)},
                      {"fidelity", fidelity},
                      {"limitations", limitations}};
}

ordered_json PreparedChatHandoff::to_json() const {
  // A missing path or ledger id is written as null, so both keys are present in the output even
  // for a chat without a project.
  auto text_or_null = [](const std::optional<std::string>& text) { return text ? ordered_json(*text) : ordered_json(); };
  return ordered_json{{"prompt", prompt},
                      {"redactions", report_json(redactions)},
                      {"fidelity", fidelity},
                      {"handoffPath", text_or_null(handoff_path)},
                      {"ledgerId", text_or_null(ledger_id)}};
}

std::string prompt_for(std::string_view rendered) {
  std::string prompt(kPromptPreamble);
  prompt += "\n\n";
  prompt += rendered;
  return prompt;
}

Result<void> ensure_redacted(bool auto_continue, std::string_view text) {
  if (!auto_continue) return {};
  // The text passes only when another redaction run gives it back byte for byte; a single
  // replacement is enough to refuse it. With auto off the text is not examined at all.
  if (redact::redact_with_report(text).first != text) return fail(std::string(kStillSecret));
  return {};
}

// Checks the agent and the size limits first, then converts the messages, keeps the newest ones
// and adds the session, limitations and note. It only reads the request, so a caller can run it
// for a preview and again for the real handoff.
Result<model::HandoffDoc> build_doc(const TranscriptHandoff& request) {
  const model::AgentName agent = TRY(model::agent_name_from_str(request.source_agent));
  // Both limits apply to the transcript as given, counting blank messages and those the cut below
  // leaves out. Exactly 2000 messages pass, 2001 are refused.
  if (request.messages.size() > kMaxMessages) {
    return fail("transcript has more than " + std::to_string(kMaxMessages) + " messages");
  }
  if (transcript_bytes(request.messages) > kMaxTranscriptBytes) {
    return fail("transcript is larger than " + std::to_string(kMaxTranscriptBytes) + " bytes");
  }
  std::vector<model::HandoffMessage> messages = TRY(convert(request.messages));
  // Looked for before the cut, so a user message among those dropped below is enough. One left
  // empty by the stripping counts as well.
  const bool has_user = std::any_of(messages.begin(), messages.end(),
                                    [](const model::HandoffMessage& m) { return m.role == model::Role::User; });
  if (!has_user) return fail("this chat has no messages to hand off yet");
  // With 15 converted messages 3 are dropped from the front and the newest 12 stay. With 12 or
  // fewer the result is 0; the comparison keeps the unsigned subtraction from wrapping.
  const std::size_t dropped = messages.size() > kKeptMessages ? messages.size() - kKeptMessages : 0;
  messages.erase(messages.begin(), messages.begin() + static_cast<std::ptrdiff_t>(dropped));

  model::SessionRef source;
  source.cwd = TRY(project_folder(request));
  source.id = TRY(session_id(request));
  // Transcript messages carry no times, so the moment of building stands in for the last update.
  source.updated_at = std::chrono::system_clock::now();
  // Tool output is not part of the transcript, so a single tool call already makes the copy
  // partial.
  const model::Fidelity fidelity = request.tool_calls > 0 ? model::Fidelity::Partial : model::Fidelity::Full;
  model::HandoffDoc doc = model::HandoffDoc::create(agent, source, fidelity, std::move(messages));

  // The number told to the reader counts converted messages only; blank ones were skipped earlier
  // and are not mentioned.
  if (dropped > 0) {
    doc.limitations.push_back("Only the last " + std::to_string(kKeptMessages) + " chat messages are included; " +
                              std::to_string(dropped) + " earlier message(s) are left out.");
  }
  if (request.tool_calls > 0) {
    doc.limitations.push_back(std::to_string(request.tool_calls) +
                              " tool call(s) ran in the source chat; their output is not included.");
  }
  doc.note = TRY(note_of(request));
  return doc;
}

}  // namespace corvandel::chat_handoff
