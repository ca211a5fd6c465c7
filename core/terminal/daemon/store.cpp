/*
 * Keeps each session record as a JSON file named by the session's UUID in a "sessions" folder.
 * Saving builds the text around the output, checks the total size, writes a temporary sibling and
 * renames it into place, so that a reader finds the old record or the new one, not a mixture.
 * Loading lists the folder, then reads the listed files one by one, either whole or as a head
 * whose output read_output() fetches later; a file that cannot be used is renamed aside. The head
 * reader relies on the exact key order and spacing the writers produce, so both must change
 * together.
 */
#include "core/terminal/daemon/store.h"

#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>

#include <nlohmann/json.hpp>

#include "core/base/util/base64.h"
#include "core/base/util/fd.h"
#include "core/base/util/json.h"
#include "core/base/util/json_read.h"
#include "core/base/util/uuid.h"
#include "core/terminal/daemon/daemon_files.h"
#include "core/terminal/daemon/frame_text.h"
#include "core/terminal/daemon/frames.h"

namespace corvandel::daemon {

namespace fs = std::filesystem;

namespace {

// --- one record file ------------------------------------------------------------

Result<void> sync_folder(int folder) {
  // A rename or an unlink changes the folder, not the file, so it survives a crash for certain
  // only once the folder itself is flushed.
  if (::fsync(folder) != 0) return fail(Error::last_os());
  return {};
}

// Writes a record through a private temporary sibling: `write` fills it,
// then a full flush, a rename and a flush of the folder.
Result<void> write_record_file(int folder, const std::string& temporary, const std::string& final_name,
                               const std::function<Result<void>(int fd)>& write) {
  // O_EXCL makes an existing name an error instead of overwriting what is there.
  util::UniqueFd fd(::openat(folder, temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) return fail(Error::last_os());
  // The mode given to openat() is narrowed by the process's umask; this sets exactly 0600 whatever
  // the umask is.
  if (::fchmod(fd.get(), 0600) != 0) return fail(Error::last_os());
  TRY(write(fd.get()));
  // The content has to be on disk before the rename. The other way round, a crash could leave the
  // final name pointing at an empty or partial record after the old one is gone.
  if (::fsync(fd.get()) != 0) return fail(Error::last_os());
  fd.reset();
  if (::renameat(folder, temporary.c_str(), folder, final_name.c_str()) != 0) return fail(Error::last_os());
  // An error from here is still returned as a failed write, although the new record already stands
  // under its final name.
  return sync_folder(folder);
}

// A record's text around its output: everything before the output's
// string and everything after it, as session_record_json writes them.
struct RecordFrame {
  // Ends right after the output key's colon; the string's quotes belong to neither part, so each
  // writer adds them itself.
  std::string before;
  std::string after;
};

// The keys must come in the same order as in session_record_json(), with the output after the
// binding and only endedAt behind it. Without a binding and an end time, `before` ends in
// ,"binding":null,"output": and `after` is ,"endedAt":null} in full.
Result<RecordFrame> record_frame(const SessionRecord& record) {
  nlohmann::ordered_json head = nlohmann::ordered_json::object();
  head["version"] = record.version;
  head["spec"] = TRY(session_spec_json(record.description));
  head["info"] = TRY(session_info_json(record.info));
  head["binding"] = record.binding ? TRY(desktop_handoff::snapshot_json(*record.binding)) : nlohmann::ordered_json();
  RecordFrame frame;
  frame.before = TRY(protocol::compact_json(head));
  frame.before.pop_back();  // the closing brace: the output and the end follow
  frame.before += ",\"output\":";
  nlohmann::ordered_json ended_at = record.ended_at ? nlohmann::ordered_json(*record.ended_at) : nlohmann::ordered_json();
  frame.after = ",\"endedAt\":" + TRY(protocol::compact_json(ended_at)) + "}";
  return frame;
}

// Base64 of the pieces as one stream, written in slices, so that a full
// ring costs a slice of memory rather than a copy of itself.
class Base64Writer {
 public:
  // Room for one encoded slice: 49152 bytes become 65536 characters, so the buffer is reused from
  // flush to flush without growing.
  explicit Base64Writer(int fd) : fd_(fd) { out_.reserve(kSlice / 3 * 4 + 8); }

  Result<void> write(std::string_view piece) {
    // A full slice is flushed at once, so there is always room for at least one byte here and the
    // loop ends. Two pieces of 30000 bytes: the first only waits, the second gives 19152 bytes to
    // fill the slice of 49152, and its remaining 10848 wait for the next write or for finish().
    while (!piece.empty()) {
      std::size_t take = std::min(piece.size(), kSlice - pending_.size());
      pending_.append(piece.substr(0, take));
      piece.remove_prefix(take);
      if (pending_.size() == kSlice) TRY(flush());
    }
    return {};
  }
  // The rest, padded.
  Result<void> finish() { return flush(); }

 private:
  // A multiple of 3: only the last slice may need padding.
  static constexpr std::size_t kSlice = 48 * 1024;

  // Encodes whatever is pending. From write() that is a full slice, whose text has no padding and
  // joins the next one seamlessly. Only finish() may pass a shorter slice, so it has to come once,
  // after the last write; without it the pending bytes would be missing from the file.
  Result<void> flush() {
    out_.clear();
    util::base64_encode_append(out_, pending_);
    pending_.clear();
    return util::write_all(fd_, out_.data(), out_.size());
  }

  int fd_;
  std::string pending_;
  std::string out_;
};

// Rounds up to whole groups of three bytes: 4 bytes give (4 + 2) / 3 * 4 = 8 characters, and none
// give 0.
std::size_t base64_size(std::size_t bytes) { return (bytes + 2) / 3 * 4; }

// The id becomes part of a file name, so anything but a UUID, such as text with a slash, is
// refused before a path is built from it.
Result<void> check_record_id(const std::string& id) {
  auto parsed = util::Uuid::parse(id);
  if (!parsed) return fail(std::move(parsed).error().context("invalid session record id"));
  return {};
}

// The size is the one seen at opening. Since a save replaces the file by a rename, an open
// descriptor keeps reading the old record to its end.
struct BoundedRecordFile {
  util::UniqueFd fd;
  std::uint64_t size = 0;
};

Result<BoundedRecordFile> open_bounded_record(const fs::path& file) {
  // O_NONBLOCK: a FIFO planted under a record's name must not hang the
  // daemon's start in open().
  util::UniqueFd fd = TRY(util::open_fd(file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK));
  // Type and size are asked of the open descriptor, not of the path, so they describe the very
  // file that is read afterwards.
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return fail(Error::last_os());
  if (!S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_size) > RecordStore::kMaxRecordBytes) {
    return fail("session record is not a bounded regular file");
  }
  return BoundedRecordFile{std::move(fd), static_cast<std::uint64_t>(st.st_size)};
}

Result<std::string> read_bounded_record(const fs::path& file) {
  BoundedRecordFile opened = TRY(open_bounded_record(file));
  // One byte more than allowed is requested, so that a file that grew after the size check is
  // refused below rather than silently cut at the limit.
  std::string bytes = TRY(util::read_up_to(opened.fd.get(), RecordStore::kMaxRecordBytes + 1));
  if (bytes.size() > RecordStore::kMaxRecordBytes) return fail("session record exceeds its size limit");
  return bytes;
}

// Moves the descriptor's file position. The range must lie within the file: a short read counts as
// a change during reading, not as a shorter result.
Result<std::string> read_file_range(int fd, std::uint64_t offset, std::uint64_t size) {
  if (::lseek(fd, static_cast<off_t>(offset), SEEK_SET) < 0) return fail(Error::last_os());
  std::string bytes = TRY(util::read_up_to(fd, size));
  if (bytes.size() != size) return fail("session record changed while it was read");
  return bytes;
}

Result<void> check_identity(const SessionRecord& record, const fs::path& file) {
  if (record.version != 1) return fail("unsupported session record version");
  auto id = util::Uuid::parse(record.info.id);
  if (!id) return fail(std::move(id).error().context("invalid stored session id"));
  // The stem is compared with the UUID's normal spelling, so a record copied or renamed to another
  // session's name is refused and cannot appear as that session.
  if (!file.has_stem() || file.stem().string() != id->to_string()) {
    return fail("session record id does not match its filename");
  }
  // Target and directory are stored twice, in the spec and in the info. Both copies must agree,
  // and the directory must not depend on where the daemon was started.
  if (!(record.description.target == record.info.target) ||
      !desktop_handoff::same_components(record.description.cwd, record.info.cwd) || !record.description.cwd.is_absolute()) {
    return fail("stored session target or directory does not match its identity");
  }
  return {};
}

// Whole records and heads both pass through here, so a head is held to the same field and identity
// checks as a full record.
Result<SessionRecord> parse_record_text(std::string_view text, const fs::path& file) {
  nlohmann::json value = TRY(util::parse_strict(text));
  SessionRecord record = TRY(read_session_record(value));
  TRY(check_identity(record, file));
  return record;
}

Result<SessionRecord> read_record_file(const fs::path& file) {
  std::string bytes = TRY(read_bounded_record(file));
  return parse_record_text(bytes, file);
}

// --- a record without its output -----------------------------------------------------

// Records up to this size are read whole; in larger ones the output's text
// is found within this many bytes of the start.
constexpr std::uint64_t kRecordHeadBytes = 64 * 1024;
// What follows the output's text ("endedAt" and the closing brace) fits
// in this many bytes.
constexpr std::uint64_t kRecordTailBytes = 256;
// Has no spaces because the writers use compact JSON, and includes the opening quote, so the
// output starts right behind it. Quotes inside a JSON string are escaped, so this cannot match
// within a string value.
constexpr std::string_view kRecordOutputKey = ",\"output\":\"";

bool is_record_base64_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/' ||
         c == '=';
}

// Text that passes holds no quote and no backslash, so its characters in the file are the string's
// value as they stand and need no JSON decoding. An "=" is accepted at any position, not only at
// the end.
bool is_record_base64_text(std::string_view text) {
  return std::all_of(text.begin(), text.end(), is_record_base64_char);
}

// The text's last two characters, where base64 puts its padding.
std::string_view padding_end(std::string_view text) {
  // The minimum keeps a text shorter than two characters from wrapping the start position below
  // zero; an empty text gives an empty end.
  return text.substr(text.size() - std::min<std::size_t>(text.size(), 2));
}

// The bytes a base64 text of `size` characters ending in `end` decodes
// to; none when it is no whole number of groups.
std::optional<std::uint64_t> record_output_bytes(std::uint64_t size, std::string_view end) {
  if (size % 4 != 0) return std::nullopt;
  std::uint64_t padding = 0;
  for (auto at = end.rbegin(); at != end.rend() && *at == '=' && padding < 2; ++at) ++padding;
  // 8 characters ending in "==" stand for 8 / 4 * 3 - 2 = 4 bytes, and an empty text for 0.
  return size / 4 * 3 - padding;
}

RecordHead whole_record_head(SessionRecord record, const fs::path& file) {
  RecordHead head;
  std::string_view output = record.output;
  // `output` is a view into the record, so the count must be taken before the record is moved
  // below. The head gets no span, which tells read_output() that the text is already in the
  // record.
  head.output_bytes = record_output_bytes(output.size(), padding_end(output));
  head.record = std::move(record);
  head.file = file;
  return head;
}

// The record parsed with its output's text left out: the text before the
// output's string and the few bytes after it, read as one record whose
// output is empty. None when the file is not laid out as save() writes
// it (it is then read whole).
Result<std::optional<RecordHead>> read_record_skipping_output(const BoundedRecordFile& opened, const fs::path& file) {
  // Needs a file of at least this many bytes, or the read counts as failed; read_record_head()
  // calls this only for larger ones.
  std::string text = TRY(read_file_range(opened.fd.get(), 0, kRecordHeadBytes));
  std::size_t key = text.find(kRecordOutputKey);
  if (key == std::string::npos) return std::nullopt;
  std::uint64_t begin = key + kRecordOutputKey.size();
  // Never starts before the output itself, even when less than the tail's length follows it. In a
  // file of 100000 bytes whose output starts at 503, the tail starts at 99744.
  std::uint64_t tail_from = std::max(begin, opened.size - std::min(opened.size, kRecordTailBytes));
  std::string tail = TRY(read_file_range(opened.fd.get(), tail_from, opened.size - tail_from));
  // The tail normally starts inside the output, so its first quote is the one that closes the
  // string. Whatever stands before it must be base64 alone; a comma, colon or backslash there
  // shows another layout.
  std::size_t close = tail.find('"');
  std::string_view text_end = std::string_view(tail).substr(0, close);
  if (close == std::string::npos || !is_record_base64_text(text_end)) return std::nullopt;
  // Cuts the text just behind the opening quote and continues it from the closing one, which
  // leaves "output":"" followed by the end of the record.
  text.resize(begin);
  text.append(tail, close);
  auto record = parse_record_text(text, file);
  // Not reported here: the caller then reads the file whole, and that reading decides whether the
  // record is bad and with what error.
  if (!record) return std::nullopt;
  RecordHead head;
  head.record = std::move(*record);
  head.file = file;
  std::uint64_t end = tail_from + close;
  // With endedAt null the closing quote is 17 bytes from the end. In the file of 100000 bytes it
  // is at 239 in the tail, so `end` is 99983 and the span holds 99983 - 503 = 99480 characters.
  // The file's size is kept so that read_output() can notice a change.
  head.output_span = RecordHead::Span{begin, end - begin, opened.size};
  // Only the end of the output has been looked at; the characters before the tail are first
  // checked by read_output().
  head.output_bytes = record_output_bytes(end - begin, padding_end(text_end));
  return head;
}

// The inner block closes the descriptor before the file is opened again for a whole reading. Only
// an unexpected layout leads there from a large file; a failed read is returned as an error at
// once.
Result<RecordHead> read_record_head(const fs::path& file) {
  {
    BoundedRecordFile opened = TRY(open_bounded_record(file));
    if (opened.size > kRecordHeadBytes) {
      if (auto head = TRY(read_record_skipping_output(opened, file))) return std::move(*head);
    }
  }
  return whole_record_head(TRY(read_record_file(file)), file);
}

// --- listing ----------------------------------------------------------------------

bool is_interrupted_write(const fs::path& name) {
  // Matches just the names write_record() makes, a dot, a UUID and ".tmp", so that other temporary
  // files in the folder are left alone.
  if (name.extension() != ".tmp") return false;
  std::string stem = name.stem().string();
  return stem.size() > 1 && stem.front() == '.' && util::is_uuid(std::string_view(stem).substr(1));
}

// Entry names of a folder, in the order the folder lists them.
Result<std::vector<std::string>> list_folder(const fs::path& folder) {
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) return fail(Error::last_os().context("could not read daemon session records"));
  std::vector<std::string> names;
  while (true) {
    // readdir() answers null both at the end and on an error; only an errno cleared before each
    // call tells the two apart.
    errno = 0;
    struct dirent* entry = ::readdir(dir);
    if (entry == nullptr) break;
    std::string_view name(entry->d_name);
    if (name != "." && name != "..") names.emplace_back(name);
  }
  // Saved first because closedir() may change errno.
  int listing_error = errno;
  ::closedir(dir);
  if (listing_error != 0) return fail(Error::os(listing_error));
  return names;
}


