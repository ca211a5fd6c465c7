/*
 * Pins which strings the configuration accepts for its text-valued keys, and the exact wording
 * when it refuses one. A case names a key; its row comes from keys::find, parse::text_value
 * applies that row to the text, and the result is either a keys::Val holding the text or an error
 * compared in full. Two smaller tests go around that path, calling values::check with a bare kind
 * and parse::providers with a list of names. The expected messages are written out here, so a
 * change of wording must be made on both sides.
 */
#include "core/setup/config/config_internal.h"
#include "core/setup/config/values.h"

#include <gtest/gtest.h>

#include "core/setup/config/keys.h"
#include "core/setup/config/parse.h"

namespace corvandel::config {
namespace {

const std::string kUrlRefused =
    "`opencode.base_url` must be an http:// or https:// URL with no credentials, query, spaces, "
    "quotes or braces, e.g. https://api.studio.nebius.com/v1/";
// The length limit is not in the message: `A` plus 127 digits makes 128 characters and passes, one
// more digit is refused.
const std::string kEnvNameRefused =
    "`opencode.api_key_env` must be an environment variable name such as NEBIUS_API_KEY";
const std::string kModelRefused =
    "`memory.note_model` must be a model id of 1\u2013120 letters, digits and ._-:/ that does not "
    "start with -, or empty";
// `Files` is accepted although only lower-case `files` is named here, since it still fits the
// backend id form. An id may have 64 characters, not 65, and may not start with a dot or hold a
// slash.
const std::string kBackendRefused =
    "`memory.backend` must be empty, `files`, `mcp:` plus an http(s) URL with no credentials, or "
    "a backend id such as claude-mem";
// The cases settle what the message leaves open: an id has at most 40 characters, starts with a
// lower-case letter and holds no capitals, and an empty item before or after a comma spoils the
// whole list.
const std::string kIdListRefused =
    "`memory.native_capture` must be a comma-separated list of ids such as claude,codex (empty "
    "for none)";
const std::string kPathRefused = "`auth.store_dir` must be a path of 1\u20134096 printable characters";
// The port must lie in 1 to 65535. One leading plus sign and leading zeros are tolerated, so
// `+8090` and `008090` pass, while `++1`, `-1` and a space before the digits do not.
const std::string kBindRefused = "`server.bind` must be host:port, e.g. 127.0.0.1:8090";
// Ends in mid-sentence because each case appends the refused text in double quotes, which keeps
// the leading space of `" strong"` visible.
const std::string kTierRefused = "`routing.default_tier` must be one of cheap, medium, strong, not ";

// An empty refusal marks acceptance, so a case cannot express a refusal that has an empty message.
struct ValueCase {
  std::string key;
  std::string text;
  std::string refusal;  // empty: accepted
};

// Used for pairs that sit exactly on a length limit and one past it. The parentheses matter:
// braces would select the initializer-list constructor instead of count and character.
std::string repeat(char c, size_t n) { return std::string(n, c); }

// The rules of every text kind, as applied to a file string or a
// (trimmed) variable.
TEST(TextValue, AcceptsOrRefusesByKind) {
  const ValueCase cases[] = {
      {"routing.default_tier", "strong", ""},
      {"routing.default_tier", " strong", kTierRefused + "\" strong\""},
      {"routing.default_tier", "Strong", kTierRefused + "\"Strong\""},
      {"log.level", "", "`log.level` must be one of error, warn, info, debug, trace, not \"\""},

      {"auth.store_dir", "/var/keys", ""},
      {"auth.store_dir", "/caf\u00e9/keys", ""},
      {"auth.store_dir", repeat('a', 4096), ""},
      {"auth.store_dir", repeat('a', 4097), kPathRefused},
      {"auth.store_dir", "", kPathRefused},
      {"auth.store_dir", "a\tb", kPathRefused},
      {"auth.store_dir", "a\x7f", kPathRefused},
      {"auth.store_dir", "a\u0085b", kPathRefused},
      {"auth.store_dir", "a\u00a0b", ""},

      {"server.bind", "127.0.0.1:8090", ""},
      {"server.bind", "[::1]:8090", ""},
      {"server.bind", "localhost:+8090", ""},
      {"server.bind", "h:65535", ""},
      {"server.bind", "h:008090", ""},
      {"server.bind", "h:65536", kBindRefused},
      {"server.bind", "h:0", kBindRefused},
      {"server.bind", "h:", kBindRefused},
      {"server.bind", ":8090", kBindRefused},
      {"server.bind", "h", kBindRefused},
      {"server.bind", "h:-1", kBindRefused},
      {"server.bind", "h:++1", kBindRefused},
      {"server.bind", "h: 80", kBindRefused},

      {"opencode.base_url", "https://api.studio.nebius.com/v1/", ""},
      {"opencode.base_url", "http://localhost:8080", ""},
      {"opencode.base_url", "https://h/a@b", ""},
      {"opencode.base_url", "https://h/" + repeat('a', 2038), ""},
      {"opencode.base_url", "https://h/" + repeat('a', 2039), kUrlRefused},
      {"opencode.base_url", "HTTPS://h/", kUrlRefused},
      {"opencode.base_url", "ftp://h/", kUrlRefused},
      {"opencode.base_url", "https://", kUrlRefused},
      {"opencode.base_url", "https:///v1/", kUrlRefused},
      {"opencode.base_url", "https://user:pw@h/", kUrlRefused},
      {"opencode.base_url", "https://h/?q=1", kUrlRefused},
      {"opencode.base_url", "https://h/#top", kUrlRefused},
      {"opencode.base_url", "https://h/a b", kUrlRefused},
      {"opencode.base_url", "https://h/a\u3000b", kUrlRefused},
      {"opencode.base_url", "https://h/a\u0085", kUrlRefused},
      {"opencode.base_url", "https://h/{x}", kUrlRefused},
      {"opencode.base_url", "https://h/'", kUrlRefused},
      {"opencode.base_url", "https://h/\"", kUrlRefused},
      {"opencode.base_url", "https://h/\\", kUrlRefused},

      {"opencode.api_key_env", "NEBIUS_API_KEY", ""},
      {"opencode.api_key_env", "_key1", ""},
      {"opencode.api_key_env", "A" + repeat('1', 127), ""},
      {"opencode.api_key_env", "A" + repeat('1', 128), kEnvNameRefused},
      {"opencode.api_key_env", "", kEnvNameRefused},
      {"opencode.api_key_env", "1KEY", kEnvNameRefused},
      {"opencode.api_key_env", "MY-KEY", kEnvNameRefused},

      {"memory.note_model", "", ""},
      {"memory.note_model", "claude/claude-sonnet-4.5:beta_1", ""},
      {"memory.note_model", repeat('m', 120), ""},
      {"memory.note_model", repeat('m', 121), kModelRefused},
      {"memory.note_model", "-model", kModelRefused},
      {"memory.note_model", "model x", kModelRefused},
      {"memory.note_model", "mod\u00e9l", kModelRefused},

      {"memory.backend", "", ""},
      {"memory.backend", "files", ""},
      {"memory.backend", "Files", ""},
      {"memory.backend", "claude-mem", ""},
      {"memory.backend", "mcp:https://mem.example/mcp", ""},
      {"memory.backend", "mcp:ftp://mem.example/", kBackendRefused},
      {"memory.backend", "mcp:", kBackendRefused},
      {"memory.backend", "mcp:https://u@mem.example/", kBackendRefused},
      {"memory.backend", repeat('b', 64), ""},
      {"memory.backend", repeat('b', 65), kBackendRefused},
      {"memory.backend", ".hidden", kBackendRefused},
      {"memory.backend", "a/b", kBackendRefused},

      {"memory.native_capture", "", ""},
      {"memory.native_capture", "claude,codex", ""},
      {"memory.native_capture", "claude, codex", ""},
      {"memory.native_capture", "a:b_c-d9", ""},
      {"memory.native_capture", repeat('a', 40), ""},
      {"memory.native_capture", repeat('a', 41), kIdListRefused},
      {"memory.native_capture", "claude,", kIdListRefused},
      {"memory.native_capture", ",claude", kIdListRefused},
      {"memory.native_capture", "claude,Codex", kIdListRefused},
      {"memory.native_capture", "9lives", kIdListRefused},
  };
  for (const ValueCase& c : cases) {
    // A null row means the key is not in the table. The assertion has to come before `*row`, and
    // it ends the whole test, so later cases do not run.
    const keys::KeySpec* row = keys::find(c.key);
    ASSERT_NE(row, nullptr) << c.key;
    auto result = parse::text_value(*row, c.text);
    if (c.refusal.empty()) {
      ASSERT_TRUE(result) << c.key << " = " << c.text << ": " << result.error();
      // The value must equal the text as written: `h:008090` keeps its zeros and `claude, codex`
      // keeps its space, so readers of the setting have to cope with both.
      EXPECT_EQ(*result, keys::Val{c.text});
    } else {
      ASSERT_FALSE(result) << c.key << " = " << c.text;
      EXPECT_EQ(result.error(), c.refusal) << c.key << " = " << c.text;
    }
  }
}

// A result that tests false means no objection. An empty Path and a Bind without a port get
// through here, although text_value refuses an empty `auth.store_dir` and a `server.bind` of `h`;
// a caller cannot rely on values::check alone for these kinds.
TEST(ValuesCheck, PassesKindsWithoutTextRule) {
  EXPECT_FALSE(values::check(keys::kind::Path{}, "k", ""));
  EXPECT_FALSE(values::check(keys::kind::Bind{}, "k", "no port"));
  EXPECT_EQ(values::check(keys::kind::Url{}, "a.b", "x"),
            "`a.b` must be an http:// or https:// URL with no credentials, query, spaces, quotes or "
            "braces, e.g. https://api.studio.nebius.com/v1/");
}

TEST(Providers, CountsRepetitionsAndNames) {
  using List = keys::Val::List;
  // The same message answers an empty list, a repeated name and a list of three.
  const std::string count =
      "`providers.priority` lists one or two distinct providers, first choice first";
  // With several unknown names the first one is reported: `gemini`, not `nope`. Names are matched
  // with case, so `Claude` is unknown.
  struct {
    List names;
    std::string refusal;
  } cases[] = {
      {{"claude"}, ""},
      {{"codex", "claude"}, ""},
      {{}, count},
      {{"claude", "claude"}, count},
      {{"claude", "codex", "claude"}, count},
      {{"gemini", "nope"}, "`providers.priority`: unknown provider \"gemini\"; use claude or codex"},
      {{"claude", ""}, "`providers.priority`: unknown provider \"\"; use claude or codex"},
      {{"Claude"}, "`providers.priority`: unknown provider \"Claude\"; use claude or codex"},
  };
  for (const auto& c : cases) {
    auto result = parse::providers("providers.priority", c.names);
    if (c.refusal.empty()) {
      ASSERT_TRUE(result) << result.error();
      // Order carries the preference, so `codex, claude` must come back in that order and not
      // sorted.
      EXPECT_EQ(*result, keys::Val{c.names});
    } else {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error(), c.refusal);
    }
  }
}

}  // namespace
}  // namespace corvandel::config
