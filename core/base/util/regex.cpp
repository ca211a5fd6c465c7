#include "core/base/util/regex.h"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>

namespace corvandel::util {

namespace {

// Backtracking budget of one match attempt; generous for real patterns,
// small enough that a pathological one gives up within a fraction of a second.
constexpr uint32_t kMatchLimit = 10'000'000;
// Nesting of backtracking frames (interpreter) and their heap use in KiB.
constexpr uint32_t kDepthLimit = 1'000'000;
constexpr uint32_t kHeapLimitKib = 256 * 1024;
// A JIT match first runs on a small machine stack; one that needs more
// (a long run of a repeated group) is retried once on a stack this large.
constexpr size_t kLargeJitStack = 256 * 1024 * 1024;

constexpr uint32_t kCompileOptions =
    PCRE2_UTF | PCRE2_UCP | PCRE2_MATCH_INVALID_UTF | PCRE2_DOLLAR_ENDONLY | PCRE2_ALT_CIRCUMFLEX;

struct CodeFree {
  void operator()(pcre2_code* code) const { pcre2_code_free(code); }
};
struct MatchContextFree {
  void operator()(pcre2_match_context* context) const { pcre2_match_context_free(context); }
};
struct CompileContextFree {
  void operator()(pcre2_compile_context* context) const { pcre2_compile_context_free(context); }
};
struct MatchDataFree {
  void operator()(pcre2_match_data* data) const { pcre2_match_data_free(data); }
};
struct JitStackFree {
  void operator()(pcre2_jit_stack* stack) const { pcre2_jit_stack_free(stack); }
};
using MatchData = std::unique_ptr<pcre2_match_data, MatchDataFree>;

uint32_t pcre_flags(unsigned flags) {
  uint32_t options = 0;
  if (flags & Regex::kCaseless) options |= PCRE2_CASELESS;
  if (flags & Regex::kMultiline) options |= PCRE2_MULTILINE;
  if (flags & Regex::kDotAll) options |= PCRE2_DOTALL;
  if (flags & Regex::kConfinedStarts) options |= PCRE2_USE_OFFSET_LIMIT;
  // A search confined to a short span gains nothing from PCRE2's start-up
  // checks, and one of them (a required character looked for up to the
  // text's end) would cost a scan of the rest of the text per span.
  if ((flags & Regex::kConfinedStarts) && !(flags & Regex::kLongSpans)) options |= PCRE2_NO_START_OPTIMIZE;
  return options;
}

std::string pcre_error_text(int code) {
  PCRE2_UCHAR buffer[256];
  int length = pcre2_get_error_message(code, buffer, sizeof buffer);
  if (length < 0) return fmt::format("PCRE2 error {}", code);
  return std::string(reinterpret_cast<const char*>(buffer), static_cast<size_t>(length));
}

// A "$N" or "${N}" reference starting at `at` (a '$'): the group number and
// the length of the reference, or none when the text there is not one.
std::optional<std::pair<size_t, size_t>> group_reference(std::string_view text, size_t at) {
  bool braced = at + 1 < text.size() && text[at + 1] == '{';
  size_t digits = at + (braced ? 2 : 1);
  size_t end = digits;
  size_t group = 0;
  while (end < text.size() && end - digits < 9 && text[end] >= '0' && text[end] <= '9') {
    group = group * 10 + static_cast<size_t>(text[end] - '0');
    ++end;
  }
  if (end == digits) return std::nullopt;
  if (braced) {
    if (end >= text.size() || text[end] != '}') return std::nullopt;
    ++end;
  }
  return std::pair{group, end - at};
}

// Appends a replacement template expanded for one match.
void append_expanded(std::string& out, const Match& match, std::string_view replacement) {
  for (size_t i = 0; i < replacement.size();) {
    if (replacement[i] == '$' && i + 1 < replacement.size() && replacement[i + 1] == '$') {
      out.push_back('$');
      i += 2;
    } else if (auto reference = replacement[i] == '$' ? group_reference(replacement, i) : std::nullopt) {
      if (auto text = match.group(reference->first)) out.append(*text);
      i += reference->second;
    } else {
      out.push_back(replacement[i++]);
    }
  }
}

}  // namespace

struct Regex::Compiled {
  std::string pattern;
  std::unique_ptr<pcre2_code, CodeFree> code;
  // Holds only the limits; pcre2_match reads it, so threads may share it.
  std::unique_ptr<pcre2_match_context, MatchContextFree> limits;
  size_t group_count = 0;

