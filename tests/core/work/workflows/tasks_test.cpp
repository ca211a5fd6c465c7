/*
 * Exercises saved tasks from input to storage and back: the rules a configuration must meet, how
 * edits add revisions, how reads are limited to a project, and how configurations and revisions
 * turn into JSON. The TaskStore fixture gives each of its tests a new store, and its create and
 * edit helpers wrap the one save call with or without a base revision. Where a refusal must leave
 * no trace, the tests look at the database through the store's connection. The JSON tests need no
 * store and compare text, parsed values and error messages directly.
 */
#include <thread>

#include <nlohmann/json.hpp>

#include "core/base/util/json.h"
#include "core/work/workflows/workflows_internal.h"
#include "tests/core/work/workflows/fixture.h"

namespace corvandel::workflows::test {
namespace {

using corvandel::testing::TempDir;
using nlohmann::json;

// These texts are compared in full with what save returns, so a change of wording there has to be
// repeated here. The limits count bytes and not characters.
constexpr const char* kNameRule = "Use a task name of 1–160 bytes without control characters";
constexpr const char* kInstructionRule = "Task instructions must contain 1–32768 bytes without NUL characters";
constexpr const char* kFileRule = "File references must be project-relative paths without .. or control characters";
constexpr const char* kSkillRule = "Invalid skill reference; select it again from the catalog";
constexpr const char* kStale =
    "Task changed in another window. Your draft is kept; reload the latest revision or save a new task";

// Gives id and path the same absolute path ending in SKILL.md, which makes the default a valid
// reference. The cases below break one part of it at a time, such as the id, the path or the
// length of the name.
catalog::SkillReference skill(std::string name = "lint") {
  std::string path = "/home/u/.claude/skills/" + name + "/SKILL.md";
  return {path, name, path};
}

// Sets up an empty store and a project path for each test. The project folder is not created here,
// as the path serves to tell one project's tasks from another's.
class TaskStore : public ::testing::Test {
 protected:
  TaskStore() : store_(open_store(dir_ / "tasks")), project_(dir_ / "project") {}

  // Giving neither a task id nor a base revision makes save start a new task.
  Result<TaskRevision> create(TaskConfig config) {
    return store_.save(project_, std::nullopt, std::nullopt, std::move(config));
  }
  // Passes the base's revision id along with its task id; save compares it with the latest
  // revision and refuses the edit if another one came in between.
  Result<TaskRevision> edit(const TaskRevision& base, TaskConfig config) {
    return store_.save(project_, base.task_id, base.revision_id, std::move(config));
  }

