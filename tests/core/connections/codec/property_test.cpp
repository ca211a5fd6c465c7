// Random documents in random layouts, random one-entry patches: the edited
// text must read back as the patched document, and every key and string
// that the patch did not touch must keep its bytes, along with everything
// between them.
#include <algorithm>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/connections/codec/codec.h"
#include "core/connections/codec/codec_internal.h"

namespace corvandel::connections::codec {
namespace {

using nlohmann::json;

// One seeded stream feeds the document, its layout and the patch, so a fixed seed replays the same
// run with the same standard library.
class Random {
 public:
  explicit Random(unsigned seed) : engine_(seed) {}
  // Gives 0 to n - 1, so n must be at least 1.
  int below(int n) { return std::uniform_int_distribution<int>(0, n - 1)(engine_); }
  bool chance(int percent) { return below(100) < percent; }
  // Letter, running number, underscore, as in s12_. The number does not repeat within a run, and
  // the underscore keeps k1_ from being found inside k12_, so a plain text search finds the right
  // token. Starting with a letter, a token is also a valid bare TOML key and does not read as a
  // number in YAML.
  std::string token(char kind) { return std::string(1, kind) + std::to_string(next_++) + "_"; }

 private:
  std::mt19937 engine_;
  int next_ = 0;
};

// Values the dialect can hold: TOML has no null.
json random_scalar(Random& random, ConfigFormat format) {
  switch (random.below(6)) {
    case 0: return random.token('s');
    case 1: return random.chance(50);
    case 2: return random.below(1000);
    case 3: return -1 - random.below(1000);
    // The half is exact in binary and keeps the decimal point in the text, so the value reads back
    // as the same float and not as an integer.
    case 4: return 0.5 + random.below(100);
    default: return format == ConfigFormat::Toml ? json(random.token('s')) : json(nullptr);
  }
}

json random_value(Random& random, ConfigFormat format, int depth) {
  int pick = random.below(10);
  // Documents start at depth 1, so objects can stand at depths 1 to 3, and depth 4 ends the
  // recursion. There the draws 0 to 3 fall through to the list branch, which then takes six draws
  // of ten.
  if (depth < 4 && pick < 4) {
    json object = json::object();
    int fields = random.below(4);
    for (int i = 0; i < fields; ++i) object[random.token('k')] = random_value(random, format, depth + 1);
    return object;
  }
  if (pick < 6) {
    json list = json::array();
    int elements = random.below(4);
    for (int i = 0; i < elements; ++i) list.push_back(random_scalar(random, format));
    return list;
  }
  return random_scalar(random, format);
}

json random_document(Random& random, ConfigFormat format) {
  json document = json::object();
  // At least one field, so a document is not empty; the TOML splice test takes the first key
  // without checking.
  int fields = 1 + random.below(5);
  for (int i = 0; i < fields; ++i) document[random.token('k')] = random_value(random, format, 1);
  return document;
}

// Writers of our own, so that the edits meet layouts the codec never wrote.
class JsonWriter {
 public:
  JsonWriter(Random& random, bool jsonc) : random_(random), jsonc_(jsonc) {}
  std::string write(const json& document) {
    unit_ = random_.chance(30) ? "\t" : std::string(2 + 2 * random_.below(2), ' ');
    std::string out;
    if (jsonc_ && random_.chance(50)) out += "// " + random_.token('c') + "\n";
    value(document, "", out);
    out += "\n";
    return out;
  }

 private:
  void comment_line(const std::string& indent, std::string& out) {
    if (!jsonc_ || !random_.chance(25)) return;
    out += random_.chance(50) ? indent + "// " + random_.token('c') + "\n"
                              : indent + "/* " + random_.token('c') + " */\n";
  }

  void value(const json& value, const std::string& indent, std::string& out) {
    if (!value.is_structured()) {
      out += value.dump();
      return;
    }
    bool object = value.is_object();
    // Lists and empty objects stay on one line, and so do about a fifth of the other objects. A
    // child decides for itself, so a one-line object can hold one that is spread over lines.
    bool inline_form = !object || value.empty() || random_.chance(20);
    out += object ? '{' : '[';
    std::string inner = indent + unit_;
    size_t i = 0;
    for (auto it = value.begin(); it != value.end(); ++it, ++i) {
      if (inline_form) {
        out += i > 0 ? " " : "";
      } else {
        out += "\n";
        comment_line(inner, out);
        out += inner;
      }
      if (object) out += json(it.key()).dump() + ": ";
      this->value(*it, inner, out);
      bool last = i + 1 == value.size();
      // A comma after the last member is valid only in JSONC, and only multi-line objects get one
      // here.
      if (!last || (!inline_form && jsonc_ && random_.chance(30))) out += ",";
    }
    if (!inline_form) out += "\n" + indent;
    out += object ? '}' : ']';
  }

