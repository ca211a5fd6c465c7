// The configuration vocabulary: every key the program accepts, with its
// value kind, default, overriding variable and help texts.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace corvandel::config::keys {

// A configured value. Int keys hold Int; Bool and AlwaysFalse hold Bool;
// Providers holds List; every other kind holds Text, even when empty.
struct Val {
  using Int = std::int64_t;
  using Bool = bool;
  using Text = std::string;
  using List = std::vector<std::string>;
  std::variant<Int, Bool, Text, List> v;

  const Int* as_int() const { return std::get_if<Int>(&v); }
  const Bool* as_bool() const { return std::get_if<Bool>(&v); }
  const Text* as_text() const { return std::get_if<Text>(&v); }
  const List* as_list() const { return std::get_if<List>(&v); }
  bool operator==(const Val&) const = default;
};

// Value kinds with their arguments; the acceptance rules live in the parser
// and in config::values.
namespace kind {
struct Int {
  std::int64_t min;
  std::int64_t max;
};
struct Bool {};
struct AlwaysFalse {};
struct Choice {
  std::span<const std::string_view> words;
};
struct Providers {};
struct Path {};
struct Bind {};
struct Url {};
struct EnvName {};
struct ModelId {};
struct MemoryBackend {};
struct IdList {};
}  // namespace kind

using Kind = std::variant<kind::Int, kind::Bool, kind::AlwaysFalse, kind::Choice, kind::Providers,
                          kind::Path, kind::Bind, kind::Url, kind::EnvName, kind::ModelId,
                          kind::MemoryBackend, kind::IdList>;

// The default of one row.
struct DefaultValue {
  struct None {};
  struct Int {
    std::int64_t value;
  };
  struct Bool {
    bool value;
  };
  struct List {
    std::span<const std::string_view> items;
  };
  struct Text {
    std::string_view text;
  };
  std::variant<None, Int, Bool, List, Text> v;

  // The default as a configured value; none for a key without default.
  std::optional<Val> value() const;
};

struct KeySpec {
  Kind kind;
  DefaultValue default_value;
  std::string_view key;
  // Short name of the feature that reads the key; empty when nothing does yet.
  std::string_view applies_to;
  std::string_view description;
  std::optional<std::string_view> env;
  // Whether a project file may set the key; otherwise only the user file.
  bool project;
};

// The whole table, sorted by key.
extern const std::array<KeySpec, 47> KEYS;

// The row whose key equals `key` exactly; none for sections and prefixes.
const KeySpec* find(std::string_view key);

// The default endpoint of opencode.base_url, also quoted in the Url
// expectation text.
inline constexpr std::string_view DEFAULT_OPENCODE_BASE_URL = "https://api.studio.nebius.com/v1/";

}  // namespace corvandel::config::keys