// Must build the same name as RecordStore::set_aside(). The suffix goes behind ".json", so that
// the name no longer ends in the extension list() looks for.
fs::path set_aside_path(const fs::path& file) {
  fs::path moved = file;
  moved += RecordStore::kSetAsideSuffix;
  return moved;
}

// Renames a record that cannot be used so that later loads pass it by,
// keeping its content for whoever wants to look at it.
Error set_aside_file(const fs::path& file, Error problem) {
  // A file already set aside under this name is replaced. How the rename went appears only in the
  // printed line; the caller gets the problem without that note.
  fs::path moved = set_aside_path(file);
  std::string note = ::rename(file.c_str(), moved.c_str()) == 0
                         ? "; set aside as " + moved.string()
                         : "; it could not be set aside: " + Error::last_os().full_message();
  print_daemon_line(problem.full_message() + note);
  return problem;
}

// Reads each listed record with `read` and hands it to `take` until it
// answers false. A record that cannot be read, and each one past the
// limit, is set aside and reported.
template <class Item>
std::vector<Error> read_listed(const std::vector<fs::path>& files, Result<Item> (*read)(const fs::path&),
                               const std::function<bool(Item)>& take) {
  std::vector<Error> problems;
  // Counts only records that could be read, so broken files do not use up the limit.
  std::size_t taken = 0;
  for (const fs::path& file : files) {
    auto item = read(file);
    if (!item) {
      problems.push_back(set_aside_file(
          file, std::move(item).error().context("could not read daemon session record " + file.string())));
    } else if (taken >= RecordStore::kMaxRecords) {
      problems.push_back(set_aside_file(
          file, Error::msg("daemon session record count exceeds its limit")
                    .context("could not restore daemon session record " + file.string())));
    } else {
      ++taken;
      // When `take` answers false, the remaining files are neither read nor set aside and leave no
      // problem behind.
      if (!take(std::move(*item))) break;
    }
  }
  return problems;
}

}  // namespace