  // Must stay declared before store_: members are built in this order and destroyed in reverse, so
  // the folder exists before the store opens and the store closes before the folder is removed.
  TempDir dir_;
  WorkflowStore store_;
  fs::path project_;
};

TEST_F(TaskStore, ValidationRulesInOrder) {
  struct Case {
    const char* label;
    // A plain function pointer is enough because the lambdas in the table capture nothing.
    void (*change)(TaskConfig&);
    const char* message;  // nullptr: accepted
  };
  // Entries with two faults pin the order of the checks. 33 files that are also bad paths report
  // the count, 17 blank skills likewise, and a bad skill next to a bad file reports the skill.
  // Limits are tried on both sides, such as 160 and 161 bytes for a name or 64 and 65 for a
  // skill's name.
  const Case cases[] = {
      {"160-byte name", [](TaskConfig& c) { c.name = std::string(160, 'n'); }, nullptr},
      {"161-byte name", [](TaskConfig& c) { c.name = std::string(161, 'n'); }, kNameRule},
      {"54 three-byte characters", [](TaskConfig& c) {
         c.name.clear();
         // The euro sign takes three bytes in UTF-8, so 54 of them make 162 bytes, over the limit
         // of 160 although there are far fewer characters.
         for (int i = 0; i < 54; ++i) c.name += "€";
       }, kNameRule},
      {"spaces only", [](TaskConfig& c) { c.name = " \u3000 "; }, kNameRule},
      {"tab in name", [](TaskConfig& c) { c.name = "a\tb"; }, kNameRule},
      {"U+0085 in name", [](TaskConfig& c) { c.name = "a\u0085b"; }, kNameRule},
      {"32768-byte instructions", [](TaskConfig& c) { c.instructions = " " + std::string(32766, 'i') + " "; }, nullptr},
      {"32769-byte instructions", [](TaskConfig& c) { c.instructions = std::string(32769, 'i'); }, kInstructionRule},
      {"NUL in instructions", [](TaskConfig& c) { c.instructions = std::string("a\0b", 3); }, kInstructionRule},
      {"33 bad files", [](TaskConfig& c) { c.files.assign(33, "../x"); }, "Use at most 32 file references"},
      {"17 bad skills", [](TaskConfig& c) { c.skills.assign(17, catalog::SkillReference{}); }, "Attach at most 16 skills"},
      {"skill id differs", [](TaskConfig& c) { c.skills = {skill()}; c.skills[0].id = "/other"; }, kSkillRule},
      {"skill path relative", [](TaskConfig& c) { c.skills = {{"a/SKILL.md", "a", "a/SKILL.md"}}; }, kSkillRule},
      {"65-byte skill name", [](TaskConfig& c) { c.skills = {skill(std::string(65, 's'))}; }, kSkillRule},
      {"64-byte skill name", [](TaskConfig& c) { c.skills = {skill(std::string(64, 's'))}; }, nullptr},
      {"skill before files", [](TaskConfig& c) { c.files = {"../x"}; c.skills = {skill("")}; }, kSkillRule},
      {"plain files", [](TaskConfig& c) { c.files = {"a/b.txt", "a//b", "a/./b", "a/b/", ".hidden"}; }, nullptr},
      {"leading dot", [](TaskConfig& c) { c.files = {"./a"}; }, kFileRule},
      {"parent", [](TaskConfig& c) { c.files = {"a/../b"}; }, kFileRule},
      {"absolute", [](TaskConfig& c) { c.files = {"/etc/hosts"}; }, kFileRule},
      {"empty", [](TaskConfig& c) { c.files = {""}; }, kFileRule},
      {"513 bytes", [](TaskConfig& c) { c.files = {std::string(513, 'f')}; }, kFileRule},
      {"newline", [](TaskConfig& c) { c.files = {"a\nb"}; }, kFileRule},
  };
  for (const auto& c : cases) {
    // Starts from the sample again for every case, so one case's change does not carry over into
    // the next.
    TaskConfig config = sample_config();
    c.change(config);
    auto saved = create(config);
    if (c.message == nullptr) {
      EXPECT_TRUE(saved) << c.label << ": " << saved.error().full_message();
      if (saved) {
        // Comparing the whole configuration also shows that nothing is trimmed: the accepted
        // instructions of 1 + 32766 + 1 = 32768 bytes begin and end with a space.
        EXPECT_EQ(saved->config, config) << c.label << ": stored unchanged";
      }
    } else {
      // Stops the test at a wrongly accepted case, because the next line reads an error that would
      // not exist.
      ASSERT_FALSE(saved) << c.label;
      EXPECT_EQ(saved.error().full_message(), c.message) << c.label;
    }
  }
}

TEST_F(TaskStore, EditsAddVersionsAndUnchangedSavesUseNone) {
  auto first = create(sample_config()).value();
  EXPECT_EQ(first.version, 1);

  // Saving equal content returns the existing revision, with the same id and version, instead of
  // adding one.
  auto same = edit(first, sample_config()).value();
  EXPECT_EQ(same, first);

  TaskConfig reordered = sample_config();
  reordered.files = {"b", "a"};
  auto second = edit(first, reordered).value();
  // Swapping the two files back gives a configuration that differs from the latest in order alone,
  // and that counts as a change. The versions run 1, 2, 3, which also confirms that the unchanged
  // save above used no number.
  TaskConfig swapped = reordered;
  std::swap(swapped.files[0], swapped.files[1]);
  auto third = edit(second, swapped).value();
  EXPECT_EQ(third.version, 3);
  EXPECT_EQ(third.task_id, first.task_id);
  // Older revisions stay readable by id after later edits.
  EXPECT_EQ(store_.revision(project_, second.revision_id).value(), second);
}

TEST_F(TaskStore, StaleOrHalfGivenEditsChangeNothing) {
  auto first = create(sample_config()).value();
  auto second = edit(first, sample_config("Renamed")).value();
  // Taken after the one valid edit. The four refused saves that follow must leave the database's
  // dump exactly like this.
  std::string before = dump(store_.connection());

  // Stale even though the content equals the latest one.
  auto stale = edit(first, sample_config("Renamed"));
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error().full_message(), kStale);