  MatchData new_match_data() const {
    return MatchData(pcre2_match_data_create_from_pattern(code.get(), nullptr));
  }

  // Match data of the calling thread, for a search that reads it before it
  // returns and runs no caller code meanwhile: a search run that often
  // (each chunk of a terminal's output) would otherwise allocate it each time.
  pcre2_match_data* shared_match_data() const {
    thread_local MatchData kept;
    if (!kept || pcre2_get_ovector_count(kept.get()) <= group_count) {
      kept.reset(pcre2_match_data_create(static_cast<uint32_t>(group_count + 1), nullptr));
    }
    return kept.get();
  }

  // Runs one match; true when it matched. Errors (a limit reached) count
  // as no match.
  bool run(std::string_view text, size_t from, uint32_t options, pcre2_match_data* data) const {
    return run_code(text, from, options, data) > 0;
  }

  int run_code(std::string_view text, size_t from, uint32_t options, pcre2_match_data* data,
               pcre2_match_context* context = nullptr) const {
    if (context == nullptr) context = limits.get();
    auto subject = reinterpret_cast<PCRE2_SPTR>(text.data());
    int rc = pcre2_match(code.get(), subject, text.size(), from, options, data, context);
    if (rc == PCRE2_ERROR_JIT_STACKLIMIT) rc = run_on_large_stack(subject, text.size(), from, options, data, context);
    return rc;
  }

  int run_on_large_stack(PCRE2_SPTR subject, size_t length, size_t from, uint32_t options,
                         pcre2_match_data* data, pcre2_match_context* base) const {
    std::unique_ptr<pcre2_jit_stack, JitStackFree> stack(
        pcre2_jit_stack_create(64 * 1024, kLargeJitStack, nullptr));
    std::unique_ptr<pcre2_match_context, MatchContextFree> context(pcre2_match_context_copy(base));
    if (!stack || !context) return PCRE2_ERROR_NOMEMORY;
    pcre2_jit_stack_assign(context.get(), nullptr, stack.get());
    return pcre2_match(code.get(), subject, length, from, options, data, context.get());
  }

  Match to_match(std::string_view text, pcre2_match_data* data) const {
    const PCRE2_SIZE* ovector = pcre2_get_ovector_pointer(data);
    std::vector<std::optional<Span>> groups(group_count + 1);
    for (size_t i = 0; i <= group_count; ++i) {
      if (ovector[2 * i] == PCRE2_UNSET) continue;
      groups[i] = Span{ovector[2 * i], ovector[2 * i + 1]};
    }
    return Match(text, std::move(groups));
  }
};

std::optional<Span> Match::span(size_t group) const {
  if (group >= groups_.size()) return std::nullopt;
  return groups_[group];
}

std::optional<std::string_view> Match::group(size_t group) const {
  auto found = span(group);
  if (!found) return std::nullopt;
  return text_of(*found);
}

Regex Regex::compile_builtin(std::string_view pattern, const char* what, unsigned flags) {
  auto compiled = compile(pattern, flags);
  if (!compiled) {
    std::fprintf(stderr, "%s: %s\n", what, compiled.error().full_message().c_str());
    std::abort();
  }
  return std::move(*compiled);
}

Result<Regex> Regex::compile(std::string_view pattern, unsigned flags) {
  std::unique_ptr<pcre2_compile_context, CompileContextFree> compile_context(pcre2_compile_context_create(nullptr));
  if (!compile_context) return fail("regex: out of memory");
  pcre2_set_newline(compile_context.get(), PCRE2_NEWLINE_LF);

  int error_code = 0;
  PCRE2_SIZE error_offset = 0;
  pcre2_code* raw = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(),
                                  kCompileOptions | pcre_flags(flags), &error_code, &error_offset,
                                  compile_context.get());
  if (raw == nullptr) {
    return fail(fmt::format("invalid regex at offset {}: {}", error_offset, pcre_error_text(error_code)));
  }

  auto compiled = std::make_shared<Compiled>();
  compiled->pattern = std::string(pattern);
  compiled->code.reset(raw);
  // Without JIT support the interpreter runs the same pattern, only slower.
  (void)pcre2_jit_compile(raw, PCRE2_JIT_COMPLETE | ((flags & kGrowing) ? PCRE2_JIT_PARTIAL_SOFT : 0));

