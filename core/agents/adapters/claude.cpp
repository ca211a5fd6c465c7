/*
 * Finds and reads JSON-lines transcripts: it lists sessions, picks a workspace's newest one, and
 * extracts either a whole bounded conversation or just its last messages. Finding a session needs
 * only the recorded folder and id, so that path goes through line_meta and stops at the first line
 * that answers. Reading a conversation goes through TranscriptReader, which turns each line into a
 * message or a loss count. extract_claude feeds it forwards and ends with finish, while
 * recent_claude uses only its record method from the file's end, so both share one rule for what
 * counts as a message.
 */
#include "core/agents/adapters/claude.h"

#include <fcntl.h>

#include <array>
#include <deque>
#include <vector>

#include "core/agents/adapters/inventory_walk.h"
#include "core/agents/adapters/lines.h"
#include "core/agents/adapters/records.h"
#include "core/agents/adapters/shared.h"
#include "core/base/util/fd.h"
#include "core/base/util/paths.h"
#include "core/base/util/text.h"

namespace corvandel::adapters::claude {

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using records::member;
using records::parse_line;
using records::string_member;

// Listing and the newest-session search read this much of each transcript.
constexpr size_t kMetaPrefix = 256 * 1024;
// Used for the full excerpt and for the recent messages alike, so that both are built with the
// same cap.
constexpr size_t kMessageCap = 2000;
constexpr size_t kMaxTouchedFiles = 30;

fs::path projects_dir(const model::AgentInstall& install) { return install.config_dir / "projects"; }

bool is_blank(std::string_view line) { return util::trim_unicode(line).empty(); }

// The answer of one transcript line. Lines that cannot hold a "cwd" key
// (not even an escaped one) are not parsed at all.
std::optional<ClaudeMeta> line_meta(std::string_view line) {
  if (line.find("cwd") == std::string_view::npos && line.find("\\u") == std::string_view::npos) return std::nullopt;
  static const std::array<records::KeyPath, 2> kMetaKeys = {records::KeyPath{"cwd"}, records::KeyPath{"sessionId"}};
  // An answer from the quick scan is final: without a "cwd" the line gives nothing and is not
  // parsed again. Only a line the quick scan declines reaches the full parse below, which applies
  // the same rule: "cwd" is required, "sessionId" may be missing.
  if (auto quick = records::quick_strings(line, kMetaKeys)) {
    const auto& cwd = (*quick)[0];
    const auto& id = (*quick)[1];
    if (!cwd) return std::nullopt;
    return ClaudeMeta{std::string(*cwd), id ? std::optional<std::string>(*id) : std::nullopt};
  }
  auto record = parse_line(line);
  if (!record) return std::nullopt;
  const std::string* cwd = string_member(*record, "cwd");
  if (cwd == nullptr) return std::nullopt;
  const std::string* id = string_member(*record, "sessionId");
  return ClaudeMeta{*cwd, id != nullptr ? std::optional<std::string>(*id) : std::nullopt};
}

// claude_meta over the file's first 256 KiB, reading no further than the
// line that answers.
std::optional<ClaudeMeta> file_meta(int fd) {
  std::optional<ClaudeMeta> found;
  // Returning true ends the scan, so a long transcript costs no more than the lines up to its
  // first "cwd".
  bool read = scan_head_lines(fd, kMetaPrefix, [&](std::string_view line, LineEnd) {
    found = line_meta(line);
    return found.has_value();
  });
  if (!read) return std::nullopt;
  return found;
}

std::optional<ClaudeMeta> file_meta(const fs::path& file) {
  // O_NONBLOCK keeps the open from hanging if the path turns out to be a named pipe with no
  // writer.
  auto fd = util::open_fd(file.c_str(), O_RDONLY | O_NONBLOCK);
  if (!fd) return std::nullopt;
  return file_meta(fd->get());
}

std::optional<inventory::FileSession> listing_meta(int fd, const fs::path& file) {
  auto meta = file_meta(fd);
  if (!meta) return std::nullopt;
  // A transcript that records no session id is still listed, under the id taken from its file
  // name.
  return inventory::FileSession{meta->session_id.value_or(inventory::file_stem_id(file)), std::move(meta->cwd)};
}

Result<inventory::SessionInventory> list(const model::AgentInstall& install, const fs::path& workspace) {
  inventory::SessionInventory listed;
  TRY(inventory::walk_jsonl_sessions(projects_dir(install), 3, workspace, listing_meta, listed));
  return listed;
}

// Reads one transcript's records, one at a time, into the bounded excerpt,
// the last touched files and the losses.
class TranscriptReader {
 public:
  void line(std::string_view text) {
    if (auto message = record(text)) excerpt_.add(std::move(*message));
  }

