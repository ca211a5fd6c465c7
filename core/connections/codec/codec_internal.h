// The dialects' readers and editors behind codec.h; nobody outside the
// codec (and its tests) includes this.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "core/base/util/error.h"
#include "core/connections/codec/splice.h"

namespace corvandel::connections::codec {

// Each dialect that keeps its reader's tree derives its own.
struct Syntax {
  virtual ~Syntax() = default;
};

}  // namespace corvandel::connections::codec

namespace corvandel::connections::codec::detail {

inline bool is_digit(char c) { return c >= '0' && c <= '9'; }
inline bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
// One pass over the whole text that the compiler turns into wide steps.
inline bool is_ascii(std::string_view text) {
  unsigned char seen = 0;
  for (char c : text) seen |= static_cast<unsigned char>(c);
  return seen < 0x80;
}

inline constexpr int kMaxDepth = 40;
// Far beyond the 40 levels a document may have, yet shallow enough that
// the recursive readers cannot run out of stack on hostile input.
inline constexpr int kMaxTreeDepth = 256;
inline constexpr size_t kMaxListElements = 4000;
inline constexpr size_t kMaxObjectFields = 2000;

inline constexpr std::string_view kTooDeep = "Configuration nesting exceeds the supported limit";
inline constexpr std::string_view kListTooLong = "Configuration list exceeds the supported limit";
inline constexpr std::string_view kTooManyFields = "Configuration has too many fields";
inline constexpr std::string_view kNotObject = "Configuration must be an object";

// Empty or only Unicode white space.
bool is_blank(std::string_view text);

// The nesting, list and field limits on a value standing at `depth`.
[[nodiscard]] Result<void> bounded(const nlohmann::json& value, int depth);

// A dialect editor's new text. `verified`: the editor has already shown
// that the text reads back as exactly the document asked for, by reading
// only what changed; otherwise the whole text is read back.
struct Edited {
  std::string text;
  bool verified = false;
};

// Whether two objects (lists) hold the same members except perhaps the
// one named (numbered) `skipped`, which both hold.
bool same_but(const nlohmann::json& a, const nlohmann::json& b, const std::string& skipped);
bool same_but(const nlohmann::json& a, const nlohmann::json& b, size_t skipped);

// What a reader saw of the limits while it built a document: when no value
// went past them, the document need not be walked again for `bounded`.
class LimitsSeen {
 public:
  void value_at(int depth) { exceeded_ = exceeded_ || depth > kMaxDepth; }
  void list_of(size_t size) { exceeded_ = exceeded_ || size > kMaxListElements; }
  void object_of(size_t size) { exceeded_ = exceeded_ || size > kMaxObjectFields; }
  bool exceeded() const { return exceeded_; }

 private:
  bool exceeded_ = false;
};

// Non-blank text only: blank text is handled once, in codec.cpp. With
// `kept`, the tree read is kept there for edit_json.
[[nodiscard]] Result<nlohmann::json> parse_json(std::string_view text, bool jsonc,
                                                std::shared_ptr<const Syntax>* kept = nullptr);
// `syntax`: what parse_json kept from this very text, or none.
[[nodiscard]] Result<Edited> edit_json(std::string_view text, bool jsonc, const nlohmann::json& before,
                                       const nlohmann::json& after, const Syntax* syntax = nullptr);

// With `kept`, the tree read is kept there for edit_toml; with `seen`, the
// limits are watched as the document is built.
[[nodiscard]] Result<nlohmann::json> parse_toml(std::string_view text,
                                                std::shared_ptr<const Syntax>* kept = nullptr,
                                                LimitsSeen* seen = nullptr);
// `syntax`: what parse_toml kept from this very text, or none.
[[nodiscard]] Result<Edited> edit_toml(std::string_view text, const nlohmann::json& before,
                                       const nlohmann::json& after, const Syntax* syntax = nullptr);
// Whether `text` (a valid file of the dialect) with `splices` applied
// reads back as `after`, shown by reading again only what the splices
// changed; false when that cannot be shown, and the whole edited text must
// be read back. Editors run the same check on the trees they hold.
bool json_reads_back(std::string_view text, bool jsonc, const std::vector<Splice>& splices,
                     const nlohmann::json& after);
bool toml_reads_back(std::string_view text, const std::vector<Splice>& splices, const nlohmann::json& after);
// The first of the TOML checks: the whole sections the splices fall in,
// read alone.
bool toml_sections_read_back(std::string_view text, const std::vector<Splice>& splices, const nlohmann::json& after);
bool yaml_reads_back(std::string_view text, const std::vector<Splice>& splices, const nlohmann::json& after);

// A JSON value as TOML value text (inline arrays and tables, keys in order).
[[nodiscard]] Result<std::string> toml_value(const nlohmann::json& value);

// As parse_toml and edit_toml.
[[nodiscard]] Result<nlohmann::json> parse_yaml(std::string_view text,
                                                std::shared_ptr<const Syntax>* kept = nullptr,
                                                LimitsSeen* seen = nullptr);
[[nodiscard]] Result<Edited> edit_yaml(std::string_view text, const nlohmann::json& before,
                                       const nlohmann::json& after, const Syntax* syntax = nullptr);

}  // namespace corvandel::connections::codec::detail