  // The task id and the base revision have to come together: giving the first without the second,
  // or the reverse, is refused with the same message.
  EXPECT_EQ(store_.save(project_, first.task_id, std::nullopt, sample_config()).error().full_message(),
            "Editing a task requires its last saved revision");
  EXPECT_EQ(store_.save(project_, std::nullopt, second.revision_id, sample_config()).error().full_message(),
            "Editing a task requires its last saved revision");
  // Another project's window cannot see the task at all.
  EXPECT_EQ(store_.save(dir_ / "other", second.task_id, second.revision_id, sample_config()).error().full_message(),
            "Task not found in this project");
  EXPECT_EQ(dump(store_.connection()), before);
}

TEST_F(TaskStore, FailedInsertRollsBackTheNewTask) {
  // RAISE(ABORT) undoes the failing statement but leaves a surrounding transaction open. A tasks
  // row written earlier in that transaction therefore disappears only if save rolls back itself.
  ASSERT_TRUE(store_.connection().exec(
      "CREATE TRIGGER refuse BEFORE INSERT ON task_revisions BEGIN SELECT RAISE(ABORT,'refused'); END"));
  auto saved = create(sample_config());
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().message(), "refused");
  EXPECT_EQ(count(store_.connection(), "tasks"), 0);
  // The connection is usable again: nothing is left open.
  ASSERT_TRUE(store_.connection().exec("DROP TRIGGER refuse"));
  EXPECT_TRUE(create(sample_config()));
}

TEST_F(TaskStore, ProjectLimitCountsOnlyThatProject) {
  auto& db = store_.connection();
  // One transaction around the loop saves a separate commit for each of the 200 rows.
  ASSERT_TRUE(db.exec("BEGIN"));
  auto insert = db.prepare("INSERT INTO tasks(id,workspace) VALUES(?1,?2)").value();
  for (int i = 0; i < 200; ++i) {
    // SQLite refuses new bindings on a statement that has been stepped and not reset, so the reset
    // comes first.
    ASSERT_TRUE(insert.reset());
    ASSERT_TRUE(insert.bind_text(1, "t" + std::to_string(i)));
    // Has to be the same text that save uses for the project, or the rows would not count towards
    // its limit.
    ASSERT_TRUE(insert.bind_text(2, project_.string()));
    ASSERT_TRUE(insert.run());
  }
  ASSERT_TRUE(db.exec("COMMIT"));
  // This would be task 201. The rows above have no revisions, so the limit goes by the tasks
  // table.
  auto refused = create(sample_config());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().full_message(), "This project has reached its limit of 200 saved tasks");
  EXPECT_TRUE(store_.save(dir_ / "other", std::nullopt, std::nullopt, sample_config()));
}

TEST_F(TaskStore, HistoryListAndRevisionAreScopedAndOrdered) {
  auto older = create(sample_config("Older")).value();
  auto newer = create(sample_config("Newer")).value();
  // Puts the edits below at a later clock time than the save of Newer. Nothing separates the two
  // creates above, and the list must still show Newer first.
  std::this_thread::sleep_for(std::chrono::milliseconds(2));
  auto list = store_.list(project_).value();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].task_id, newer.task_id);

  // A change moves the older task to the head.
  TaskRevision head = older;
  // Each edit needs the latest revision as its base, so head is carried along. Version i is saved
  // in round i, which ends at version 101.
  for (int i = 2; i <= 101; ++i) head = edit(head, sample_config("Older " + std::to_string(i))).value();
  list = store_.list(project_).value();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0], head);

  auto history = store_.history(project_, older.task_id).value();
  // There are 101 revisions but history returns the newest 100, versions 101 down to 2. Version 1
  // is not lost, as the lookup by id below still finds it.
  ASSERT_EQ(history.size(), 100u);
  EXPECT_EQ(history.front().version, 101);
  EXPECT_EQ(history.back().version, 2);
  EXPECT_EQ(store_.revision(project_, older.revision_id).value(), older);

  // An unknown task or another project gives an empty list here, while looking up a single
  // revision gives an error.
  EXPECT_TRUE(store_.history(project_, "unknown").value().empty());
  EXPECT_TRUE(store_.history(dir_ / "other", older.task_id).value().empty());
  EXPECT_TRUE(store_.list(dir_ / "other").value().empty());
  EXPECT_EQ(store_.revision(dir_ / "other", older.revision_id).error().full_message(),
            "Task revision not found in this project");
}

