/*
 * Keeps an append-only log with one JSON receipt per line, in which each new receipt stores the
 * hash of the one before it and a hash of its own content. Appending takes the process's mutex and
 * then a file lock, reads the log for its last hash, and writes and syncs the linked line before
 * letting go. Reading the whole log gives the oldest receipt first, while listing walks back from
 * the end and gives the newest first. Both readers parse the lines but do not recompute the
 * hashes; body_hash serves that comparison.
 */
#include "core/control/receipts/receipts.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <utility>

#include "core/base/util/digest.h"
#include "core/base/util/fd.h"
#include "core/base/util/json.h"
#include "core/base/util/json_read.h"
#include "core/base/util/lines_from_end.h"
#include "core/base/util/paths.h"
#include "core/base/util/read_file.h"
#include "core/base/util/text.h"
#include "core/base/util/time.h"
#include "core/base/util/uuid.h"

namespace corvandel::control::receipts {
namespace fs = std::filesystem;

namespace {

// The "prev" of the first receipt in a log, as long as a SHA-256 in hexadecimal so that the field
// has the same width throughout.
const std::string kFirstPrev(64, '0');

// Appends of this process take turns; the flock keeps other processes out.
std::mutex append_mutex;

Result<Receipt> read_receipt(const nlohmann::json& value) {
  auto reader = TRY(util::ObjectReader::open(value, "struct Receipt"));
  Receipt receipt;
  receipt.id = TRY(reader.required<std::string>("id"));
  receipt.ts = TRY(reader.required<std::uint64_t>("ts"));
  receipt.prev = TRY(reader.required<std::string>("prev"));
  receipt.client = TRY(reader.required<std::string>("client"));
  receipt.scope = TRY(reader.required<std::string>("scope"));
  receipt.tool = TRY(reader.required<std::string>("tool"));
  // Absent and null must be told apart here: a line with "args":null is valid and gives null,
  // while a line without the key is refused.
  auto args = TRY(reader.nullable<nlohmann::json>("args"));
  if (args.is_missing()) return fail("missing field `args`");
  receipt.args = args.has_value() ? args.value() : nlohmann::json(nullptr);
  receipt.outcome = TRY(reader.required<std::string>("outcome"));
  receipt.project = TRY(reader.optional<std::string>("project"));
  receipt.detail = TRY(reader.optional<std::string>("detail"));
  receipt.hash = TRY(reader.required<std::string>("hash"));
  return receipt;
}

// Bad JSON and missing fields get the same context. Since read_all stops at the first such line
// and append_at depends on read_all, a log with a corrupt line takes no further receipts.
Result<Receipt> parse_line(std::string_view line) {
  auto parsed = util::parse_strict(line);
  auto receipt = parsed ? read_receipt(*parsed) : Result<Receipt>(fail(std::move(parsed).error()));
  if (!receipt) return fail(std::move(receipt).error().context("corrupt receipt line"));
  return receipt;
}

nlohmann::ordered_json optional_text(const std::optional<std::string>& text) {
  return text ? nlohmann::ordered_json(*text) : nlohmann::ordered_json(nullptr);
}

// Keys in the order of the log's lines.
std::string line_of(const Receipt& receipt) {
  nlohmann::ordered_json line{{"id", receipt.id},         {"ts", receipt.ts},
                              {"prev", receipt.prev},     {"client", receipt.client},
                              {"scope", receipt.scope},   {"tool", receipt.tool},
                              {"args", receipt.args},     {"outcome", receipt.outcome},
                              {"project", optional_text(receipt.project)},
                              {"detail", optional_text(receipt.detail)},
                              {"hash", receipt.hash}};
  // JSON escapes line breaks inside strings, so this line feed is the only one and a receipt takes
  // up exactly one line.
  return util::to_compact(line) + "\n";
}

// The hash starts empty and is filled in last, because body_hash needs the fresh id, the time and
// "prev" already in place. The hash field itself is not part of what is hashed.
Receipt linked(const Draft& draft, std::string prev) {
  Receipt receipt{util::new_uuid_v4(), util::now_unix_secs_unsigned(), std::move(prev), draft.client, draft.scope,
                  draft.tool, draft.args, draft.outcome, draft.project, draft.detail, ""};
  receipt.hash = body_hash(receipt);
  return receipt;
}

Result<util::UniqueFd> open_for_append(const fs::path& log) {
  // A FIFO in the log's place is refused rather than waited on.
  const std::string failure = "could not write " + util::path_text(log);
  // O_APPEND puts each write at the current end of the file, and O_NOFOLLOW refuses a symbolic
  // link as the log. O_NONBLOCK makes opening a FIFO without a reader fail at once. The mode 0600
  // counts only when the file is created here; append_at sets it for an existing one.
  auto fd = TRY_CONTEXT(util::open_fd(log.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK, 0600),
                        failure);
  // Catches what the flags let through, such as a FIFO that does have a reader.
  TRY_CONTEXT(util::regular_status(fd.get()), failure);
  return fd;
}

// Waits until other holders let go; a signal may interrupt the wait, which is then begun again.
// The lock belongs to the open file, so it ends when append_at's descriptor is closed on return,
// on its error paths too.
Result<void> lock_exclusive(int fd) {
  while (::flock(fd, LOCK_EX) != 0) {
    if (errno != EINTR) return fail(Error::last_os());
  }
  return {};
}

}  // namespace

// Keys come out sorted, unlike the lines of the log, which line_of writes in their own order.
nlohmann::json Receipt::to_json() const {
  return nlohmann::json{{"id", id},         {"ts", ts},           {"prev", prev},
                        {"client", client}, {"scope", scope},     {"tool", tool},
                        {"args", args},     {"outcome", outcome}, {"project", util::text_or_null(project)},
                        {"detail", util::text_or_null(detail)},        {"hash", hash}};
}

fs::path path() { return util::corvandel_home() / "connector-receipts.jsonl"; }

// The text is "prev" followed by nine parts, each preceded by the byte 0x1f. The separator keeps
// neighbours apart: client "ab" with scope "c" gives other bytes than client "a" with scope "bc".
// An absent project or detail counts as empty text. Changing the order, the separator or the form
// of a part would make the hashes already in logs no longer match.
std::string body_hash(const Receipt& receipt) {
  std::string body = receipt.prev;
  for (const std::string& part :
       {receipt.id, std::to_string(receipt.ts), receipt.client, receipt.scope, receipt.tool,
        util::to_compact(receipt.args), receipt.outcome, receipt.project.value_or(""), receipt.detail.value_or("")}) {
    body.push_back('\x1f');
    body += part;
  }
  return util::sha256_hex(body);
}

Result<std::vector<Receipt>> read_all(const fs::path& log) {
  auto read = TRY(util::read_file(log, util::kLargeFileLimit));
  if (!read) return std::vector<Receipt>{};
  const std::string& text = read->bytes;
  // Checked over the whole file before any line is parsed, so one bad byte anywhere fails the
  // read.
  if (!util::is_valid_utf8(text)) return fail(Error::io(IoKind::InvalidData, "stream did not contain valid UTF-8"));
  std::vector<Receipt> receipts;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    // A last line without a line feed still counts. For "a\nb" the second search finds nothing,
    // end becomes 3, the line is "b", and start moves to 4, which ends the loop.
    if (end == std::string::npos) end = text.size();
    std::string_view line(text.data() + start, end - start);
    start = end + 1;
    if (util::trim_unicode(line).empty()) continue;
    receipts.push_back(TRY(parse_line(line)));
  }
  return receipts;
}

