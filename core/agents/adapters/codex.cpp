/*
 * Reads JSON-lines rollouts: lists them, finds a workspace's newest one, and extracts its
 * conversation in full or from the end. Listing and searching rely on first_line_meta alone, so a
 * rollout whose first line does not give both id and folder is passed over. For a conversation,
 * record_of reduces each record to a message or nothing, record_message appends pasted texts to
 * the user's messages, and repeats drops a neighbouring copy. Only the full extraction also runs
 * account, which tallies what is left out for the document's limitations.
 */
#include "core/agents/adapters/codex.h"

#include <fcntl.h>

#include <algorithm>
#include <array>

#include "core/agents/adapters/inventory_walk.h"
#include "core/agents/adapters/lines.h"
#include "core/agents/adapters/records.h"
#include "core/agents/adapters/shared.h"
#include "core/base/util/fd.h"
#include "core/base/util/paths.h"
#include "core/base/util/read_file.h"
#include "core/base/util/text.h"

namespace corvandel::adapters::codex {

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using records::member;
using records::parse_line;
using records::string_member;

// Listing and the newest-session search read only a rollout's first line.
constexpr size_t kFirstLineLimit = 1024 * 1024;
constexpr size_t kMessageCap = 6000;
// A pasted text is read whole to be cut with its message.
constexpr size_t kAttachmentLimit = util::kStoreFileLimit;
// Both phrases must stay in lower case, because they are searched for in a lowered copy of the
// message.
constexpr std::string_view kMarker = "pasted text file: ";
constexpr std::string_view kMarkerEnd = ". read this file before continuing";

fs::path sessions_dir(const model::AgentInstall& install) { return install.config_dir / "sessions"; }

// Without a payload the result is a shared null value, static so that the returned reference stays
// valid. Otherwise it points into the record, which must outlive it.
const json& payload_of(const json& record) {
  static const json kNone;
  const json* payload = member(record, "payload");
  return payload != nullptr ? *payload : kNone;
}

std::string_view kind_or_unknown(const std::string* kind) {
  return kind != nullptr ? std::string_view(*kind) : std::string_view("unknown");
}

// Two record types can give a message: an "event_msg" carries the text as one string, a
// "response_item" as a list of content items. Whatever lacks a needed field, or has another role
// or type, reads as nothing.
CodexRecord record_of(const json& record) {
  const std::string* type = string_member(record, "type");
  if (type == nullptr) return {};
  const json& payload = payload_of(record);
  if (*type == "session_meta") {
    const std::string* id = string_member(payload, "id");
    const std::string* cwd = string_member(payload, "cwd");
    if (id == nullptr || cwd == nullptr) return {};
    return Meta{*id, *cwd};
  }
  if (*type == "event_msg") {
    const std::string* kind = string_member(payload, "type");
    const std::string* message = string_member(payload, "message");
    if (kind == nullptr || message == nullptr) return {};
    if (*kind == "agent_message") return Message{model::Role::Assistant, *message};
    if (*kind == "user_message") return Message{model::Role::User, *message};
    return {};
  }
  if (*type == "response_item") {
    const std::string* kind = string_member(payload, "type");
    const std::string* role = string_member(payload, "role");
    const json* content = member(payload, "content");
    if (kind == nullptr || *kind != "message" || role == nullptr || content == nullptr || !content->is_array()) {
      return {};
    }
    if (*role != "user" && *role != "assistant") return {};
    std::string text;
    bool first = true;
    for (const json& item : *content) {
      auto piece = codex_conversation_text(item);
      if (!piece) continue;
      // The flag, not an empty text, decides about the separator, so an empty first piece still
      // gets its newline: "" and "a" join to "\na".
      if (!first) text += '\n';
      text += *piece;
      first = false;
    }
    if (text.empty()) return {};
    return Message{*role == "user" ? model::Role::User : model::Role::Assistant, std::move(text)};
  }
  return {};
}

bool is_chat_role(const std::string* role) { return role != nullptr && (*role == "user" || *role == "assistant"); }

// Counts what one record carries that the handoff leaves out.
void account(const json& record, shared::ExtractionLoss& loss) {
  // Events that add no block count: the first two carry the conversation itself, and the others
  // are passed over. An event of any other kind is counted under its kind.
  static constexpr std::array<std::string_view, 6> kQuietEvents = {
      "agent_message", "user_message", "task_started", "token_count", "task_complete", "turn_aborted"};
  const std::string* type = string_member(record, "type");
  if (type == nullptr) {
    ++loss.unsupported;
    return;
  }
  const json& payload = payload_of(record);
  const std::string* kind = string_member(payload, "type");
  if (*type == "event_msg") {
    for (const char* key : {"images", "local_images", "attachments"}) {
      const json* media = member(payload, key);
      // Counts elements, not lists: two images and one attachment add 3. This applies whatever the
      // kind of event.
      if (media != nullptr && media->is_array()) loss.media += media->size();
    }
    bool chat = kind != nullptr && (*kind == "agent_message" || *kind == "user_message");
    // A chat event is on the quiet list, so without this count one that has no readable message
    // would vanish unreported.
    if (chat && string_member(payload, "message") == nullptr) ++loss.unsupported;
    bool quiet = kind != nullptr && std::find(kQuietEvents.begin(), kQuietEvents.end(), *kind) != kQuietEvents.end();
    if (!quiet) loss.block(kind_or_unknown(kind));
  } else if (*type == "response_item") {
    if (kind != nullptr && *kind == "message") {
      const json* content = member(payload, "content");
      if (!is_chat_role(string_member(payload, "role")) || content == nullptr || !content->is_array()) {
        ++loss.unsupported;
        return;
      }
      for (const json& item : *content) {
        // Uses the same test as record_of, so in a user or assistant message each item either adds
        // to the text or is counted here.
        if (!codex_conversation_text(item)) loss.block(kind_or_unknown(string_member(item, "type")));
      }
    } else {
      loss.block(kind_or_unknown(kind));
    }
  } else if (*type != "session_meta" && *type != "turn_context") {
    ++loss.unsupported;
  }
}

// The file's bytes when they are whole, readable UTF-8 text of a regular
// file no larger than a pasted text's limit.
std::optional<std::string> read_text_file(const fs::path& path) {
  auto read = util::read_file(path, kAttachmentLimit);
  // Three cases end alike: the read failed, it gave no file contents, or the bytes are not UTF-8.
  // The caller turns them all into one note.
  if (!read || !*read || !util::is_valid_utf8((*read)->bytes)) return std::nullopt;
  return std::move((*read)->bytes);
}

// The attachments a user message points at, as text to append to it;
// attachments that cannot be used become notes.
std::string expand_attachments(std::string_view text, const fs::path& attachments, std::vector<std::string>& notes) {
  std::string expansion;
  size_t number = 0;
  for (const auto& pointer : pasted_text_pointers(text)) {
    // Markers that cannot be used take a number too, so notes and headings share one numbering: if
    // the second of three fails, the last is still headed 3.
    std::string n = std::to_string(++number);
    if (!pointer) {
      notes.push_back("Source pasted-text attachment marker " + n + " could not be parsed; its contents are omitted.");
      continue;
    }
    std::optional<std::string> contents;
    // The path comes from message text and could name any file, so only one inside the attachments
    // folder is opened. A path elsewhere gets the same note as an unreadable file.
    if (util::is_path_inside(*pointer, attachments)) contents = read_text_file(*pointer);
    if (!contents) {
      notes.push_back("Source pasted-text attachment " + n +
                      " could not be read from the provider's attachment directory; its contents are omitted.");
      continue;
    }
    expansion += "\n\nAttached user brief " + n + " (" + util::path_text(pointer->filename()) + "):\n\n" + *contents;
  }
  return expansion;
}

// The message of one record, a user's with its pasted texts appended.
std::optional<Message> record_message(const json& record, const fs::path& attachments,
                                      std::vector<std::string>& notes) {
  auto read_record = record_of(record);
  auto* message = std::get_if<Message>(&read_record);
  if (message == nullptr) return std::nullopt;
  // Only user messages are expanded; an assistant message that quotes a marker keeps its text as
  // it is. The pasted text is added whole, before any cut to the message cap.
  if (message->role == model::Role::User) message->text += expand_attachments(message->text, attachments, notes);
  return std::move(*message);
}

// The same text often arrives twice in a row, as an event and as an item:
// it is one message.
bool repeats(const std::optional<Message>& neighbour, const Message& message) {
  return neighbour && neighbour->role == message.role && neighbour->text == message.text;
}

std::optional<Meta> first_line_meta(int fd) {
  auto line = first_line(fd, kFirstLineLimit);
  if (!line) return std::nullopt;
  static const std::array<records::KeyPath, 3> kMetaKeys = {
      records::KeyPath{"type"}, records::KeyPath{"payload", "id"}, records::KeyPath{"payload", "cwd"}};
  // As with the full parse below, the line must be a "session_meta" with both id and folder. An
  // answer from the quick scan is final, and only a line it declines is parsed in full.
  if (auto quick = records::quick_strings(*line, kMetaKeys)) {
    const auto& type = (*quick)[0];
    const auto& id = (*quick)[1];
    const auto& cwd = (*quick)[2];
    if (type != "session_meta" || !id || !cwd) return std::nullopt;
    return Meta{std::string(*id), std::string(*cwd)};
  }
  auto record = codex_record_with_context(*line);
  auto* meta = std::get_if<Meta>(&record);
  if (meta == nullptr) return std::nullopt;
  return std::move(*meta);
}

std::optional<inventory::FileSession> listing_meta(int fd, const fs::path&) {
  auto meta = first_line_meta(fd);
  if (!meta) return std::nullopt;
  // There is no fallback to the file name here: first_line_meta gives nothing unless the id was
  // recorded.
  return inventory::FileSession{std::move(meta->id), std::move(meta->cwd)};
}

Result<inventory::SessionInventory> list(const model::AgentInstall& install, const fs::path& workspace) {
  inventory::SessionInventory listed;
  TRY(inventory::walk_jsonl_sessions(sessions_dir(install), 5, workspace, listing_meta, listed));
  return listed;
}

}  // namespace

