// Session records on disk: private atomic writes, strict reads, and one bad
// record never keeping the others from loading.
#include "core/terminal/daemon/frame_text.h"
#include "core/terminal/daemon/store.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <nlohmann/json.hpp>

#include "core/base/util/base64.h"
#include "core/base/util/uuid.h"
#include "core/terminal/daemon/frames.h"
#include "tests/support/test_support.h"

namespace corvandel::daemon {
namespace {

namespace fs = std::filesystem;
using corvandel::testing::mode_of;
using corvandel::testing::TempDir;

// Builds a record that loads back without complaint. Spec and info repeat the target and the
// folder because loading refuses a record whose two halves disagree; a test that wants a bad
// record changes one thing from here. Each call gets a new id unless one is given, so several
// records can lie side by side.
SessionRecord shell_record(std::string id = util::new_uuid_v4()) {
  SessionRecord record;
  record.description.target = terminal::TerminalTarget::shell();
  record.description.cwd = "/tmp/project";
  record.description.cols = 80;
  record.description.rows = 24;
  record.info.id = std::move(id);
  record.info.target = record.description.target;
  record.info.cwd = record.description.cwd;
  record.info.created_at = 1700000000;
  record.info.state.value = SessionState::Exited{0};
  record.info.first_seq = 0;
  record.info.next_seq = 3;
  // Base64 for "abc", three bytes, in step with first_seq 0 and next_seq 3 above.
  record.output = "YWJj";
  record.ended_at = 1700000100;
  return record;
}

// The exact text save() puts on disk, which lets tests compare files with records and compute
// sizes. Both results are dereferenced unchecked, so the record must be one that can be written.
std::string record_text(const SessionRecord& record) {
  return *protocol::compact_json(*session_record_json(record));
}

// Sorted because directory_iterator gives entries in no particular order; the tests compare the
// whole list to catch unexpected files.
std::vector<std::string> file_names(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// The order of the members matters: each is initialised from the one before, and the store is
// opened while the fixture is being built. Destruction runs backwards, so the temporary folder
// goes last. Each test gets its own fixture and with it an empty records folder.
struct RecordStoreTest : ::testing::Test {
  TempDir home;
  DaemonPaths paths = DaemonPaths::in_dir(home / "daemon");
  RecordStore store = *RecordStore::open(paths);
  fs::path dir() const { return store.records_dir(); }
};

TEST(RecordStoreOpen, CreatesAMissingFolderPrivately) {
  TempDir home;
  // Neither "daemon" nor "sessions" exists yet, so open() has to create the parent as well.
  auto store = RecordStore::open(DaemonPaths::in_dir(home / "daemon"));
  ASSERT_TRUE(store) << store.error().full_message();
  EXPECT_EQ(store->records_dir(), home / "daemon" / "sessions");
  EXPECT_TRUE(fs::is_directory(store->records_dir()));
  EXPECT_EQ(mode_of(store->records_dir()), 0700u);
  auto loaded = store->load();
  ASSERT_TRUE(loaded);
  EXPECT_TRUE(loaded->records.empty());
  EXPECT_TRUE(loaded->problems.empty());
}

TEST(RecordStoreOpen, RefusesAFileOrALinkInPlaceOfTheFolder) {
  TempDir home;
  corvandel::testing::write_file(home / "file" / "daemon" / "sessions", "x");
  fs::create_directories(home / "link" / "daemon");
  fs::create_directories(home / "elsewhere");
  // The link leads to a real, empty folder that would work as a store, so the refusal can only be
  // about the link.
  fs::create_directory_symlink(home / "elsewhere", home / "link" / "daemon" / "sessions");
  for (const char* which : {"file", "link"}) {
    auto store = RecordStore::open(DaemonPaths::in_dir(home / which / "daemon"));
    ASSERT_FALSE(store) << which;
    EXPECT_EQ(store.error().full_message(), "daemon session records directory is not a regular directory");
  }
}

TEST_F(RecordStoreTest, SavedRecordIsPrivateCompactInKeyOrderAndLoadsBack) {
  SessionRecord record = shell_record();
  // Without an end time the key must still be written, as a null, just like the absent binding.
  record.ended_at.reset();
  ASSERT_TRUE(store.save(record));

  fs::path file = dir() / (record.info.id + ".json");
  EXPECT_EQ(mode_of(file), 0600u);
  EXPECT_EQ(file_names(dir()), std::vector<std::string>{record.info.id + ".json"});  // no temporary left
  std::string text = corvandel::testing::read_file(file);
  // None of this record's values holds a space or a line break, so finding one would mean the JSON
  // was laid out with white space.
  EXPECT_EQ(text.find_first_of(" \n"), std::string::npos);
  // ordered_json keeps keys in the order of the text. Plain nlohmann::json sorts them and would
  // hide the order being tested.
  auto value = nlohmann::ordered_json::parse(text);
  std::vector<std::string> keys;
  for (const auto& item : value.items()) keys.push_back(item.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"version", "spec", "info", "binding", "output", "endedAt"}));
  EXPECT_TRUE(value["binding"].is_null());
  EXPECT_TRUE(value["endedAt"].is_null());