// --- JSON ---------------------------------------------------------------------------

Result<nlohmann::ordered_json> session_record_json(const SessionRecord& record) {
  // An ordered object keeps the keys as inserted. That order is part of the file layout, shared
  // with record_frame().
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["version"] = record.version;
  out["spec"] = TRY(session_spec_json(record.description));
  out["info"] = TRY(session_info_json(record.info));
  out["binding"] = record.binding ? TRY(desktop_handoff::snapshot_json(*record.binding)) : nlohmann::ordered_json();
  out["output"] = record.output;
  out["endedAt"] = record.ended_at ? nlohmann::ordered_json(*record.ended_at) : nlohmann::ordered_json();
  return out;
}

// The output stays base64 text, and the version is read but not judged; check_identity() refuses
// other versions afterwards.
Result<SessionRecord> read_session_record(const nlohmann::json& value) {
  auto reader = TRY(util::ObjectReader::open(value, "struct SessionRecord"));
  SessionRecord record;
  record.version = TRY(reader.required<std::uint32_t>("version"));
  record.description = TRY(reader.required("spec", read_session_spec));
  record.info = TRY(reader.required("info", read_session_info));
  record.binding = TRY(reader.optional("binding", desktop_handoff::read_binding_snapshot));
  record.output = TRY(reader.required<std::string>("output"));
  record.ended_at = TRY(reader.optional<std::uint64_t>("endedAt"));
  TRY(reader.finish_deny_unknown());
  return record;
}