TEST_F(TaskStore, UnreadableStoredConfigFailsReadsAndEdits) {
  auto saved = create(sample_config()).value();
  // Adds a field the configuration does not know, straight in the stored text and past the checks
  // in save.
  ASSERT_TRUE(store_.connection().exec(
      "UPDATE task_revisions SET config=json_set(config,'$.extra',1)"));
  auto read = store_.revision(project_, saved.revision_id);
  ASSERT_FALSE(read);
  // The index counts from zero in the order task id, revision id, version, creation time, config,
  // so config is 4 and version, used further down, is 2. The underlying cause appears only in the
  // full message.
  EXPECT_EQ(read.error().message(), "Conversion error from type Text at index: 4");
  EXPECT_NE(read.error().full_message().find("unknown field `extra`"), std::string::npos);
  // A single unreadable row fails the whole list instead of being left out.
  EXPECT_FALSE(store_.list(project_));
  // The new content is valid, but an edit has to read the latest revision first.
  EXPECT_FALSE(edit(saved, sample_config("Changed")));

  // Repairs the config in the same statement, so that the version is the one thing left wrong.
  // SQLite stores 'two' as text even in an integer column, since it cannot be converted.
  ASSERT_TRUE(store_.connection().exec(
      "UPDATE task_revisions SET config=json_remove(config,'$.extra'),version='two'"));
  EXPECT_EQ(store_.history(project_, saved.task_id).error().message(), "Invalid column type Text at index: 2");
}

TEST_F(TaskStore, SaveWaitsForAnotherWriterWithinTheBusyTimeout) {
  auto other = raw_connection(dir_ / "tasks");
  // IMMEDIATE takes the write lock right away; a plain BEGIN would wait for the first write and
  // leave save nothing to wait for.
  ASSERT_TRUE(other.exec("BEGIN IMMEDIATE"));
  // The other writer holds its lock a while after the save has begun.
  const auto started = std::chrono::steady_clock::now();
  // The clock is read before this thread starts, so the lock is released no earlier than 300 ms
  // after that reading. The lower bound checked at the end therefore does not depend on how
  // threads are scheduled.
  std::thread release([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    (void)other.exec("COMMIT");
  });
  auto saved = create(sample_config());
  const auto waited = std::chrono::steady_clock::now() - started;
  // Joined before the checks, because the thread uses the other connection and destroying a thread
  // that is still joinable would end the program.
  release.join();
  EXPECT_TRUE(saved) << saved.error().full_message();
  EXPECT_GE(waited, std::chrono::milliseconds(300));
}

TEST(TaskConfigJson, WritesInKeyOrderAndReadsStrictly) {
  TaskConfig config = sample_config();
  config.skills = {skill()};
  std::string text = util::to_compact(task_config_json(config));
  // Compares the exact text, so the order of the keys is part of what is tested.
  EXPECT_EQ(text,
            R"({"name":"Review","agent":"codex","instructions":"Review the change","files":["src/main.cpp"],)"
            R"("skills":[{"id":"/home/u/.claude/skills/lint/SKILL.md","name":"lint",)"
            R"("path":"/home/u/.claude/skills/lint/SKILL.md"}]})");
  EXPECT_EQ(read_task_config(util::parse_strict(text).value()).value(), config);

  struct Case {
    const char* json;
    const char* error;  // nullptr: reads
  };
  // Both the object and the positional array form are read. Skills may be left out, so arrays of
  // four and five items work and three is too short, but an explicit null for skills is refused.
  const Case cases[] = {
      {R"({"name":"n","agent":"codex","instructions":"i","files":[]})", nullptr},
      {R"(["n","codex","i",[]])", nullptr},
      {R"(["n","codex","i",[],[["/a","a","/a"]]])", nullptr},
      {R"({"name":"n","agent":"codex","instructions":"i","files":[],"x":1})", "unknown field `x`"},
      {R"({"name":"n","agent":"codex","instructions":"i"})", "missing field `files`"},
      {R"({"name":"n","agent":"codex","instructions":"i","files":[],"skills":null})", "field `skills`"},
      {R"({"name":1,"agent":"codex","instructions":"i","files":[]})", "field `name`: invalid type"},
      {R"({"name":"n","agent":"gpt","instructions":"i","files":[]})", "field `agent`"},
      {R"({"name":"n","agent":"codex","instructions":"i","files":[1]})", "field `files`"},
      {R"({"name":"n","agent":"codex","instructions":"i","files":[],"skills":[{"id":"/a","name":"a"}]})",
       "missing field `path`"},
      {R"(["n","codex","i"])", "invalid length 3"},
  };
  for (const auto& c : cases) {
    // Every text here is valid JSON, so the failures come from reading the configuration and not
    // from the parser.
    auto read = read_task_config(util::parse_strict(c.json).value());
    if (c.error == nullptr) {
      EXPECT_TRUE(read) << c.json << ": " << read.error().full_message();
    } else {
      ASSERT_FALSE(read) << c.json;
      EXPECT_NE(read.error().full_message().find(c.error), std::string::npos)
          << c.json << ": " << read.error().full_message();
    }
  }
}