  auto loaded = store.load();
  ASSERT_TRUE(loaded);
  ASSERT_EQ(loaded->records.size(), 1u);
  EXPECT_EQ(record_text(loaded->records[0]), text);
}

TEST_F(RecordStoreTest, SaveReplacesTheOlderRecord) {
  SessionRecord record = shell_record();
  ASSERT_TRUE(store.save(record));
  // Base64 for "xyz", again three bytes, so the sequence numbers still fit and only the content
  // tells the two saves apart.
  record.output = "eHl6";
  ASSERT_TRUE(store.save(record));
  auto loaded = store.load();
  ASSERT_EQ(loaded->records.size(), 1u);
  EXPECT_EQ(loaded->records[0].output, "eHl6");
}

TEST_F(RecordStoreTest, RecordOfExactlyTheSizeLimitIsWrittenAndReadOneByteMoreIsRefused) {
  SessionRecord record = shell_record();
  record.output.clear();
  // Measures the record with an empty output first. The letter 'A' needs no escape in JSON, so
  // each one adds exactly one byte and the assigned length lands on the limit. The store does not
  // compare the output with next_seq, which stays 3 here.
  std::size_t base = record_text(record).size();
  record.output.assign(RecordStore::kMaxRecordBytes - base, 'A');
  ASSERT_EQ(record_text(record).size(), RecordStore::kMaxRecordBytes);
  ASSERT_TRUE(store.save(record));
  auto loaded = store.load();
  ASSERT_EQ(loaded->records.size(), 1u);
  EXPECT_EQ(loaded->records[0].output.size(), RecordStore::kMaxRecordBytes - base);

  record.output.push_back('A');
  auto refused = store.save(record);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().full_message(), "session record exceeds its size limit");

  // One byte over the limit on disk: the size test comes before the read.
  corvandel::testing::write_file(dir() / (record.info.id + ".json"), record_text(record), 0600);
  // The file was written past save(), which would have refused it, so this is load()'s own test of
  // the size. The message is the one for files that are not regular, as a single check covers
  // both.
  loaded = store.load();
  ASSERT_EQ(loaded->problems.size(), 1u);
  EXPECT_EQ(loaded->problems[0].full_message(), "could not read daemon session record " +
                                                    (dir() / (record.info.id + ".json")).string() +
                                                    ": session record is not a bounded regular file");
}