  // The message of one line, if it holds one; what it leaves out counted.
  std::optional<model::HandoffMessage> record(std::string_view text) {
    auto record = parse_line(text);
    if (!record) {
      // Blank lines do not parse either, but nothing is lost with them, so they are not counted.
      if (!is_blank(text)) ++loss_.malformed;
      return std::nullopt;
    }
    // Tested before the type, so a sidechain record counts once, as sidechain, whatever its type.
    // A value that is not a boolean is ignored.
    const json* sidechain = member(*record, "isSidechain");
    if (sidechain != nullptr && sidechain->is_boolean() && sidechain->get<bool>()) {
      ++loss_.sidechain;
      return std::nullopt;
    }
    const std::string* type = string_member(*record, "type");
    if (type == nullptr) {
      ++loss_.unsupported;
    } else if (*type == "queue-operation" || *type == "file-history-snapshot") {
      // Bookkeeping of the tool itself, not conversation.
    } else if (*type == "user" || *type == "assistant") {
      return message(*record, *type == "user" ? model::Role::User : model::Role::Assistant);
    } else {
      ++loss_.unsupported;
    }
    return std::nullopt;
  }

  // Consumes the reader: the excerpt and the file list are moved out, so call it once, after the
  // last line.
  model::HandoffDoc finish(const model::SessionRef& session) && {
    auto doc = std::move(excerpt_).finish(model::AgentName::Claude, session, loss_.limitations());
    // With 34 references the list holds the last 30 and the note reports 4. These are references,
    // not distinct files: a file touched twice takes two places.
    if (files_seen_ > kMaxTouchedFiles) {
      doc.limitations.push_back(std::to_string(files_seen_ - kMaxTouchedFiles) +
                                " earlier touched-file references omitted from the file list.");
      doc.fidelity = model::Fidelity::Partial;
    }
    doc.files.assign(std::make_move_iterator(files_.begin()), std::make_move_iterator(files_.end()));
    return doc;
  }

 private:
  // Content may be an array of blocks or one plain string; any other shape counts as unsupported.
  // A message whose blocks hold no text yields nothing here, its blocks having been counted by
  // read_block.
  std::optional<model::HandoffMessage> message(const json& record, model::Role role) {
    const json* message = member(record, "message");
    const json* content = message != nullptr ? member(*message, "content") : nullptr;
    std::vector<std::string> pieces;
    if (content != nullptr && content->is_array()) {
      for (const json& block : *content) read_block(block, pieces);
    } else if (content != nullptr && content->is_string()) {
      pieces.push_back(content->get<std::string>());
    } else {
      ++loss_.unsupported;
      return std::nullopt;
    }
    std::string joined;
    for (size_t i = 0; i < pieces.size(); ++i) {
      if (i > 0) joined += '\n';
      joined += pieces[i];
    }
    // A view into joined, which must stay alive and unchanged until the text is copied into the
    // result.
    std::string_view text = util::trim_unicode(joined);
    if (text.empty()) return std::nullopt;
    // Tool results serialised into a user record are not what the user said.
    if (role == model::Role::User && text.starts_with("[{")) {
      ++loss_.unsupported;
      return std::nullopt;
    }
    return model::HandoffMessage{role, std::string(text)};
  }

  void read_block(const json& block, std::vector<std::string>& pieces) {
    const std::string* type = string_member(block, "type");
    const std::string* text = string_member(block, "text");
    if (type != nullptr && *type == "text" && text != nullptr) {
      pieces.push_back(*text);
      return;
    }
    // Reached by every block that gives no text, including a "text" block whose text is not a
    // string. A tool call is counted as left out and still gives its file path to the list.
    loss_.block(type != nullptr ? std::string_view(*type) : std::string_view("unknown"));
    if (type != nullptr && *type == "tool_use") {
      const json* input = member(block, "input");
      const std::string* file_path = input != nullptr ? string_member(*input, "file_path") : nullptr;
      if (file_path != nullptr) touched(*file_path);
    }
  }