Result<Receipt> append_at(const fs::path& log, const Draft& draft) {
  TRY(util::create_private_directories(log.parent_path()));
  std::lock_guard turn(append_mutex);
  util::UniqueFd fd = TRY(open_for_append(log));
  // The lock must be held before the log is read. Otherwise two processes could see the same last
  // receipt and both link to its hash, and the chain would fork.
  TRY(lock_exclusive(fd.get()));
  std::vector<Receipt> existing = TRY(read_all(log));
  Receipt receipt = linked(draft, existing.empty() ? kFirstPrev : existing.back().hash);
  // Done before the write, so a log that others could read is closed to them before the new line
  // is in it.
  if (::fchmod(fd.get(), 0600) != 0) return fail(Error::last_os());
  const std::string line = line_of(receipt);
  TRY(util::write_all(fd.get(), line.data(), line.size()));
  // Success is reported only after the data has been flushed to storage, so a receipt handed back
  // to the caller is not merely in the page cache.
  if (::fdatasync(fd.get()) != 0) return fail(Error::last_os());
  return receipt;
}

Result<Receipt> append(const Draft& draft) { return append_at(path(), draft); }

Result<std::vector<Receipt>> list_at(const fs::path& log, const std::optional<std::string>& project,
                                     std::size_t limit) {
  std::vector<Receipt> listed;
  // Answers before the file is touched, so a limit of zero succeeds even if the log is unreadable.
  if (limit == 0) return listed;
  auto opened = util::open_regular(log);
  if (!opened) {
    // No log yet means no receipts, as in read_all; other failures to open are errors.
    if (util::is_missing(opened.error())) return listed;
    return fail(std::move(opened).error().context("could not read " + util::path_text(log)));
  }
  const struct stat status = TRY(util::regular_status(opened->get()));
  util::LinesFromEnd lines(opened->get(), static_cast<std::uint64_t>(status.st_size));
  // The limit counts matches, not lines read. With projects a, b, a, a from oldest to newest,
  // asking for two of "a" returns the fourth and then the third, and the first two lines are not
  // parsed. A corrupt line therefore matters only if the walk reaches it.
  while (listed.size() < limit) {
    const std::optional<std::string_view> line = TRY(lines.previous());
    if (!line) break;
    if (!util::is_valid_utf8(*line)) return fail(Error::io(IoKind::InvalidData, "stream did not contain valid UTF-8"));
    if (util::trim_unicode(*line).empty()) continue;
    Receipt receipt = TRY(parse_line(*line));
    // Without a filter each receipt is kept; with one, a receipt that has no project does not
    // match.
    if (!project || receipt.project == project) listed.push_back(std::move(receipt));
  }
  return listed;
}

}  // namespace corvandel::control::receipts