  Random& random_;
  bool jsonc_;
  std::string unit_;
};

class TomlWriter {
 public:
  explicit TomlWriter(Random& random) : random_(random) {}
  std::string write(const json& document) {
    std::string out;
    section(document, {}, out);
    return out;
  }

 private:
  static std::string key(const std::string& name) { return name; }

  static std::string dotted(const std::vector<std::string>& path) {
    std::string out;
    for (const auto& name : path) out += (out.empty() ? "" : ".") + name;
    return out;
  }

  static std::string value(const json& value) {
    if (value.is_string()) return value.dump();
    if (value.is_array()) {
      std::string out = "[";
      for (size_t i = 0; i < value.size(); ++i) out += (i ? ", " : "") + TomlWriter::value(value[i]);
      return out + "]";
    }
    if (value.is_object()) {
      std::string out = "{";
      bool first = true;
      for (auto it = value.begin(); it != value.end(); ++it) {
        out += (first ? " " : ", ") + it.key() + " = " + TomlWriter::value(*it);
        first = false;
      }
      return out + (first ? "}" : " }");
    }
    return value.dump();
  }

  void comment(std::string& out) {
    if (random_.chance(20)) out += "# " + random_.token('c') + "\n";
  }

  // The lines of one section: plain values, inline tables and dotted keys;
  // the tables written as sections of their own follow it.
  void body(const json& object, const std::vector<std::string>& relative, const std::vector<std::string>& path,
            std::string& out, std::vector<std::pair<std::vector<std::string>, const json*>>& later) {
    for (auto it = object.begin(); it != object.end(); ++it) {
      auto inner = relative;
      inner.push_back(it.key());
      if (it->is_object() && !it->empty()) {
        // 0 writes an inline table, 1 dotted keys under the current header, 2 a section of its
        // own. An empty table skips the draw and becomes {}, as dotted keys would leave no line to
        // show it.
        int style = random_.below(3);
        if (style == 1) {
          // The relative path grows while path stays, because these lines still stand under the
          // same header. A section found below joins both: under [a], the relative names b and c
          // become [a.b.c].
          body(*it, inner, path, out, later);
          continue;
        }
        if (style == 2) {
          auto full = path;
          full.insert(full.end(), inner.begin(), inner.end());
          later.emplace_back(full, &*it);
          continue;
        }
      }
      comment(out);
      out += dotted(inner) + " = " + value(*it) + "\n";
    }
  }

  void section(const json& object, const std::vector<std::string>& path, std::string& out) {
    std::vector<std::pair<std::vector<std::string>, const json*>> later;
    // Every plain line has to come before the first sub-header, since a TOML key belongs to the
    // nearest header above it. That is why body only queues the tables that get a section; the
    // queued pointers refer into the document, which must outlive the loop below.
    body(object, {}, path, out, later);
    for (const auto& [sub_path, sub] : later) {
      out += random_.chance(50) ? "\n" : "";
      comment(out);
      out += "[" + dotted(sub_path) + "]\n";
      section(*sub, sub_path, out);
    }
  }

  Random& random_;
};

class YamlWriter {
 public:
  explicit YamlWriter(Random& random) : random_(random) {}
  std::string write(const json& document) {
    unit_ = std::string(random_.chance(50) ? 2 : 4, ' ');
    std::string out;
    if (random_.chance(30)) out += "# " + random_.token('c') + "\n";
    mapping(document, "", out);
    return out;
  }

 private:
  std::string scalar(const json& value) {
    if (value.is_string()) {
      int style = random_.below(3);
      const auto& text = value.get_ref<const std::string&>();
      return style == 0 ? text : style == 1 ? "'" + text + "'" : value.dump();
    }
    if (value.is_null()) return random_.chance(50) ? "~" : "null";
    return value.dump();
  }

  std::string flow(const json& value) {
    if (!value.is_structured()) return scalar(value);
    bool object = value.is_object();
    std::string out(1, object ? '{' : '[');
    bool first = true;
    for (auto it = value.begin(); it != value.end(); ++it) {
      out += first ? "" : ", ";
      first = false;
      if (object) out += it.key() + ": ";
      out += flow(*it);
    }
    return out + (object ? '}' : ']');
  }

