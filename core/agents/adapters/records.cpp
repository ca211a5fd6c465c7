#include "core/agents/adapters/records.h"

#include <algorithm>

#include "core/base/util/json.h"
#include "core/base/util/text.h"

namespace corvandel::adapters::records {

std::optional<nlohmann::json> parse_line(std::string_view line) {
  auto parsed = util::parse_strict(line);
  if (!parsed) return std::nullopt;
  return std::move(*parsed);
}

const nlohmann::json* member(const nlohmann::json& value, const char* key) {
  if (!value.is_object()) return nullptr;
  auto it = value.find(key);
  return it == value.end() ? nullptr : &*it;
}

const std::string* string_member(const nlohmann::json& value, const char* key) {
  const nlohmann::json* found = member(value, key);
  return found != nullptr && found->is_string() ? &found->get_ref<const std::string&>() : nullptr;
}

namespace {

// As deep as parse_line lets arrays and objects nest.
constexpr int kQuickMaxDepth = 128;
// Longer numbers may overflow a double, which parse_line refuses.
constexpr std::size_t kQuickMaxNumber = 300;
// The key that stands for an array element in the path: no key is a lone quote.
constexpr std::string_view kElement = "\"";

// A recursive check of JSON text in the subset it accepts; false on
// anything else, which only means "not settled here".
class QuickScan {
 public:
  QuickScan(std::string_view text, std::span<const KeyPath> paths) : text_(text), paths_(paths), found_(paths.size()) {}

  std::optional<std::vector<std::optional<std::string_view>>> run() {
    skip_space();
    if (!value(0)) return std::nullopt;
    skip_space();
    if (at_ != text_.size()) return std::nullopt;
    return std::move(found_);
  }

 private:
  bool value(int depth) {
    if (at_ >= text_.size()) return false;
    switch (text_[at_]) {
      case '{': return object(depth + 1);
      case '[': return array(depth + 1);
      case '"': return string(nullptr);
      case 't': return word("true");
      case 'f': return word("false");
      case 'n': return word("null");
      default: return number();
    }
  }

  bool object(int depth) {
    if (depth > kQuickMaxDepth) return false;
    ++at_;
    skip_space();
    if (take('}')) return true;
    std::vector<std::string_view> keys;
    for (;;) {
      std::string_view key;
      if (at_ >= text_.size() || text_[at_] != '"' || !string(&key)) return false;
      // Keys hold no escape here, so equal bytes are equal keys.
      if (std::find(keys.begin(), keys.end(), key) != keys.end()) return false;
      keys.push_back(key);
      skip_space();
      if (!take(':')) return false;
      skip_space();
      path_.push_back(key);
      const bool read = member_value(depth);
      path_.pop_back();
      if (!read) return false;
      skip_space();
      if (take('}')) return true;
      if (!take(',')) return false;
      skip_space();
    }
  }

  // A wanted member's string is kept; any other value is only checked.
  bool member_value(int depth) {
    const auto wanted = std::find_if(paths_.begin(), paths_.end(), [&](const KeyPath& path) {
      return std::equal(path.begin(), path.end(), path_.begin(), path_.end());
    });
    if (wanted == paths_.end() || at_ >= text_.size() || text_[at_] != '"') return value(depth);
    std::string_view text;
    if (!string(&text)) return false;
    found_[static_cast<std::size_t>(wanted - paths_.begin())] = text;
    return true;
  }

  bool array(int depth) {
    if (depth > kQuickMaxDepth) return false;
    ++at_;
    skip_space();
    if (take(']')) return true;
    path_.push_back(kElement);
    for (;;) {
      if (!value(depth)) return false;
      skip_space();
      if (take(']')) break;
      if (!take(',')) return false;
      skip_space();
    }
    path_.pop_back();
    return true;
  }

  // With `plain`, the string's bytes when it holds no escape at all.
  bool string(std::string_view* plain) {
    const std::size_t start = ++at_;
    while (at_ < text_.size()) {
      const auto c = static_cast<unsigned char>(text_[at_]);
      if (c == '"') {
        if (plain != nullptr) *plain = text_.substr(start, at_ - start);
        ++at_;
        return true;
      }
      if (c < 0x20) return false;
      if (c == '\\') {
        if (plain != nullptr || at_ + 1 >= text_.size()) return false;
        const char escaped = text_[at_ + 1];
        if (std::string_view("\"\\/bfnrt").find(escaped) == std::string_view::npos) return false;
        at_ += 2;
        continue;
      }
      ++at_;
    }
    return false;
  }

  bool word(std::string_view expected) {
    if (text_.substr(at_, expected.size()) != expected) return false;
    at_ += expected.size();
    return true;
  }

  bool number() {
    const std::size_t start = at_;
    take('-');
    if (take('0')) {
      // a leading zero stands alone
    } else if (!digits()) {
      return false;
    }
    if (take('.') && !digits()) return false;
    if (at_ < text_.size() && (text_[at_] == 'e' || text_[at_] == 'E')) return false;
    return at_ - start <= kQuickMaxNumber;
  }

  bool digits() {
    const std::size_t start = at_;
    while (at_ < text_.size() && text_[at_] >= '0' && text_[at_] <= '9') ++at_;
    return at_ > start;
  }

  bool take(char c) {
    if (at_ >= text_.size() || text_[at_] != c) return false;
    ++at_;
    return true;
  }

  void skip_space() {
    while (at_ < text_.size() && std::string_view(" \t\n\r").find(text_[at_]) != std::string_view::npos) ++at_;
  }

  std::string_view text_;
  std::span<const KeyPath> paths_;
  std::vector<std::optional<std::string_view>> found_;
  std::vector<std::string_view> path_;
  std::size_t at_ = 0;
};

}  // namespace

std::optional<std::vector<std::optional<std::string_view>>> quick_strings(std::string_view line,
                                                                          std::span<const KeyPath> paths) {
  // Bytes outside UTF-8 are refused by the full parse; inside strings the
  // check below lets them through.
  if (!util::is_valid_utf8(line)) return std::nullopt;
  return QuickScan(line, paths).run();
}

}  // namespace corvandel::adapters::records