// --- store ------------------------------------------------------------------------------

Result<RecordStore> RecordStore::open(const DaemonPaths& paths) {
  fs::path folder = paths.dir / "sessions";
  std::error_code ec;
  // Does not follow links, so a link is refused here even when it points to a directory. A missing
  // folder passes and is created below.
  fs::file_status status = fs::symlink_status(folder, ec);
  if (!ec && fs::exists(status) && !fs::is_directory(status)) {
    return fail("daemon session records directory is not a regular directory");
  }
  fs::create_directories(folder, ec);
  if (ec) return fail(Error::os(ec.value()).context("could not create daemon session records directory"));
  // A link swapped in since the look above is not followed.
  auto opened = util::open_fd(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
  if (!opened) return fail("daemon session records directory is not a regular directory");
  // Applies to a folder that already existed as well, so one with wider permissions is narrowed at
  // each opening.
  if (::fchmod(opened->get(), 0700) != 0) return fail(Error::last_os());
  return RecordStore(std::move(folder), std::make_shared<const util::UniqueFd>(std::move(*opened)));
}

// Reads no record, but deletes the leftovers of interrupted writes. It must not overlap a save in
// the same folder: it would remove that save's temporary file, and the rename would then fail.
Result<RecordListing> RecordStore::list() const {
  std::vector<std::string> names = TRY(list_folder(records_dir_));
  RecordListing listing;
  for (const auto& name : names) {
    fs::path file = records_dir_ / name;
    if (fs::path(name).extension() == ".json") {
      listing.files.push_back(std::move(file));
    } else if (is_interrupted_write(name)) {
      // A leftover that is already gone is no problem, and one that cannot be removed is reported
      // without stopping the listing.
      if (::unlink(file.c_str()) != 0 && errno != ENOENT) {
        Error problem = Error::last_os().context("could not clean an interrupted session record write");
        print_daemon_line(problem.full_message());
        listing.problems.push_back(std::move(problem));
      }
    }
  }
  return listing;
}

std::vector<Error> RecordStore::read_each(const std::vector<fs::path>& files,
                                          const std::function<bool(SessionRecord)>& take) const {
  return read_listed<SessionRecord>(files, read_record_file, take);
}

std::vector<Error> RecordStore::read_each_head(const std::vector<fs::path>& files,
                                               const std::function<bool(RecordHead)>& take) const {
  return read_listed<RecordHead>(files, read_record_head, take);
}

// Returns the output as base64 text, from the record itself for a head that was read whole.
Result<std::string> RecordStore::read_output(const RecordHead& head) const {
  if (!head.output_span) return head.record.output;
  const RecordHead::Span& span = *head.output_span;
  BoundedRecordFile opened = TRY(open_bounded_record(head.file));
  // In a file of another size the output may lie elsewhere, so the remembered span no longer
  // applies.
  if (opened.size == span.file_size) {
    std::string text = TRY(read_file_range(opened.fd.get(), span.offset, span.size));
    if (is_record_base64_text(text)) return text;
  }
  // Changed since its head was read, or not plain base64: read it whole.
  return TRY(read_record_file(head.file)).output;
}

Result<LoadedRecords> RecordStore::load() const {
  RecordListing listing = TRY(list());
  LoadedRecords loaded;
  // Problems from the listing come first, followed by those of single records; neither makes the
  // load fail.
  loaded.problems = std::move(listing.problems);
  for (Error& problem :
       read_each(listing.files, [&](SessionRecord record) {
         loaded.records.push_back(std::move(record));
         return true;
       })) {
    loaded.problems.push_back(std::move(problem));
  }
  return loaded;
}

// Expects record.output to be base64 already and writes it as it is, while save_with_output()
// encodes raw bytes.
Result<void> RecordStore::save(const SessionRecord& record) const {
  TRY(check_record_id(record.info.id));
  RecordFrame frame = TRY(record_frame(record));
  std::string output = TRY(protocol::compact_json(nlohmann::ordered_json(record.output)));
  return write_record(record.info.id, frame.before.size() + output.size() + frame.after.size(), [&](int fd) {
    std::string text = frame.before + output + frame.after;
    return util::write_all(fd, text.data(), text.size());
  });
}

// Ignores record.output. The pieces are raw bytes in order, and their views must stay valid until
// this returns, since they are read only while the file is being written.
Result<void> RecordStore::save_with_output(const SessionRecord& record,
                                           const std::vector<std::string_view>& output) const {
  TRY(check_record_id(record.info.id));
  RecordFrame frame = TRY(record_frame(record));
  std::size_t bytes = 0;
  for (std::string_view piece : output) bytes += piece.size();
  // The pieces are summed before rounding because they are encoded as one stream: two pieces of 1
  // byte take 4 characters, not 8. The 2 is for the quotes around the output.
  std::size_t size = frame.before.size() + base64_size(bytes) + 2 + frame.after.size();
  return write_record(record.info.id, size, [&](int fd) -> Result<void> {
    std::string before = frame.before + "\"";
    TRY(util::write_all(fd, before.data(), before.size()));
    Base64Writer encoded(fd);
    for (std::string_view piece : output) TRY(encoded.write(piece));
    TRY(encoded.finish());
    std::string after = "\"" + frame.after;
    return util::write_all(fd, after.data(), after.size());
  });
}

Result<void> RecordStore::write_record(const std::string& id, std::size_t size,
                                       const std::function<Result<void>(int fd)>& write) const {
  // Checked before any file is created, so an oversized record leaves the stored one untouched.
  // The size is the caller's figure and has to match what `write` puts out.
  if (size > kMaxRecordBytes) return fail("session record exceeds its size limit");
  // Built piece by piece: GCC 12 misreads "." + uuid + ".tmp" (-Wrestrict).
  std::string temporary = ".";
  // A fresh UUID for each write keeps two saves of one session from sharing a temporary file.
  // is_interrupted_write() recognizes this form, so the two must change together.
  temporary += util::new_uuid_v4();
  temporary += ".tmp";
  auto written = write_record_file(folder(), temporary, id + ".json", write);
  // The error is already held in `written`, so the result of the unlink does not matter; a file it
  // leaves behind is cleaned up by a later list().
  if (!written) {
    ::unlinkat(folder(), temporary.c_str(), 0);
    return fail(std::move(written).error().context("could not persist daemon session record"));
  }
  return {};
}

Result<void> RecordStore::remove(std::string_view id) const {
  TRY(util::Uuid::parse(id));
  const std::string name = std::string(id) + ".json";
  // A record that does not exist counts as removed, so removing twice succeeds.
  if (::unlinkat(folder(), name.c_str(), 0) != 0 && errno != ENOENT) return fail(Error::last_os());
  return sync_folder(folder());
}

Result<fs::path> RecordStore::set_aside(std::string_view id) const {
  TRY(util::Uuid::parse(id));
  const std::string name = std::string(id) + ".json";
  const std::string moved = name + std::string(kSetAsideSuffix);
  // Unlike remove(), this fails when there is no such record. A file set aside earlier for the
  // same id is replaced.
  if (::renameat(folder(), name.c_str(), folder(), moved.c_str()) != 0) return fail(Error::last_os());
  TRY(sync_folder(folder()));
  return records_dir_ / moved;
}

}  // namespace corvandel::daemon