  void mapping(const json& object, const std::string& indent, std::string& out) {
    for (auto it = object.begin(); it != object.end(); ++it) {
      if (random_.chance(20)) out += indent + "# " + random_.token('c') + "\n";
      out += indent + it.key() + ":";
      // Empty collections stay in flow form, as {} or []: a block with no entries would read as
      // null.
      bool filled = it->is_structured() && !it->empty();
      if (filled && it->is_object() && random_.chance(75)) {
        out += "\n";
        mapping(*it, indent + unit_, out);
      } else if (filled && it->is_array() && random_.chance(60)) {
        out += "\n";
        // YAML lets the dashes stand at the indent of the key above them, so both layouts occur.
        std::string items = random_.chance(50) ? indent : indent + unit_;
        for (const auto& element : *it) out += items + "- " + flow(element) + "\n";
      } else if (it->is_null() && random_.chance(30)) {
        out += "\n";
      } else {
        out += " " + flow(*it) + (random_.chance(20) ? "  # " + random_.token('c') : "") + "\n";
      }
    }
  }

  Random& random_;
  std::string unit_;
};

// A random object in the document (by JSON pointer), the root included.
json::json_pointer random_object(Random& random, const json& document) {
  std::vector<json::json_pointer> objects{json::json_pointer()};
  // Walks the document with an explicit stack. Lists are not entered, so patches land only in
  // objects, and the root is a candidate from the start, so there is always one to choose.
  std::vector<std::pair<json::json_pointer, const json*>> stack{{json::json_pointer(), &document}};
  while (!stack.empty()) {
    // A copy, since pop_back destroys the entry before its parts are used.
    auto [pointer, value] = stack.back();
    stack.pop_back();
    for (auto it = value->begin(); it != value->end(); ++it) {
      if (!it->is_object()) continue;
      auto child = pointer / it.key();
      objects.push_back(child);
      stack.emplace_back(child, &*it);
    }
  }
  return objects[random.below(static_cast<int>(objects.size()))];
}

// Keys and strings only: numbers, booleans and nulls are not unique, so a text search could not
// tell where they stand.
void collect_tokens(const json& value, std::set<std::string>& tokens) {
  if (value.is_string()) tokens.insert(value.get<std::string>());
  if (!value.is_structured()) return;
  for (auto it = value.begin(); it != value.end(); ++it) {
    if (value.is_object()) tokens.insert(it.key());
    collect_tokens(*it, tokens);
  }
}

// Applies one add, replace or remove to a random object; gives the tokens
// the patch took away or brought.
struct Patch {
  std::set<std::string> touched;
  // A table was removed or replaced: TOML may keep one table in several
  // places (dotted lines, sections), and moves a table that becomes a
  // plain value into its parent's lines, a change in more than one place.
  bool reshaped = false;
};

Patch random_patch(Random& random, ConfigFormat format, json& document) {
  auto pointer = random_object(random, document);
  json& object = document[pointer];
  // TOML repeats the names of enclosing tables in headers and dotted keys,
  // so the path to the change is part of it.
  std::set<std::string> touched;
  for (auto up = pointer; !up.empty(); up = up.parent_pointer()) touched.insert(up.back());
  // An empty object has nothing to replace or remove, so it can only gain an entry.
  int action = object.empty() ? 0 : random.below(3);
  if (action == 0) {
    std::string key = random.token('k');
    object[key] = random_value(random, format, 2);
    touched.insert(key);
    collect_tokens(object[key], touched);
    return {touched, false};
  }
  auto it = object.begin();
  std::advance(it, random.below(static_cast<int>(object.size())));
  std::string key = it.key();
  // Has to run before the erase or the replacement, which destroys the old value whose tokens
  // leave the text.
  collect_tokens(*it, touched);
  bool was_table = it->is_object() && !it->empty();
  if (action == 1) {
    object.erase(key);
    touched.insert(key);
    return {touched, was_table};
  }
  // The key is not added to touched here, so outside the cases below a replaced value must leave
  // the bytes of its own name alone.
  object[key] = random_value(random, format, 2);
  collect_tokens(object[key], touched);
  bool reshaped = was_table;
  // TOML writes the name again on every dotted line and header below it.
  if (reshaped || format == ConfigFormat::Toml) touched.insert(key);
  return {touched, reshaped};
}

// Every untouched token lies in the common prefix or in the common suffix
// of the two texts (each taken as long as it goes), so its bytes and all
// bytes from it to the start or end of the file stayed.
// For a change in two places: every line that holds an untouched token is
// still there as it was.
void expect_lines_kept(const std::string& before, const std::string& after, const json& document,
                       const std::set<std::string>& touched) {
  std::set<std::string> tokens;
  collect_tokens(document, tokens);
  for (const auto& token : tokens) {
    if (touched.count(token)) continue;
    size_t at = before.find(token);
    // On the first line rfind gives npos, so the line starts at 0. A last line without a newline
    // works too: substr cuts the oversized count at the end of the text.
    size_t start = before.rfind('\n', at);
    start = start == std::string::npos ? 0 : start + 1;
    std::string line = before.substr(start, before.find('\n', at) - start);
    // A line that also holds a touched token, such as a dotted key through a changed table, may
    // rightly change.
    bool holds_touched = std::any_of(touched.begin(), touched.end(),
                                     [&](const std::string& t) { return line.find(t) != std::string::npos; });
    if (holds_touched) continue;
    EXPECT_NE(after.find(line), std::string::npos) << "line " << line << " changed\n--- after\n" << after;
  }
}

void expect_untouched(const std::string& before, const std::string& after, const json& document,
                      const std::set<std::string>& touched) {
  size_t prefix = 0;
  while (prefix < before.size() && prefix < after.size() && before[prefix] == after[prefix]) ++prefix;
  size_t suffix = 0;
  while (suffix < before.size() && suffix < after.size() &&
         before[before.size() - 1 - suffix] == after[after.size() - 1 - suffix]) {
    ++suffix;
  }
  std::set<std::string> tokens;
  collect_tokens(document, tokens);
  for (const auto& token : tokens) {
    if (touched.count(token)) continue;
    size_t at = before.find(token);
    ASSERT_NE(at, std::string::npos) << token;
    // Turning "k1_: 5\nk2_: 6\n" into "k1_: 7\nk2_: 6\n" gives a prefix of 5 and a suffix of 8 in
    // 14 bytes. k1_ ends at 3, within the prefix, and k2_ starts at 7, past 14 - 8 = 6, so both
    // were kept. A token that only partly lies in either range counts as moved.
    bool kept = at + token.size() <= prefix || at >= before.size() - suffix;
    EXPECT_TRUE(kept) << "token " << token << " moved\n--- before\n" << before << "\n--- after\n" << after;
  }
}

void run_property(ConfigFormat format, const std::function<std::string(Random&, const json&)>& write,
                  unsigned seed) {
  Random random(seed);
  for (int round = 0; round < 300; ++round) {
    json original = random_document(random, format);
    std::string text = write(random, original);
    std::shared_ptr<const Syntax> syntax;
    auto document = parse(format, text, syntax);
    ASSERT_TRUE(document) << document.error().message() << "\n" << text;
    // Checks the test's own writer along with the reader: the later comparisons say something
    // about edit only when the text means what was written.
    ASSERT_TRUE(same_value(*document, original)) << text << "\n--- read\n" << document->dump() << "\n--- written\n" << original.dump();
    json patched = *document;
    auto patch = random_patch(random, format, patched);
    auto result = edit(format, text, *document, patched);
    ASSERT_TRUE(result) << result.error().message() << "\n--- text\n" << text << "\n--- wanted\n" << patched.dump(2);
    // Given the syntax kept from reading the text, the edit writes the same.
    auto kept = edit(format, text, syntax, *document, patched);
    ASSERT_TRUE(kept && *kept == *result) << (kept ? *kept : kept.error().message()) << "\n--- text\n" << text;
    auto read_back = parse(format, *result);
    ASSERT_TRUE(read_back && same_value(*read_back, patched)) << *result;
    if (patch.reshaped && format == ConfigFormat::Toml) {
      // Takes original and not patched, because only tokens of the old text can have been kept.
      expect_lines_kept(text, *result, original, patch.touched);
    } else {
      expect_untouched(text, *result, original, patch.touched);
    }
    // A failed check inside the two helpers ends at most the helper, so this stops the run at the
    // first bad round.
    if (::testing::Test::HasFailure()) return;
  }
}

TEST(CodecProperty, RandomJsonPatchesKeepUntouchedBytes) {
  run_property(ConfigFormat::Json, [](Random& random, const json& d) { return JsonWriter(random, false).write(d); }, 7);
}

TEST(CodecProperty, RandomTomlPatchesKeepUntouchedBytes) {
  run_property(ConfigFormat::Toml, [](Random& random, const json& d) { return TomlWriter(random).write(d); }, 13);
}

// The paths of every table in a document, the root's included.
void table_paths(const json& object, std::vector<std::string>& path, std::vector<std::vector<std::string>>& out) {
  // Stored on the way in, so a parent precedes its children. path is one shared buffer: each push
  // is undone after the recursion, and out keeps copies.
  out.push_back(path);
  for (auto it = object.begin(); it != object.end(); ++it) {
    if (!it->is_object()) continue;
    path.push_back(it.key());
    table_paths(*it, path, out);
    path.pop_back();
  }
}

// Random lines spliced into random TOML files, headers and keys that reuse
// the file's own names among them: the read back through the edited
// sections alone may say yes only where the whole edited text reads as the
// document asked for.
TEST(CodecProperty, TomlSectionsReadBackSaysYesOnlyWhereTheWholeTextAgrees) {
  Random random(19);
  size_t said_yes = 0;
  for (int round = 0; round < 1500; ++round) {
    const json original = random_document(random, ConfigFormat::Toml);
    const std::string text = TomlWriter(random).write(original);
    std::vector<std::vector<std::string>> tables;
    std::vector<std::string> path;
    table_paths(original, path, tables);
    auto name_of = [&](const std::vector<std::string>& at) {
      std::string out;
      for (const auto& key : at) out += (out.empty() ? "" : ".") + key;
      return out;
    };
    const auto& table = tables[static_cast<size_t>(random.below(static_cast<int>(tables.size())))];
    const std::string own = table.empty() ? random.token('k') : name_of(table);
    const std::string other = original.begin().key();
    // Some of these lines reopen or redefine tables of the file. The lone triple quote and the
    // unclosed z = [ can change how the lines after them read, which a look at the edited sections
    // alone could miss.
    const std::vector<std::string> lines = {
        "[" + own + "]\n",           "[" + own + "." + random.token('k') + "]\n",
        "[[" + own + "]]\n",         "[" + other + "]\n",
        "x = 1\n",                   other + " = 2\n",
        other + ".y = 3\n",          "\"\"\"\n",
        "# note\n",                  "\n",
        "z = [\n",                   "[" + random.token('k') + "]\n",
    };
    std::vector<size_t> starts = {0};
    // Collects every line start, and the end of the text after its last newline, so a splice can
    // also append.
    for (size_t i = text.find('\n'); i != std::string::npos; i = text.find('\n', i + 1)) starts.push_back(i + 1);
    const size_t begin = starts[static_cast<size_t>(random.below(static_cast<int>(starts.size())))];
    size_t end = begin;
    // About six in ten splices only insert. The others also remove whole lines from begin to end,
    // or nothing when the drawn end does not lie after begin.
    if (random.chance(40)) {
      end = starts[static_cast<size_t>(random.below(static_cast<int>(starts.size())))];
      if (end < begin) end = begin;
    }
    std::string inserted;
    // Counts down from 0, 1 or 2 to 0, so one to three lines go in.
    for (int n = random.below(3); n >= 0; --n) inserted += lines[static_cast<size_t>(random.below(static_cast<int>(lines.size())))];
    const std::vector<detail::Splice> splices = {{begin, end, inserted}};
    const std::string edited = detail::apply_splices(text, splices, "overlap").value();
    const auto whole = parse(ConfigFormat::Toml, edited);
    // The original is a wrong answer whenever the splice changed a value, the whole parse is the
    // right one, and the copy with one more key is a near miss. Generated names end in an
    // underscore, so extra is not there already.
    std::vector<json> wanted = {original};
    if (whole) {
      wanted.push_back(*whole);
      json more = *whole;
      more["extra"] = 1;
      wanted.push_back(more);
    }
    for (const json& after : wanted) {
      // A no is acceptable even for the right document, since it is only a refusal to answer; a
      // yes binds. If the whole text does not parse, any yes fails the test.
      if (!detail::toml_sections_read_back(text, splices, after)) continue;
      ++said_yes;
      ASSERT_TRUE(whole && same_value(*whole, after)) << "--- text\n" << text << "--- edited\n" << edited;
    }
  }
  // The random splices reach the quick path, not only its refusals.
  EXPECT_GT(said_yes, 50u);
}

TEST(CodecProperty, RandomYamlPatchesKeepUntouchedBytes) {
  run_property(ConfigFormat::Yaml, [](Random& random, const json& d) { return YamlWriter(random).write(d); }, 17);
}

TEST(CodecProperty, RandomJsoncPatchesKeepUntouchedBytesAndComments) {
  // Comment texts are tokens too but belong to no document, so they are not looked up themselves;
  // they are covered by the unchanged bytes around the tokens that are.
  run_property(ConfigFormat::Jsonc, [](Random& random, const json& d) { return JsonWriter(random, true).write(d); }, 11);
}

}  // namespace
}  // namespace corvandel::connections::codec
