/*
 * Answers one chat message through the brain, with a template as the way out. reply_with sends the
 * prompt, and parse takes the JSON object from the answer, checks its fields and turns the action
 * into a Start. A project the brain names has to match a known one in task_project. An error from
 * any of these steps comes back to reply_with, which prints it and calls fallback, and that works
 * from the context alone.
 */
#include "core/dot/chat/chat.h"

#include <algorithm>
#include <array>
#include <cstdio>

#include <nlohmann/json.hpp>

#include "core/base/util/json.h"
#include "core/base/util/json_read.h"
#include "core/base/util/paths.h"
#include "core/base/util/text.h"
#include "core/base/util/unicode.h"

namespace corvandel::dot::chat {

namespace {

// The answer's fields as the brain wrote them, not yet trimmed or checked; parse and task_project
// do that.
struct Wire {
  std::string reply;
  std::string action;
  std::optional<std::string> project;
};

Result<Wire> read_wire(std::string_view object) {
  auto value = TRY(util::parse_strict(object));
  auto r = TRY(util::ObjectReader::open(value, "struct Wire"));
  Wire wire;
  wire.reply = TRY(r.required<std::string>("reply"));
  wire.action = TRY(r.required<std::string>("action"));
  // Read for its type only: the desktop starts the user's own words.
  (void)TRY(r.optional<std::string>("task"));
  wire.project = TRY(r.optional<std::string>("project"));
  return wire;
}

// Equal as paths, component by component: "/a/b/" and "/a//b" are "/a/b".
bool same_components(const std::filesystem::path& a, const std::filesystem::path& b) {
  return util::starts_with_components(a, b) && util::starts_with_components(b, a);
}

// An absent or blank project, or the word "null" sent as a string, means a task without a project.
// A name that matches nothing is an error, so no task is proposed for a guessed place.
Result<Start> task_project(const std::optional<std::string>& named, const std::vector<KnownProject>& projects) {
  if (!named) return Start{TaskWithoutProject{}};
  const std::string_view text = util::trim_unicode(*named);
  if (text.empty() || text == "null") return Start{TaskWithoutProject{}};
  const std::string lowered = util::ascii_lower(text);
  for (const KnownProject& known : projects) {
    // Path or name may match, and the first project in list order wins when two share a name. The
    // result carries the known path, not the brain's spelling of it.
    if (same_components(known.path, std::filesystem::path(std::string(text))) ||
        util::ascii_lower(known.name) == lowered) {
      return Start{TaskInProject{known.path}};
    }
  }
  return fail("the chat brain named an unknown project " + util::debug_quoted(text));
}

// The words are views into the text, which must outlive them. Decoding whole code points lets any
// Unicode blank end a word, not just ASCII ones.
std::vector<std::string_view> words(std::string_view text) {
  std::vector<std::string_view> found;
  std::size_t i = 0;
  std::optional<std::size_t> word_start;
  while (i < text.size()) {
    // next_code_point moves i on, so the start of the character is kept: in "hi you" the blank
    // starts at 2 and ends the word begun at 0.
    const std::size_t at = i;
    const char32_t c = util::next_code_point(text, i);
    if (util::is_unicode_whitespace(c)) {
      if (word_start) found.push_back(text.substr(*word_start, at - *word_start));
      word_start.reset();
    } else if (!word_start) {
      word_start = at;
    }
  }
  // A word that reaches the end of the text has no blank after it to close it.
  if (word_start) found.push_back(text.substr(*word_start));
  return found;
}

std::string_view strip_non_alphanumeric(std::string_view word) {
  std::size_t begin = 0;
  std::size_t end = word.size();
  // The first and last characters that are letters or numbers bound it.
  std::optional<std::size_t> first;
  std::size_t i = 0;
  while (i < word.size()) {
    const std::size_t at = i;
    if (util::is_letter_or_number(util::next_code_point(word, i))) {
      if (!first) first = at;
      // i is already past the character here, so a last letter of several bytes is kept whole. For
      // "*hi!" first is 1 and end becomes 3, which gives "hi"; marks inside a word stay.
      end = i;
    }
  }
  if (!first) return {};
  begin = *first;
  return word.substr(begin, end - begin);
}

// The whole word must match, so "Hey," is a greeting and "history" is not, though it begins with
// "hi".
bool is_greeting(std::string_view first_word) {
  static constexpr std::array<std::string_view, 12> kGreetings = {
      "hi", "yo", "hey", "sup", "thx", "hiya", "hello", "howdy", "thank", "thanks", "morning", "evening"};
  const std::string word = util::unicode_lower(strip_non_alphanumeric(first_word));
  return std::find(kGreetings.begin(), kGreetings.end(), word) != kGreetings.end();
}

}  // namespace

Result<ChatReply> parse(std::string_view answer, const std::vector<KnownProject>& projects) {
  auto object = plan::extract_object(answer);
  if (!object) return fail("the chat brain did not return a JSON object");
  Wire wire = TRY_CONTEXT(read_wire(*object), "the chat answer has the wrong shape");
  ChatReply reply;
  reply.text = std::string(util::trim_unicode(wire.reply));
  // The text is required for either action, since a ChatReply must not be empty.
  if (reply.text.empty()) return fail("the chat reply is empty");
  const std::string_view action = util::trim_unicode(wire.action);
  if (action == "none") {
    reply.start = NoTask{};
  } else if (action == "task") {
    // The project is looked at for a task only; with "none" an unknown project does no harm.
    reply.start = TRY(task_project(wire.project, projects));
  } else {
    return fail("unknown chat action " + util::debug_quoted(action));
  }
  return reply;
}

// The order of the tests matters. A greeting wins over what follows it, and a question is caught
// before the word count, so "can you fix it?" does not start a task.
ChatReply fallback(const ChatContext& context) {
  const std::vector<std::string_view> message_words = words(util::trim_unicode(context.message));
  if (!message_words.empty() && is_greeting(message_words.front())) {
    return {"Hi! Tell me what you'd like changed in one of your projects and I'll get on it.", NoTask{}};
  }
  if (util::trim_unicode(context.message).ends_with('?')) {
    return {"I can't answer that right now, but tell me what to change and I'll do it.", NoTask{}};
  }
  // Three words are taken as enough to act on: "fix the login" starts a task, "fix login" gets the
  // request for more detail.
  if (message_words.size() >= 3) {
    Start start = TaskWithoutProject{};
    if (context.project) start = TaskInProject{*context.project};
    return {"On it. I'll get this done and tell you when it's ready.", std::move(start)};
  }
  return {"Tell me a little more about what you'd like changed, and I'll get on it.", NoTask{}};
}

ChatReply reply_with(const ChatContext& context, const plan::Ask& ask) {
  // The lambda gives TRY a function to return from, so a failed ask and a failed parse arrive at
  // the same place below.
  auto reply = [&]() -> Result<ChatReply> {
    const std::string answer = TRY(ask(prompt::prompt(context)));
    return parse(answer, context.projects);
  }();
  if (reply) return std::move(*reply);
  std::fprintf(stderr, "corvandel dot: chat answered from a template: %s\n", reply.error().full_message().c_str());
  return fallback(context);
}

}  // namespace corvandel::dot::chat
