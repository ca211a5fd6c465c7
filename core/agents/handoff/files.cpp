/*
 * Stores a rendered handoff twice in the project's ".corvandel" folder, then passes the text to
 * memory. write_rendered opens the folder once and does both writes relative to that descriptor;
 * the paths it builds alongside serve error messages and the returned result. The unique name is
 * put together from the document's time, agent and session plus a random tag.
 */
#include "core/agents/handoff/files.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cstddef>
#include <utility>

#include "core/base/util/beneath.h"
#include "core/base/util/paths.h"
#include "core/base/util/private_write.h"
#include "core/base/util/uuid.h"

namespace corvandel::handoff {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kFolder = ".corvandel";
constexpr std::string_view kLatest = "handoff.md";
constexpr std::size_t kIdChars = 12;
// A UUID's first group is 8 hex digits, so the cut ends before the first "-".
constexpr std::size_t kTagChars = 8;

bool is_id_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

std::string time_part(std::string_view created_at) {
  std::string part(created_at);
  for (char& c : part) {
    // "10:20:30.5" becomes "10-20-30-5".
    if (c == '.' || c == ':') c = '-';
  }
  return part;
}

std::string id_part(std::string_view session_id) {
  std::string part;
  for (char c : session_id) {
    // Counts kept characters only: "ab/cd" gives "abcd", and dropping "/" keeps the id from adding
    // a path level to the name.
    if (part.size() == kIdChars) break;
    if (is_id_char(c)) part += c;
  }
  return part.empty() ? "unknown" : part;
}

// The first hex digits of a fresh random UUID: two handoffs of the same
// second still get distinct files.
std::string random_tag() { return util::new_uuid_v4().substr(0, kTagChars); }

// A ".corvandel" that is a link elsewhere would let the project choose
// where handoffs are written.
Result<util::UniqueFd> handoff_folder(const fs::path& project) {
  const util::Beneath below = TRY(util::Beneath::open(project));
  auto folder = util::make_state_folder(below, 0700);
  struct stat entry {};
  // The link check runs only after the folder could not be opened, to pick a clearer message.
  // AT_SYMLINK_NOFOLLOW examines the entry itself rather than a link's target. Other failures are
  // returned as they came.
  if (!folder && ::fstatat(below.descriptor(), kFolder.data(), &entry, AT_SYMLINK_NOFOLLOW) == 0 &&
      S_ISLNK(entry.st_mode)) {
    return fail("refusing to write handoff: " + util::path_text(project / kFolder) +
                " resolves outside the current workspace");
  }
  return folder;
}

}  // namespace

std::string unique_file_name(const model::HandoffDoc& doc, std::string_view tag) {
  return "handoff-" + time_part(doc.created_at) + "-" + std::string(model::id(doc.agent)) + "-" +
         id_part(doc.session_id) + "-" + std::string(tag) + ".md";
}

Result<void> atomic_write_at(int folder, std::string_view name, std::string_view bytes, const fs::path& shown) {
  return with_context(util::replace_private_at(folder, name, bytes), "could not install handoff " + util::path_text(shown));
}

Result<WrittenHandoff> write_rendered(const model::HandoffDoc& doc, std::string_view text,
                                      redact::RedactionReport redactions) {
  const util::UniqueFd folder = TRY(handoff_folder(doc.cwd));
  const fs::path shown = doc.cwd / kFolder;
  const std::string unique_name = unique_file_name(doc, random_tag());
  fs::path unique = shown / unique_name;
  TRY(atomic_write_at(folder.get(), unique_name, text, unique));
  TRY(atomic_write_at(folder.get(), kLatest, text, shown / kLatest));
  // Not wrapped in TRY: both files are in place by now, and the outcome, even none, goes back to
  // the caller in the result.
  auto memory = memory_bridge::save_handoff(doc.cwd, text);
  return WrittenHandoff{std::move(unique), std::move(redactions), std::move(memory)};
}

}  // namespace corvandel::handoff