// Accepts typed text items and an untyped object whose only key is "text": {"text":"hi"} gives
// "hi". An item of another type gives nothing even if it has a "text", because "type" is then a
// second key.
std::optional<std::string> codex_conversation_text(const json& item) {
  if (!item.is_object()) return std::nullopt;
  const std::string* type = string_member(item, "type");
  if (type != nullptr && (*type == "output_text" || *type == "input_text")) {
    const std::string* text = string_member(item, "text");
    if (text == nullptr) return std::nullopt;
    return *text;
  }
  if (item.size() == 1) {
    const std::string* text = string_member(item, "text");
    if (text != nullptr) return *text;
  }
  return std::nullopt;
}

CodexRecord codex_record_with_context(std::string_view line) {
  auto record = parse_line(line);
  if (!record) return {};
  return record_of(*record);
}

// For "Pasted text file: /a/b.txt. Read this file before continuing" the marker is found at 0 and
// start is 18. The closing phrase lies 8 bytes further on, so the path is the 8 bytes "/a/b.txt".
// It is cut from the original text at the positions found in the lowered one, and so keeps its
// letter case.
std::vector<std::optional<fs::path>> pasted_text_pointers(std::string_view text) {
  // Lowering ASCII letters only keeps every byte position.
  std::string lowered = util::ascii_lower(text);
  std::vector<size_t> markers;
  for (size_t at = lowered.find(kMarker); at != std::string::npos; at = lowered.find(kMarker, at + kMarker.size())) {
    markers.push_back(at);
  }
  std::vector<std::optional<fs::path>> out;
  for (size_t i = 0; i < markers.size(); ++i) {
    size_t start = markers[i] + kMarker.size();
    // The search for the closing phrase ends at the next marker; otherwise a marker lacking its
    // phrase would borrow the next one's and swallow that marker in its path.
    size_t stop = i + 1 < markers.size() ? markers[i + 1] : lowered.size();
    size_t phrase = std::string_view(lowered).substr(start, stop - start).find(kMarkerEnd);
    if (phrase == std::string_view::npos) {
      // An empty entry keeps the place of a marker that cannot be read, so the list stays in step
      // with the markers and callers can number them.
      out.emplace_back(std::nullopt);
      continue;
    }
    std::string_view path = util::trim_unicode(text.substr(start, phrase));
    out.emplace_back(path.empty() ? std::nullopt : std::optional<fs::path>(fs::path(std::string(path))));
  }
  return out;
}