// The ring's blocks go into the record as they are encoded: the file is
// the one save() writes for the same bytes, wherever the pieces break.
TEST_F(RecordStoreTest, OutputInPiecesIsWrittenAsTheWholeOutput) {
  std::string bytes;
  // Because 7 is odd, the pattern runs through all 256 byte values before it repeats. A piece that
  // was lost, doubled or moved would show in the encoded text.
  for (std::size_t i = 0; i < 200'000; ++i) bytes.push_back(static_cast<char>(i * 7 % 256));
  struct Case {
    std::string name;
    // The cuts count from the start of the output, so {1, 3, 4, 6, 7} means pieces of 1, 2, 1, 2
    // and 1 bytes. Base64 takes three bytes at a time, so such pieces leave bytes over that must
    // be joined with the next one. 49,151 and 49,153 lie on either side of 49,152, a multiple of
    // three.
    std::vector<std::size_t> cuts;  // where the pieces end
    std::size_t size;
  } cases[] = {
      {"no output", {}, 0},
      {"one byte", {1}, 1},
      {"pieces of 1 and 2 bytes", {1, 3, 4, 6, 7}, 7},
      {"one piece over several slices", {200'000}, 200'000},
      {"pieces across the slices", {49'151, 49'153, 98'305, 150'000, 199'999, 200'000}, 200'000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string whole = bytes.substr(0, c.size);
    // The pieces are views into "whole" and own nothing, so that string has to stay alive and
    // unchanged until the save is done.
    std::vector<std::string_view> pieces;
    std::size_t from = 0;
    for (std::size_t cut : c.cuts) {
      // For the cuts 1, 3 and 4 this takes one byte from 0, two from 1 and one from 3.
      pieces.push_back(std::string_view(whole).substr(from, cut - from));
      from = cut;
    }
    SessionRecord record = shell_record();
    record.info.next_seq = whole.size();
    record.output = util::base64_encode(whole);
    ASSERT_TRUE(store.save(record));
    // Read before the second save, which writes to the same file because the id is the same.
    std::string expected = corvandel::testing::read_file(dir() / (record.info.id + ".json"));
    // Puts text in the record that must not appear in the file: save_with_output takes the output
    // from the pieces and not from this member.
    record.output = "ignored";
    ASSERT_TRUE(store.save_with_output(record, pieces));
    EXPECT_EQ(corvandel::testing::read_file(dir() / (record.info.id + ".json")), expected);
  }

  SessionRecord over = shell_record();
  // Three bytes become four characters, so this output alone encodes to about the whole limit and
  // the other keys push the record over it. The size has to be judged by the encoded length, since
  // the raw bytes are only three quarters of it.
  std::string big(RecordStore::kMaxRecordBytes / 4 * 3, 'x');
  auto refused = store.save_with_output(over, {big});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().full_message(), "session record exceeds its size limit");
}

TEST_F(RecordStoreTest, SaveRefusesAnIdThatIsNoUuidAndWritesNothing) {
  // The id becomes the file name, so the check has to come before a path is built; the second
  // sample would lead out of the records folder.
  for (const char* id : {"not-a-uuid", "../../escape", ""}) {
    auto saved = store.save(shell_record(id));
    ASSERT_FALSE(saved) << id;
    EXPECT_EQ(saved.error().message(), "invalid session record id");
  }
  EXPECT_TRUE(file_names(dir()).empty());
}

TEST_F(RecordStoreTest, FailedSaveLeavesNoTemporaryFileBehind) {
  SessionRecord record = shell_record();
  // A folder under the record's name makes the rename fail.
  corvandel::testing::write_file(dir() / (record.info.id + ".json") / "inside", "x");
  // save() writes a temporary file and renames it over the final name. A file cannot be renamed
  // over a folder, so the failure comes at the very last step, when the temporary is complete.
  auto saved = store.save(record);
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().message(), "could not persist daemon session record");
  ASSERT_NE(saved.error().io_error(), nullptr);
  // Only the blocking folder may be left; a second name would be the temporary file.
  EXPECT_EQ(file_names(dir()), std::vector<std::string>{record.info.id + ".json"});
}

TEST_F(RecordStoreTest, BadRecordsAreSetAsideAndTheOthersStillLoad) {
  struct Case {
    std::string name;
    // Writes the bad file for the id; returns the file.
    std::function<fs::path(const std::string& id)> plant;
    // Searched for inside the message and not compared as a whole, because text may stand around
    // the cause.
    std::string expected;  // the cause after the path
  };
  auto json_file = [&](const std::string& id) { return dir() / (id + ".json"); };
  // Takes the file's id and the record separately, so that a case can store a valid record under
  // the wrong name.
  auto write_record = [&](const std::string& id, const SessionRecord& record) {
    corvandel::testing::write_file(json_file(id), record_text(record), 0600);
    return json_file(id);
  };
  // Starts from a valid record and applies one edit to its JSON, which can produce text that no
  // SessionRecord could be written as, such as an extra or a missing key.
  auto edited = [&](const std::string& id, const std::function<void(nlohmann::ordered_json&)>& edit) {
    auto value = *session_record_json(shell_record(id));
    edit(value);
    corvandel::testing::write_file(json_file(id), value.dump(), 0600);
    return json_file(id);
  };
  std::vector<Case> cases = {
      {"symlink",
       [&](const std::string& id) {
         // The target is a valid record, so only the link can be at fault. Its name lacks the
         // ".json" ending, which keeps load() from taking it for another record; exactly one
         // problem is expected below.
         corvandel::testing::write_file(dir() / "target", record_text(shell_record(id)), 0600);
         fs::create_symlink(dir() / "target", json_file(id));
         return json_file(id);
       },
       "Too many levels of symbolic links"},
      {"fifo",
       [&](const std::string& id) {
         ::mkfifo(json_file(id).c_str(), 0600);
         // Opening a FIFO for reading normally waits until someone opens it for writing, and
         // nobody does here. The load must find out what kind of file it is without hanging.
         return json_file(id);
       },
       "session record is not a bounded regular file"},
      {"version 2", [&](const std::string& id) { return edited(id, [](auto& v) { v["version"] = 2; }); },
       "unsupported session record version"},
      {"upper-case file name",
       [&](const std::string& id) {
         std::string upper = id;
         std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
         // The record inside keeps its lower-case id, so names are compared letter by letter and
         // not as equal UUIDs.
         return write_record(upper, shell_record(id));
       },
       "session record id does not match its filename"},
      {"id differs from file name",
       [&](const std::string& id) { return write_record(id, shell_record(util::new_uuid_v4())); },
       "session record id does not match its filename"},
      {"id is no uuid",
       [&](const std::string& id) { return edited(id, [](auto& v) { v["info"]["id"] = "session-1"; }); },
       "invalid stored session id"},
      {"relative cwd",
       [&](const std::string& id) {
         // Both folders are changed alike, so they agree with each other and the relative path is
         // the only thing left to refuse.
         return edited(id, [](auto& v) {
           v["spec"]["cwd"] = "project";
           v["info"]["cwd"] = "project";
         });
       },
       "stored session target or directory does not match its identity"},
      {"cwd differs",
       [&](const std::string& id) { return edited(id, [](auto& v) { v["info"]["cwd"] = "/tmp/other"; }); },
       "stored session target or directory does not match its identity"},
      {"target differs",
       [&](const std::string& id) {
         return edited(id, [](auto& v) { v["info"]["target"] = {{"kind", "agent"}, {"agent", "codex"}}; });
       },
       "stored session target or directory does not match its identity"},
      {"extra key", [&](const std::string& id) { return edited(id, [](auto& v) { v["extra"] = 1; }); },
       "unknown field `extra`"},
      {"missing output", [&](const std::string& id) { return edited(id, [](auto& v) { v.erase("output"); }); },
       "missing field `output`"},
      {"trailing text",
       [&](const std::string& id) {
         // The record ahead of the extra text is complete. A reader that stopped after the first
         // value would accept the file, so it has to go on to the end.
         corvandel::testing::write_file(json_file(id), record_text(shell_record(id)) + " x", 0600);
         return json_file(id);
       },
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears out what the previous case left, including its set-aside file. file_names() returns a
    // finished list, so removing entries does not disturb the iteration.
    for (const auto& name : file_names(dir())) fs::remove_all(dir() / name);
    SessionRecord good = shell_record();
    // A good record lies beside the bad one in each case, to show that one failure does not stop
    // the others from loading.
    ASSERT_TRUE(store.save(good));
    fs::path bad = c.plant(util::new_uuid_v4());

    auto loaded = store.load();
    ASSERT_TRUE(loaded) << loaded.error().full_message();
    ASSERT_EQ(loaded->records.size(), 1u);
    EXPECT_EQ(loaded->records[0].info.id, good.info.id);
    ASSERT_EQ(loaded->problems.size(), 1u);
    std::string message = loaded->problems[0].full_message();
    EXPECT_TRUE(message.starts_with("could not read daemon session record " + bad.string() + ": ")) << message;
    EXPECT_NE(message.find(c.expected), std::string::npos) << message;

    // Set aside, not deleted: the next load passes it by.
    EXPECT_FALSE(fs::exists(fs::symlink_status(bad)));
    // symlink_status looks at the entry itself. Plain exists() would follow the link of the first
    // case and answer for its target instead.
    EXPECT_TRUE(fs::exists(fs::symlink_status(bad.string() + ".set-aside")));
    // The second load must be quiet: the bad file is reported once and not at each start.
    auto again = store.load();
    EXPECT_EQ(again->records.size(), 1u);
    EXPECT_TRUE(again->problems.empty());
  }
}

TEST_F(RecordStoreTest, RecordWithoutBindingAndEndedAtLoadsWithBothAbsent) {
  std::string id = util::new_uuid_v4();
  auto value = *session_record_json(shell_record(id));
  value.erase("binding");
  value.erase("endedAt");
  // The line break and spaces at the end are allowed, unlike the trailing "x" among the bad
  // records: only white space may follow the object.
  corvandel::testing::write_file(dir() / (id + ".json"), value.dump() + "\n  ", 0600);
  auto loaded = store.load();
  ASSERT_EQ(loaded->records.size(), 1u) << (loaded->problems.empty() ? "" : loaded->problems[0].full_message());
  EXPECT_FALSE(loaded->records[0].binding);
  EXPECT_FALSE(loaded->records[0].ended_at);
}

TEST_F(RecordStoreTest, SixtyFourRecordsLoadAndFurtherOnesAreSetAside) {
  // One more than the store loads. Which of the 65 is left over is not tested, as the ids are
  // random.
  for (int i = 0; i < 65; ++i) ASSERT_TRUE(store.save(shell_record()));
  auto loaded = store.load();
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->records.size(), 64u);
  ASSERT_EQ(loaded->problems.size(), 1u);
  EXPECT_NE(loaded->problems[0].full_message().find("daemon session record count exceeds its limit"),
            std::string::npos);

  // The surplus record was renamed by the first load, so this one finds exactly 64 and has nothing
  // to report.
  auto again = store.load();
  EXPECT_EQ(again->records.size(), 64u);
  EXPECT_TRUE(again->problems.empty());
}

// Large records are read without their output, which read_output() brings
// later; a record laid out otherwise, or whose output text holds escapes,
// still reads as a whole one would.
TEST_F(RecordStoreTest, HeadsOfLargeRecordsLeaveTheirOutputForLater) {
  std::string bytes(300 * 1024, 'x');
  // Every seventh byte is varied so that the encoded text is not one repeated group; the escape
  // case further down also needs a slash in it.
  for (std::size_t i = 0; i < bytes.size(); i += 7) bytes[i] = static_cast<char>(i % 251);
  // Leaves 307,199 bytes, two more than a multiple of three. The encoded text is 409,600
  // characters long and ends in one "=", so a size worked out from the text must subtract one for
  // the padding.
  bytes.resize(bytes.size() - 1);  // a padded last group
  const std::string output = util::base64_encode(bytes);

  // All four records share the same output and differ in id and layout, so any difference in how
  // they are read comes from the layout.
  auto large = [&](std::string id) {
    SessionRecord record = shell_record(std::move(id));
    record.info.next_seq = bytes.size();
    record.output = output;
    return record;
  };
  SessionRecord as_saved = large(util::new_uuid_v4());
  ASSERT_TRUE(store.save(as_saved));
  // Keys sorted: the output's string is followed by others, which the
  // short read after it still holds.
  SessionRecord sorted = large(util::new_uuid_v4());
  // Plain nlohmann::json sorts its keys, which gives binding, endedAt, info, output, spec,
  // version: two keys follow the output here, not just endedAt as in a saved record.
  corvandel::testing::write_file(dir() / (sorted.info.id + ".json"), nlohmann::json(*session_record_json(sorted)).dump(), 0600);
  // The output first: nothing before it to read apart.
  SessionRecord output_first = large(util::new_uuid_v4());
  nlohmann::ordered_json reordered = {{"output", output}};
  nlohmann::ordered_json saved_keys = *session_record_json(output_first);
  // "output" comes round again in this loop. Assigning to a key that exists keeps its place in
  // ordered_json, so it stays first.
  for (const auto& [key, value] : saved_keys.items()) reordered[key] = value;
  corvandel::testing::write_file(dir() / (output_first.info.id + ".json"), reordered.dump(), 0600);
  // An escaped slash is the same text to a JSON reader.
  SessionRecord escaped = large(util::new_uuid_v4());
  std::string text = record_text(escaped);
  // The search starts at the output key because the folder paths earlier in the text contain
  // slashes too.
  std::size_t slash = text.find('/', text.find("\"output\":"));
  ASSERT_NE(slash, std::string::npos);
  text.insert(slash, "\\");
  corvandel::testing::write_file(dir() / (escaped.info.id + ".json"), text, 0600);

  struct Case {
    const char* name;
    // Points at the local records above, which outlive the table.
    const SessionRecord* record;
    // Whether the head is expected to come without its output, leaving only the place where it
    // lies in the file.
    bool skipped;
    // An escape makes the text's length no measure of the bytes.
    bool size_known;
  };
  const std::vector<Case> cases = {{"as saved", &as_saved, true, true},
                                   {"keys sorted", &sorted, true, true},
                                   {"output first", &output_first, false, true},
                                   {"escaped output", &escaped, true, false}};
  std::map<std::string, RecordHead> heads;
  auto listing = store.list();
  ASSERT_TRUE(listing);
  EXPECT_TRUE(store.read_each_head(listing->files, [&](RecordHead head) {
    // The id is copied out before the head is moved into the map, since the key could not be read
    // reliably from a moved-from record. Collecting by id also makes the order of the files
    // irrelevant.
    std::string id = head.record.info.id;
    heads.emplace(id, std::move(head));
    return true;
  }).empty());
  for (const Case& c : cases) {
    ASSERT_EQ(heads.count(c.record->info.id), 1u) << c.name;
    const RecordHead& head = heads.at(c.record->info.id);
    // The span and the text exclude each other: either the head remembers where the output lies
    // and holds none, or it holds the output and has no span.
    EXPECT_EQ(head.output_span.has_value(), c.skipped) << c.name;
    EXPECT_EQ(head.record.output.empty(), c.skipped) << c.name;
    // For plain text the byte count follows from the length: 409,600 / 4 * 3 - 1 = 307,199. An
    // escape makes the text longer than the base64 it stands for, so the size is left unknown
    // instead of being given wrongly.
    EXPECT_EQ(head.output_bytes, c.size_known ? std::optional<std::uint64_t>(bytes.size()) : std::nullopt) << c.name;
    // Blanks the output on both sides, so the comparison covers the other members of the head,
    // including those that come after the output in the file.
    SessionRecord without_output = *c.record;
    without_output.output.clear();
    SessionRecord read = head.record;
    read.output.clear();
    EXPECT_EQ(record_text(read), record_text(without_output)) << c.name;
    // Works for each of the four heads, also for the one that already carries its output, so a
    // caller need not tell them apart.
    auto text_read = store.read_output(head);
    ASSERT_TRUE(text_read) << c.name << ": " << text_read.error().full_message();
    // Compared inside EXPECT_TRUE so that a failure does not print two texts of 400 kilobytes.
    EXPECT_TRUE(*text_read == output) << c.name;
  }
}

TEST_F(RecordStoreTest, LoadDeletesLeftoversOfInterruptedWritesOnly) {
  SessionRecord record = shell_record();
  ASSERT_TRUE(store.save(record));
  // The name of an interrupted write is a dot, a UUID and ".tmp". The names planted below each
  // miss part of that form, so they are not the store's own and must stay.
  std::string leftover = "." + util::new_uuid_v4() + ".tmp";
  corvandel::testing::write_file(dir() / leftover, "{\"version\":1,\"sp", 0600);  // a write cut short
  for (const char* kept : {"notes.tmp", ".x.tmp", "readme.txt", ".tmp"}) corvandel::testing::write_file(dir() / kept, "x");

  auto loaded = store.load();
  ASSERT_TRUE(loaded);
  ASSERT_EQ(loaded->records.size(), 1u);
  EXPECT_EQ(loaded->records[0].output, record.output);  // the old record is intact
  EXPECT_TRUE(loaded->problems.empty());
  // The list relies on the sort order: a dot comes before digits and letters, and a record id
  // starts with a digit or one of a to f, so it always falls before "notes.tmp".
  EXPECT_EQ(file_names(dir()),
            (std::vector<std::string>{".tmp", ".x.tmp", record.info.id + ".json", "notes.tmp", "readme.txt"}));
}

TEST_F(RecordStoreTest, RemoveDeletesTheRecordAndRefusesTextThatIsNoUuid) {
  SessionRecord record = shell_record();
  ASSERT_TRUE(store.save(record));
  ASSERT_TRUE(store.remove(record.info.id));
  EXPECT_FALSE(fs::exists(dir() / (record.info.id + ".json")));
  // Removing twice succeeds, so a caller need not check first whether the record was ever saved.
  EXPECT_TRUE(store.remove(record.info.id)) << "a missing record is no error";

  // Lies exactly where "../victim" plus ".json" would lead from the records folder, so a remove()
  // that did not check the id would delete it.
  corvandel::testing::write_file(home / "daemon" / "victim.json", "x");
  EXPECT_FALSE(store.remove("../victim"));
  EXPECT_TRUE(fs::exists(home / "daemon" / "victim.json"));
}

TEST_F(RecordStoreTest, SetAsideMovesARecordOutOfTheWayOfLaterLoads) {
  SessionRecord record = shell_record();
  ASSERT_TRUE(store.save(record));
  auto moved = store.set_aside(record.info.id);
  ASSERT_TRUE(moved) << moved.error().full_message();
  // The answer is the new path. The name no longer ends in ".json", which is how later loads pass
  // it by while the content stays on disk.
  EXPECT_EQ(*moved, dir() / (record.info.id + ".json.set-aside"));
  EXPECT_TRUE(store.load()->records.empty());
}

}  // namespace
}  // namespace corvandel::daemon