  void touched(const std::string& file) {
    ++files_seen_;
    files_.push_back(file);
    // The 31st reference pushes out the first, so memory stays bounded while files_seen_ goes on
    // counting.
    if (files_.size() > kMaxTouchedFiles) files_.pop_front();
  }

  shared::ExtractionLoss loss_;
  shared::ConversationExcerpt excerpt_{kMessageCap};
  // The last touched files, and how many there were.
  std::deque<std::string> files_;
  size_t files_seen_ = 0;
};

}  // namespace

std::optional<ClaudeMeta> claude_meta(std::string_view transcript) {
  while (!transcript.empty()) {
    size_t end = transcript.find('\n');
    // On the last line, without a newline, end is npos: substr then takes all that remains, and
    // the next statement empties transcript, which ends the loop.
    std::string_view line = transcript.substr(0, end);
    transcript = end == std::string_view::npos ? std::string_view() : transcript.substr(end + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (auto meta = line_meta(line)) return meta;
  }
  return std::nullopt;
}

// "/home/é_1" becomes "-home---1": the slash, the two bytes of "é" together, and the underscore
// give one dash each. Different folders can share a name, as "/a.b" and "/a-b" both give "-a-b",
// so a match on the name alone does not prove the workspace.
std::string encode_workspace(const fs::path& workspace) {
  std::string text = util::path_text(workspace);
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    auto byte = static_cast<unsigned char>(c);
    bool ascii_alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (ascii_alnum) {
      out += c;
    } else if ((byte & 0xC0) != 0x80) {
      out += '-';  // one per character: continuation bytes add nothing
    }
  }
  return out;
}

std::optional<model::SessionRef> latest_claude(const model::AgentInstall& install, const fs::path& workspace) {
  fs::path projects = projects_dir(install);
  util::NewestFiles candidates;
  // The second search starts from the parent of the first one's folder, so one transcript can be
  // offered by both. The comparison with previous keeps it from being read twice in a row.
  candidates.add(projects / encode_workspace(workspace), ".jsonl", 1);
  candidates.add(projects, ".jsonl", 2);
  inventory::WorkspaceMatcher matcher(workspace);
  std::optional<fs::path> previous;
  while (auto candidate = candidates.next()) {
    if (previous && *previous == candidate->path) continue;
    previous = candidate->path;
    auto meta = file_meta(candidate->path);
    // The recorded folder decides, even for files in the encoded folder, since that name can stand
    // for several workspaces.
    if (!meta || !matcher.matches(meta->cwd)) continue;
    return shared::session(meta->session_id.value_or(inventory::file_stem_id(candidate->path)), workspace,
                           candidate->mtime, candidate->path);
  }
  return std::nullopt;
}

Result<std::vector<model::HandoffMessage>> recent_claude(const model::SessionRef& session) {
  TranscriptReader transcript;
  std::vector<model::HandoffMessage> newest_first;
  // Lines arrive last first, and the reading stops once enough messages are found. Only record is
  // called, so the reader's excerpt stays empty, and the losses it counts are not reported.
  auto read = for_each_line_backward(session.native_path, [&](std::string_view line) {
    if (auto message = transcript.record(line)) newest_first.push_back(std::move(*message));
    return newest_first.size() == shared::kRecentMessages;
  });
  if (!read) {
    return fail(std::move(read).error().context("could not read Claude session " + util::path_text(session.native_path)));
  }
  return shared::recent_excerpt(std::move(newest_first), kMessageCap);
}

Result<model::HandoffDoc> extract_claude(const model::SessionRef& session) {
  TranscriptReader transcript;
  auto read = for_each_line(session.native_path, [&](std::string_view line) { transcript.line(line); });
  if (!read) {
    return fail(std::move(read).error().context("could not read Claude session " + util::path_text(session.native_path)));
  }
  return std::move(transcript).finish(session);
}

SessionReader reader() {
  SessionReader row;
  // The first two functions already have the signature the table expects. The other two are
  // wrapped to drop the install, because a session's native_path is all they need.
  row.list = list;
  row.newest = latest_claude;
  row.extract = [](const model::AgentInstall&, const model::SessionRef& session) { return extract_claude(session); };
  row.recent = [](const model::AgentInstall&, const model::SessionRef& session) { return recent_claude(session); };
  return row;
}

}  // namespace corvandel::adapters::claude