std::optional<model::SessionRef> latest_codex(const model::AgentInstall& install, const fs::path& workspace) {
  util::NewestFiles rollouts;
  rollouts.add(sessions_dir(install), ".jsonl", 4);
  inventory::WorkspaceMatcher matcher(workspace);
  while (auto rollout = rollouts.next()) {
    // O_NONBLOCK keeps a named pipe among the files from blocking the search. A file that cannot
    // be opened is skipped and the next candidate is tried.
    auto fd = util::open_fd(rollout->path.c_str(), O_RDONLY | O_NONBLOCK);
    if (!fd) continue;
    auto meta = first_line_meta(fd->get());
    if (!meta || !matcher.matches(meta->cwd)) continue;
    return shared::session(std::move(meta->id), workspace, rollout->mtime, rollout->path);
  }
  return std::nullopt;
}

Result<model::HandoffDoc> extract_codex(const model::AgentInstall& install, const model::SessionRef& session) {
  fs::path attachments = install.config_dir / "attachments";
  shared::ExtractionLoss loss;
  shared::ConversationExcerpt excerpt(kMessageCap);
  std::optional<Message> previous;
  std::vector<std::string> notes;
  auto read = for_each_line(session.native_path, [&](std::string_view line) {
    auto record = parse_line(line);
    if (!record) {
      if (!util::trim_unicode(line).empty()) ++loss.malformed;
      return;
    }
    // Runs for every record that parses, ahead of the message check, so that records which yield
    // no message still have their losses counted.
    account(*record, loss);
    auto message = record_message(*record, attachments, notes);
    // previous changes only when a message is added, so records in between do not hide a repeat:
    // an event "hi", a token count and an item "hi" give one message. The same text after a
    // different message is kept.
    if (!message || repeats(previous, *message)) return;
    // The text is copied, not moved, because previous needs it for the comparison with the next
    // message.
    excerpt.add({message->role, message->text});
    previous = std::move(message);
  });
  if (!read) {
    return fail(std::move(read).error().context("could not read Codex session " + util::path_text(session.native_path)));
  }
  // Notes on attachments come first, followed by the counted losses.
  std::vector<std::string> limitations = std::move(notes);
  for (std::string& line : loss.limitations()) limitations.push_back(std::move(line));
  return std::move(excerpt).finish(model::AgentName::Codex, session, std::move(limitations));
}