// Stored configurations are read in place when they have the usual shape;
// whatever the text, the result must be the strict parse and value reader's.
TEST(TaskConfigJson, StoredTextReadsAsTheValueReaderDoes) {
  const std::string skill_text = R"({"id":"/a","name":"a","path":"/a"})";
  // Held as std::string because one case contains a raw NUL byte, which would end a C string
  // early. The list mixes ordinary objects with escapes, arrays, a repeated key, trailing text, an
  // unfinished object and a lone surrogate. It does not say which ones are valid, since agreement
  // between the two readers is what counts.
  const std::string cases[] = {
      R"({"name":"n","agent":"codex","instructions":"i","files":[]})",
      R"( { "files" : [ "a" , "b/c" ] , "instructions" : "line\nnext \"q\" \\ \/" , "agent" : "claude" ,)"
      R"( "name" : "café", "skills" : [ )" + skill_text + ", " + skill_text + R"( ] } )",
      R"({"name":"\u00e9","agent":"codex","instructions":"i","files":[]})",
      R"(["n","codex","i",[]])",
      R"({"name":"n","agent":"codex","instructions":"i","files":[],"skills":[]})",
      R"({"name":"n","agent":"codex","instructions":"i","files":[],"name":"m"})",
      R"({"name":"n","agent":"codex","instructions":"i","files":[],"x":1})",
      R"({"name":"n","agent":"codex","instructions":"i"})",
      R"({"name":"n","agent":"Codex","instructions":"i","files":[]})",
      R"({"name":"n","agent":null,"instructions":"i","files":[]})",
      R"({"name":"n","agent":"codex","instructions":"i","files":[],"skills":null})",
      R"({"name":"n","agent":"codex","instructions":"i","files":[null]})",
      R"({"name":"n","agent":"codex","instructions":"i","files":[],"skills":[{"id":"/a","name":"a"}]})",
      R"({"name":"n","agent":"codex","instructions":"i","files":[]} x)",
      R"({"name":"n","agent":"codex","instructions":"i","files":[])",
      R"({"name":"a)" + std::string(1, '\0') + R"(","agent":"codex","instructions":"i","files":[]})",
      R"({"name":"\ud800","agent":"codex","instructions":"i","files":[]})",
  };
  for (const std::string& text : cases) {
    auto in_place = read_task_config_text(text);
    auto parsed = util::parse_strict(text);
    // When the parse fails, its error becomes the expected result, so the in-place reader has to
    // report malformed text in the parser's words.
    auto by_value = parsed ? read_task_config(*parsed) : Result<TaskConfig>(fail(parsed.error()));
    ASSERT_EQ(in_place.has_value(), by_value.has_value()) << text;
    if (in_place) {
      EXPECT_EQ(*in_place, *by_value) << text;
    } else {
      EXPECT_EQ(in_place.error().full_message(), by_value.error().full_message()) << text;
    }
  }
}

TEST(TaskRevisionJson, RoundTripsAndIgnoresUnknownKeys) {
  TaskRevision revision{"t", "r", 3, 1700000000000, sample_config()};
  std::string text = util::to_compact(task_revision_json(revision));
  // Cuts the text off before the config, whose own form is tested above, and checks the order of
  // the keys in front of it.
  EXPECT_EQ(text.substr(0, text.find(",\"config\"")),
            R"({"taskId":"t","revisionId":"r","version":3,"createdAt":1700000000000)");
  json value = json::parse(text);
  // A revision accepts a key it does not know, whereas the configuration inside it refuses one. A
  // missing known key is an error in both.
  value["later"] = true;
  EXPECT_EQ(read_task_revision(value).value(), revision);
  value.erase("createdAt");
  EXPECT_NE(read_task_revision(value).error().full_message().find("missing field `createdAt`"), std::string::npos);
}

}  // namespace
}  // namespace corvandel::workflows::test