  uint32_t captures = 0;
  pcre2_pattern_info(raw, PCRE2_INFO_CAPTURECOUNT, &captures);
  compiled->group_count = captures;

  compiled->limits.reset(pcre2_match_context_create(nullptr));
  if (!compiled->limits) return fail("regex: out of memory");
  pcre2_set_match_limit(compiled->limits.get(), kMatchLimit);
  pcre2_set_depth_limit(compiled->limits.get(), kDepthLimit);
  pcre2_set_heap_limit(compiled->limits.get(), kHeapLimitKib);
  return Regex(std::move(compiled));
}

std::optional<Match> Regex::find(std::string_view text, size_t from) const {
  if (from > text.size()) return std::nullopt;
  pcre2_match_data* data = compiled_->shared_match_data();
  if (!data || !compiled_->run(text, from, 0, data)) return std::nullopt;
  return compiled_->to_match(text, data);
}

Regex::Growing Regex::find_growing(std::string_view text, size_t from) const {
  if (from > text.size()) return {};
  pcre2_match_data* data = compiled_->shared_match_data();
  if (!data) return {};
  const int rc = compiled_->run_code(text, from, PCRE2_PARTIAL_SOFT, data);
  const PCRE2_SIZE* ovector = pcre2_get_ovector_pointer(data);
  if (rc > 0) return Growing{Span{ovector[0], ovector[1]}, std::nullopt};
  if (rc == PCRE2_ERROR_PARTIAL) return Growing{std::nullopt, ovector[0]};
  return {};
}

void Regex::for_each_match(std::string_view text, const std::function<void(const Match&)>& visit) const {
  MatchData data = compiled_->new_match_data();
  if (!data) return;
  size_t from = 0;
  uint32_t options = 0;
  while (from <= text.size()) {
    // The search is unanchored, so a failure means no match lies further on.
    if (!compiled_->run(text, from, options, data.get())) return;
    Match match = compiled_->to_match(text, data.get());
    visit(match);
    from = match.end();
    options = match.start() == match.end() ? PCRE2_NOTEMPTY_ATSTART : 0;
  }
}

void Regex::for_each_match_in(std::string_view text, const std::vector<Span>& starts,
                              const std::function<void(const Match&)>& visit) const {
  MatchData data = compiled_->new_match_data();
  // The limits stay shared; the bound on where a match may start is this
  // search's own.
  std::unique_ptr<pcre2_match_context, MatchContextFree> context(
      pcre2_match_context_copy(compiled_->limits.get()));
  if (!data || !context) return;
  size_t from = 0;
  std::optional<size_t> empty_at;  // the end of an empty match, where the next may not be empty
  for (const Span& span : starts) {
    from = std::max(from, span.start);
    while (from < span.end && from <= text.size()) {
      pcre2_set_offset_limit(context.get(), span.end - 1);
      const uint32_t options = empty_at == from ? PCRE2_NOTEMPTY_ATSTART : 0;
      if (compiled_->run_code(text, from, options, data.get(), context.get()) <= 0) break;
      Match match = compiled_->to_match(text, data.get());
      visit(match);
      from = match.end();
      empty_at = match.start() == match.end() ? std::optional<size_t>(from) : std::nullopt;
    }
  }
}

std::vector<Match> Regex::find_all(std::string_view text) const {
  std::vector<Match> matches;
  for_each_match(text, [&](const Match& match) { matches.push_back(match); });
  return matches;
}

std::string Regex::replace_all(std::string_view text, std::string_view replacement, size_t* replaced) const {
  return replace_all(
      text, [&](const Match& match) { return expand(match, replacement); }, replaced);
}

std::string Regex::replace_all(std::string_view text, const std::function<std::string(const Match&)>& replacement,
                               size_t* replaced) const {
  std::string out;
  size_t copied_to = 0;
  size_t count = 0;
  for_each_match(text, [&](const Match& match) {
    out.append(text.substr(copied_to, match.start() - copied_to));
    out.append(replacement(match));
    copied_to = match.end();
    ++count;
  });
  if (count == 0) out.assign(text);
  else out.append(text.substr(copied_to));
  if (replaced) *replaced = count;
  return out;
}

std::string Regex::expand(const Match& match, std::string_view replacement) {
  std::string out;
  append_expanded(out, match, replacement);
  return out;
}

size_t Regex::group_count() const { return compiled_->group_count; }

const std::string& Regex::pattern() const { return compiled_->pattern; }

}  // namespace corvandel::util