Result<std::vector<model::HandoffMessage>> recent_codex(const model::AgentInstall& install,
                                                       const model::SessionRef& session) {
  fs::path attachments = install.config_dir / "attachments";
  std::vector<std::string> notes;
  std::optional<Message> later;
  std::vector<model::HandoffMessage> newest_first;
  // Going backwards, the neighbour to compare with is the message that follows in the file, held
  // in later. Returning false asks for the next older line. Repeats are dropped before the count,
  // so they do not use up places among the recent messages. The attachment notes are collected
  // only because record_message needs somewhere to put them; they are not returned.
  auto read = for_each_line_backward(session.native_path, [&](std::string_view line) {
    auto record = parse_line(line);
    auto message = record ? record_message(*record, attachments, notes) : std::nullopt;
    if (!message || repeats(later, *message)) return false;
    newest_first.push_back({message->role, message->text});
    later = std::move(message);
    return newest_first.size() == shared::kRecentMessages;
  });
  if (!read) {
    return fail(std::move(read).error().context("could not read Codex session " + util::path_text(session.native_path)));
  }
  return shared::recent_excerpt(std::move(newest_first), kMessageCap);
}

SessionReader reader() {
  SessionReader row;
  row.list = list;
  row.newest = latest_codex;
  row.extract = extract_codex;
  row.recent = recent_codex;
  return row;
}

}  // namespace corvandel::adapters::codex
