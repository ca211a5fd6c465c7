/*
 * Checks logging from settings to disk. Environment text becomes a LogConfig, and a Logger built
 * from it filters Events by level, writes them as JSON to a size-rotated file and, if asked,
 * echoes them to standard error in the configured format. Parsing, rendering and masking are
 * compared with exact strings, while the file tests use real folders and check modes, rotated
 * copies and failures. Scoped guards hold the environment and must live until it has been read,
 * and standard error has to be captured before the call that writes to it.
 */
#include "core/base/obs/log.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>

#include "core/base/obs/log_parts.h"
#include "tests/support/test_support.h"

namespace corvandel::obs::log {
namespace {

using corvandel::testing::read_file;
using corvandel::testing::ScopedEnv;
using corvandel::testing::TempDir;
using corvandel::testing::write_file;

constexpr std::int64_t kTs = 1735787045678;  // 2025-01-02T03:04:05.678Z

// lstat looks at the entry itself, so a symbolic link isn't followed. If it fails, the test is
// marked as failed but goes on with 0 from the zeroed struct.
unsigned mode_of(const fs::path& path) {
  struct stat info {};
  EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
  return info.st_mode & 0777;
}

// After the loop, start equals the text size if the last line is complete, and also for an empty
// file, where both are 0. An unfinished last line is reported and left out of the result.
std::vector<std::string> lines_of(const fs::path& path) {
  std::vector<std::string> lines;
  std::string text = read_file(path);
  size_t start = 0;
  for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
    lines.push_back(text.substr(start, end - start));
  }
  EXPECT_EQ(start, text.size()) << "file ends without a line feed: " << path;
  return lines;
}

TEST(LogTest, ParseLevelFilter) {
  // Case and surrounding blanks don't matter, but a blank inside the word does: "warn ing" gives
  // no value, just as empty text does.
  const std::pair<std::string, std::optional<LevelFilter>> cases[] = {
      {"off", LevelFilter::off()}, {" NONE", LevelFilter::off()}, {"  WarNing ", Level::Warn},
      {"warn", Level::Warn},       {"Error", Level::Error},       {"info", Level::Info},
      {"debug", Level::Debug},     {"TRACE\t", Level::Trace},     {"", std::nullopt},
      {"verbose", std::nullopt},   {"warn ing", std::nullopt},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(parse_level_filter(text), expected) << text;
}

TEST(LogTest, ParseFormat) {
  EXPECT_EQ(parse_format(" JSON "), Format::Json);
  EXPECT_EQ(parse_format("text"), Format::Text);
  EXPECT_EQ(parse_format(""), std::nullopt);
  EXPECT_EQ(parse_format("xml"), std::nullopt);
}

TEST(LogTest, LevelFilterOrder) {
  // The filter holds the least severe level let through; off rejects even Error.
  LevelFilter warn = Level::Warn;
  EXPECT_TRUE(warn.allows(Level::Error));
  EXPECT_TRUE(warn.allows(Level::Warn));
  EXPECT_FALSE(warn.allows(Level::Info));
  EXPECT_FALSE(LevelFilter::off().allows(Level::Error));
}

struct EnvCase {
  std::string name;
  std::vector<std::pair<std::string, std::string>> env;  // everything else unset
  std::optional<Format> given_format;
  LogConfig expected;
};

// Starts from the defaults, so a row names just the fields that differ, and a changed default
// moves the expected values along with it.
LogConfig config(std::function<void(LogConfig&)> change) {
  LogConfig c;
  change(c);
  return c;
}

// Text that isn't a number leaves the default, while a number out of range moves to the nearest
// bound: 100 bytes becomes 4096, 999999999999 becomes 268435456, keep 0 becomes 1 and keep 50
// becomes 20. A number too big for its type counts as invalid instead: 4294967296 is 2^32, so keep
// stays at its default and doesn't become 20. The file variable is a switch, not a path, so
// "/tmp/x.log" turns nothing on.
TEST(LogTest, ConfigFromEnv) {
  const std::vector<EnvCase> cases = {
      {"defaults", {}, std::nullopt, LogConfig{}},
      {"level warning", {{"CORVANDEL_LOG", " WARNING "}}, std::nullopt, LogConfig{}},
      {"level off", {{"CORVANDEL_LOG", "none"}}, std::nullopt, config([](auto& c) { c.level = LevelFilter::off(); })},
      {"level unknown", {{"CORVANDEL_LOG", "loud"}}, std::nullopt, LogConfig{}},
      {"level debug", {{"CORVANDEL_LOG", "debug"}}, std::nullopt, config([](auto& c) { c.level = Level::Debug; })},
      {"format json", {{"CORVANDEL_LOG_FORMAT", "json"}}, std::nullopt,
       config([](auto& c) { c.format = Format::Json; })},
      {"given format wins", {{"CORVANDEL_LOG_FORMAT", "json"}}, Format::Text, LogConfig{}},
      {"format unknown", {{"CORVANDEL_LOG_FORMAT", "yaml"}}, std::nullopt, LogConfig{}},
      {"max raised", {{"CORVANDEL_LOG_MAX_BYTES", "100"}}, std::nullopt, config([](auto& c) { c.max_bytes = 4096; })},
      {"max with plus", {{"CORVANDEL_LOG_MAX_BYTES", " +8192 "}}, std::nullopt,
       config([](auto& c) { c.max_bytes = 8192; })},
      {"max negative", {{"CORVANDEL_LOG_MAX_BYTES", "-5"}}, std::nullopt, LogConfig{}},
      {"max with unit", {{"CORVANDEL_LOG_MAX_BYTES", "5k"}}, std::nullopt, LogConfig{}},
      {"max empty", {{"CORVANDEL_LOG_MAX_BYTES", ""}}, std::nullopt, LogConfig{}},
      {"max only plus", {{"CORVANDEL_LOG_MAX_BYTES", "+"}}, std::nullopt, LogConfig{}},
      {"max cut", {{"CORVANDEL_LOG_MAX_BYTES", "999999999999"}}, std::nullopt,
       config([](auto& c) { c.max_bytes = 268435456; })},
      {"max overflow", {{"CORVANDEL_LOG_MAX_BYTES", "18446744073709551616"}}, std::nullopt, LogConfig{}},
      {"keep zero", {{"CORVANDEL_LOG_KEEP", "0"}}, std::nullopt, config([](auto& c) { c.keep = 1; })},
      {"keep fifty", {{"CORVANDEL_LOG_KEEP", "50"}}, std::nullopt, config([](auto& c) { c.keep = 20; })},
      {"keep seven", {{"CORVANDEL_LOG_KEEP", "+7"}}, std::nullopt, config([](auto& c) { c.keep = 7; })},
      {"keep invalid", {{"CORVANDEL_LOG_KEEP", "two"}}, std::nullopt, LogConfig{}},
      {"keep above 32 bits", {{"CORVANDEL_LOG_KEEP", "4294967296"}}, std::nullopt, LogConfig{}},
      {"file yes", {{"CORVANDEL_LOG_FILE", "yes"}, {"CORVANDEL_HOME", "/data/cv"}}, std::nullopt,
       config([](auto& c) { c.file = "/data/cv/logs/corvandel.log"; })},
      {"file TRUE", {{"CORVANDEL_LOG_FILE", " TRUE "}, {"HOME", "/home/u"}}, std::nullopt,
       config([](auto& c) { c.file = "/home/u/.corvandel/logs/corvandel.log"; })},
      {"file home with tilde", {{"CORVANDEL_LOG_FILE", "on"}, {"HOME", "/home/u"}, {"CORVANDEL_HOME", "~/cv"}},
       std::nullopt, config([](auto& c) { c.file = "/home/u/cv/logs/corvandel.log"; })},
      {"file zero", {{"CORVANDEL_LOG_FILE", "0"}}, std::nullopt, LogConfig{}},
      {"file path", {{"CORVANDEL_LOG_FILE", "/tmp/x.log"}}, std::nullopt, LogConfig{}},
      {"not unicode counts as unset", {{"CORVANDEL_LOG", "off\xff"}, {"CORVANDEL_LOG_KEEP", "\xff"}}, std::nullopt,
       LogConfig{}},
  };
  // HOME isn't cleared, so rows that depend on it set it themselves. Another variable read by
  // from_env belongs here, or the machine's own setting could change the results.
  const char* variables[] = {"CORVANDEL_LOG",       "CORVANDEL_LOG_FORMAT", "CORVANDEL_LOG_FILE",
                             "CORVANDEL_LOG_MAX_BYTES", "CORVANDEL_LOG_KEEP", "CORVANDEL_HOME"};
  for (const auto& c : cases) {
    std::vector<std::unique_ptr<ScopedEnv>> scoped;
    // All listed variables are unset first and the row's values go on top. The vector keeps the
    // guards alive until from_env has read the environment.
    for (const char* name : variables) scoped.push_back(std::make_unique<ScopedEnv>(name, std::nullopt));
    for (const auto& [name, value] : c.env) scoped.push_back(std::make_unique<ScopedEnv>(name, value));
    LogConfig got = LogConfig::from_env(c.given_format);
    EXPECT_EQ(got.file, c.expected.file) << c.name;
    EXPECT_EQ(got.max_bytes, c.expected.max_bytes) << c.name;
    EXPECT_EQ(got.keep, c.expected.keep) << c.name;
    EXPECT_EQ(got.format, c.expected.format) << c.name;
    EXPECT_EQ(got.level, c.expected.level) << c.name;
  }
}

// The level is padded to five characters, so INFO is followed by two spaces and ERROR by one.
// Component and event have no key and appear even when empty, as "". Other fields follow as
// key=value, quoted if they hold a space.
TEST(LogRenderTest, TextLayout) {
  Event event = Event(Level::Info, "dot", "plan_rejected").ts(kTs).message("plan has spaces = and more");
  EXPECT_EQ(render::render_text(event),
            R"(2025-01-02T03:04:05.678Z INFO  dot plan_rejected message="plan has spaces = and more")");
  Event warn = Event(Level::Warn, "a b", "").ts(kTs).state("ok").duration_ms(12);
  EXPECT_EQ(render::render_text(warn), R"(2025-01-02T03:04:05.678Z WARN  "a b" "" state=ok duration_ms=12)");
  EXPECT_EQ(render::render_text(Event(Level::Error, "c", "e").ts(kTs)), "2025-01-02T03:04:05.678Z ERROR c e");
}

// The setters run in a different order from the expected members, so the renderer must fix the
// order itself. Fields that were not set are left out, not written as null.
TEST(LogRenderTest, JsonMembersInOrder) {
  Event event = Event(Level::Debug, "core", "ran").ts(kTs);
  event.message("m").request_id("r").correlation_id("c").error_category("e").state("s").provider("p").repo("o/r");
  event.tenant_id("t").job_id("j").duration_ms(7);
  EXPECT_EQ(render::render_json(event),
            R"({"ts":"2025-01-02T03:04:05.678Z","level":"debug","component":"core","event":"ran","job_id":"j",)"
            R"("tenant_id":"t","repo":"o/r","provider":"p","state":"s","error_category":"e","correlation_id":"c",)"
            R"("request_id":"r","message":"m","duration_ms":7})");
  EXPECT_EQ(render::render_json(Event(Level::Trace, "x", "y").ts(kTs)),
            R"({"ts":"2025-01-02T03:04:05.678Z","level":"trace","component":"x","event":"y"})");
}

TEST(LogRenderTest, JsonEscapesAndRedacts) {
  // The value after "token=" is masked while its key stays readable. The byte 0xff can't occur in
  // UTF-8 and becomes the replacement character, which keeps the line valid JSON.
  Event event = Event(Level::Error, "c", "e").ts(kTs).message("line\n\"q\" token=abcd1234 \xff");
  EXPECT_EQ(render::render_json(event),
            R"({"ts":"2025-01-02T03:04:05.678Z","level":"error","component":"c","event":"e",)"
            R"("message":"line\n\"q\" token=[REDACTED] �"})");
}

TEST(LogRenderTest, Timestamps) {
  // -1 must round down, to second -1 plus 999 milliseconds; plain integer division would give
  // second 0 and a negative rest. One millisecond past the year 9999 would need a five-digit year,
  // so that value, like INT64_MIN, is shown as the epoch.
  const std::pair<std::int64_t, std::string> cases[] = {
      {0, "1970-01-01T00:00:00.000Z"},
      {-1, "1969-12-31T23:59:59.999Z"},
      {253402300799999, "9999-12-31T23:59:59.999Z"},
      {253402300800000, "1970-01-01T00:00:00.000Z"},
      {INT64_MIN, "1970-01-01T00:00:00.000Z"},
  };
  for (const auto& [ts, expected] : cases) {
    std::string json = render::render_json(Event(Level::Info, "c", "e").ts(ts));
    // The opening {"ts":" is seven characters long, so the time starts at index 7.
    EXPECT_EQ(json.substr(7, expected.size()), expected) << ts;
  }
}

TEST(LogRenderTest, Quoted) {
  // Empty text needs quotes to be visible at all. "café" is quoted for its non-ASCII letter, yet
  // that letter isn't escaped.
  const std::pair<std::string, std::string> cases[] = {
      {"plain-text_1.2/x:y", "plain-text_1.2/x:y"},
      {"", R"("")"},
      {"a b", R"("a b")"},
      {"a=b", R"("a=b")"},
      {"say\"hi", R"("say\"hi")"},
      {"back\\slash", R"("back\\slash")"},
      {"café", R"("café")"},
      {"tab\t", R"("tab\t")"},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(render::quoted(text), expected) << text;
}

TEST(LogRenderTest, CleanMasksBeforeCutting) {
  // A token straddling the cut would leak its first characters if the cut
  // came first: those alone no longer look like a token.
  std::string field = std::string(1980, 'a') + " sk-" + std::string(40, 'b') + " " + std::string(2975, 'c');
  ASSERT_EQ(field.size(), 5000u);
  std::string cleaned = render::clean(field);
  // The token covers bytes 1981 to 2023, across the cut at 2000. Once it is masked, 1980 + 1 + 10
  // + 1 = 1992 bytes precede the c's, so 8 of them fit; the truncation mark comes on top of the
  // limit.
  EXPECT_EQ(cleaned, std::string(1980, 'a') + " [REDACTED] " + std::string(8, 'c') + " …[truncated]");
  EXPECT_EQ(cleaned.find("sk-"), std::string::npos);

  std::string multibyte = std::string(1999, 'a') + "é" + std::string(3000, 'z');
  // The two bytes of "é" lie at 1999 and 2000, so a cut at 2000 would split it. The whole
  // character is dropped instead.
  EXPECT_EQ(render::clean(multibyte), std::string(1999, 'a') + " …[truncated]");
  EXPECT_EQ(render::clean(std::string(2000, 'q')), std::string(2000, 'q'));
}

// Each test gets a fresh folder in which "logs" doesn't exist yet. path is built from dir, so dir
// must stay declared first.
class LogFileTest : public ::testing::Test {
 protected:
  TempDir dir;
  fs::path path = dir / "logs" / "corvandel.log";
};

TEST_F(LogFileTest, OpenCreatesPrivateFolderAndFile) {
  auto file = LogFile::open(path, 1000, 3);
  ASSERT_TRUE(file) << file.error().full_message();
  EXPECT_EQ(mode_of(dir / "logs"), 0700u);
  EXPECT_EQ(mode_of(path), 0600u);
  EXPECT_EQ(file->size(), 0u);
}

TEST_F(LogFileTest, OpenTightensAnExistingFolderAndContinuesTheFile) {
  write_file(path, "earlier\n", 0644);
  ::chmod((dir / "logs").c_str(), 0755);
  auto file = LogFile::open(path, 1000, 3);
  ASSERT_TRUE(file);
  // "earlier" and its line feed make 8 bytes. Counting from 0 instead would let a reopened file
  // grow past its limit before it rotates.
  EXPECT_EQ(file->size(), 8u);
  EXPECT_EQ(mode_of(dir / "logs"), 0700u);
  EXPECT_EQ(mode_of(path), 0600u);
  file->append("later");
  EXPECT_EQ(read_file(path), "earlier\nlater\n");
}

TEST_F(LogFileTest, OpenRefusesASymbolicLink) {
  write_file(dir / "target.log", "", 0600);
  fs::create_directories(path.parent_path());
  fs::create_symlink(dir / "target.log", path);
  // The target is an ordinary file, so it is the link that causes the refusal. A bare file name
  // without a folder is refused as well.
  EXPECT_FALSE(LogFile::open(path, 1000, 3));
  EXPECT_FALSE(LogFile::open("corvandel.log", 1000, 3));
}

TEST_F(LogFileTest, RotationKeepsNumberedCopies) {
  auto file = LogFile::open(path, 14, 3);  // two 7-byte lines per file
  ASSERT_TRUE(file);
  for (int n = 1; n <= 10; ++n) file->append("line-" + std::to_string(n % 10));
  EXPECT_EQ(lines_of(path), (std::vector<std::string>{"line-9", "line-0"}));
  EXPECT_EQ(lines_of(file::rotated(path, 1)), (std::vector<std::string>{"line-7", "line-8"}));
  EXPECT_EQ(lines_of(file::rotated(path, 2)), (std::vector<std::string>{"line-5", "line-6"}));
  EXPECT_EQ(lines_of(file::rotated(path, 3)), (std::vector<std::string>{"line-3", "line-4"}));
  EXPECT_FALSE(fs::exists(file::rotated(path, 4)));
  EXPECT_EQ(mode_of(path), 0600u);
}

TEST_F(LogFileTest, LongLineGoesWholeIntoAnEmptyFile) {
  auto file = LogFile::open(path, 10, 1);
  ASSERT_TRUE(file);
  std::string long_line(50, 'L');
  // The line takes 51 bytes against a limit of 10, but rotating an empty file would just leave an
  // empty copy. The next append finds content over the limit and rotates first.
  file->append(long_line);
  EXPECT_FALSE(fs::exists(file::rotated(path, 1)));
  file->append("next");
  EXPECT_EQ(read_file(file::rotated(path, 1)), long_line + "\n");
  EXPECT_EQ(read_file(path), "next\n");
}

TEST_F(LogFileTest, FailedRotationDisablesTheFileOnce) {
  ScopedEnv home("HOME", dir.path().string());
  auto file = LogFile::open(path, 10, 1);
  ASSERT_TRUE(file);
  file->append("first line");
  write_file(file::rotated(path, 1) / "blocker", "");  // a folder where the copy must go
  ::testing::internal::CaptureStderr();
  // "first line" and its line feed take 11 of 10 bytes, so this append must rotate and fails. It
  // reports that and disables the file; the third line is then dropped silently, hence the single
  // line feed counted below.
  file->append("second");
  file->append("third");
  std::string errors = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(errors.rfind("corvandel: log file ~/logs/corvandel.log disabled: ", 0), 0u) << errors;
  EXPECT_EQ(std::count(errors.begin(), errors.end(), '\n'), 1) << errors;
  EXPECT_FALSE(file->enabled());
  EXPECT_EQ(read_file(path), "first line\n");
}

TEST(LogFilePathsTest, RotatedAndRenameIfPresent) {
  EXPECT_EQ(file::rotated("/a/corvandel.log", 2), fs::path("/a/corvandel.log.2"));
  TempDir dir;
  // A missing source counts as success, because a rotation meets gaps until all numbered copies
  // exist. A missing target folder is a real failure.
  EXPECT_TRUE(file::rename_if_present(dir / "missing", dir / "other"));
  write_file(dir / "a", "x");
  EXPECT_TRUE(file::rename_if_present(dir / "a", dir / "b"));
  EXPECT_EQ(read_file(dir / "b"), "x");
  write_file(dir / "c", "y");
  EXPECT_FALSE(file::rename_if_present(dir / "c", dir / "nowhere" / "c"));
}

TEST(LoggerTest, FiltersAndWritesJsonToTheFile) {
  TempDir dir;
  LogConfig config;
  config.file = dir / "logs" / "corvandel.log";
  // The default level lets Error and Warn through. The file gets JSON although the default format
  // is Text: that setting governs the echo, which is off here.
  Logger logger = Logger::create(config, false);
  for (Level level : {Level::Error, Level::Warn, Level::Info, Level::Debug, Level::Trace}) {
    logger.write(Event(level, "test", "happened").ts(kTs));
  }
  EXPECT_EQ(lines_of(*config.file),
            (std::vector<std::string>{
                R"({"ts":"2025-01-02T03:04:05.678Z","level":"error","component":"test","event":"happened"})",
                R"({"ts":"2025-01-02T03:04:05.678Z","level":"warn","component":"test","event":"happened"})"}));

  config.level = LevelFilter::off();
  Logger silent = Logger::create(config, true);
  ::testing::internal::CaptureStderr();
  silent.write(Event(Level::Error, "test", "dropped"));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(lines_of(*config.file).size(), 2u);
}

TEST(LoggerTest, EchoesInTheConfiguredFormat) {
  Event event = Event(Level::Info, "dot", "plan_rejected").ts(kTs);
  for (Format format : {Format::Text, Format::Json}) {
    LogConfig config;
    config.level = Level::Info;
    config.format = format;
    Logger logger = Logger::create(config, true);
    ::testing::internal::CaptureStderr();
    logger.write(event);
    // The renderers have their own tests above; this one checks which of them is chosen and that a
    // line feed follows.
    std::string expected = format == Format::Text ? render::render_text(event) : render::render_json(event);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), expected + "\n");
  }
}

TEST(LoggerTest, UnopenableFileIsReportedAndLeftOut) {
  TempDir dir;
  write_file(dir / "not-a-folder", "");
  LogConfig config;
  config.file = dir / "not-a-folder" / "logs" / "corvandel.log";
  ::testing::internal::CaptureStderr();
  // The capture starts before this call because the report must come ahead of the event's line.
  // The logger stays usable without its file and still echoes.
  Logger logger = Logger::create(config, true);
  logger.write(Event(Level::Error, "c", "still-echoed").ts(kTs));
  std::string errors = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(errors.rfind("corvandel: log file disabled: ", 0), 0u) << errors;
  EXPECT_NE(errors.find("ERROR c still-echoed"), std::string::npos) << errors;
}

}  // namespace
}  // namespace corvandel::obs::log
