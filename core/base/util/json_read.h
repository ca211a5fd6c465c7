// Typed field reading for records' from_json. Needs the full nlohmann
// header, so only .cpp files include it.
//
//   auto r = TRY(util::ObjectReader::open(value, "struct Server"));
//   auto name = TRY(r.required<std::string>("name"));
//   auto port = TRY(r.optional<std::uint16_t>("port"));
//   TRY(r.finish_deny_unknown());
//
// Error texts: "missing field `port`", "field `port`: invalid type:
// floating point `1.0`, expected u16", "field `port`: invalid value:
// integer `65536`, expected u16", "unknown field `x`, expected `a` or `b`".
#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/base/util/error.h"
#include "core/base/util/json.h"

namespace corvandel::util {

// "invalid type: <value>, expected <expected>"
Error json_invalid_type(const nlohmann::json& value, std::string_view expected);
// "invalid value: <value>, expected <expected>"
Error json_invalid_value(const nlohmann::json& value, std::string_view expected);

// Reads a text that must be one of `names` and gives its index, so that an
// enum whose values follow the names' order reads as
// `static_cast<E>(TRY(read_variant_index(value, kNames)))`. Fails with
// "invalid type: <value>, expected variant identifier" or "unknown variant
// `x`, expected `a` or `b`" (three or more: "expected one of `a`, `b`, `c`").
[[nodiscard]] Result<std::size_t> read_variant_index(const nlohmann::json& value,
                                                     std::span<const std::string_view> names);

// The variant of an internally tagged object, whose tag member (`tag_key`)
// may stand anywhere in it, as its index among `tags`. Fails as
// ObjectReader::open for a non-object (naming `expected`), with "missing
// field `<tag_key>`", or as read_variant_index.
[[nodiscard]] Result<std::size_t> read_tag(const nlohmann::json& value, std::string_view expected,
                                           std::string_view tag_key, std::span<const std::string_view> tags);
// A copy of the object without `key`: what a tagged variant reads its own
// keys from, so that a refused key is answered with only those.
nlohmann::json without_key(const nlohmann::json& object, std::string_view key);

namespace json_detail {

Result<std::int64_t> read_signed(const nlohmann::json& value, std::int64_t min, std::int64_t max,
                                 std::string_view type_name);
Result<std::uint64_t> read_unsigned(const nlohmann::json& value, std::uint64_t max, std::string_view type_name);
Result<bool> read_bool(const nlohmann::json& value);
Result<std::string> read_string(const nlohmann::json& value);
Result<double> read_double(const nlohmann::json& value);
Result<void> expect_array(const nlohmann::json& value);
Error element_context(Error error, std::size_t index);

// The T of a reader function returning Result<T>.
template <class Read>
using ReadValueType = typename std::invoke_result_t<Read&, const nlohmann::json&>::value_type;

template <class T>
struct IsVector : std::false_type {};
template <class T>
struct IsVector<std::vector<T>> : std::true_type {};

template <class T>
constexpr std::string_view integer_name() {
  constexpr bool s = std::is_signed_v<T>;
  switch (sizeof(T)) {
    case 1: return s ? "i8" : "u8";
    case 2: return s ? "i16" : "u16";
    case 4: return s ? "i32" : "u32";
    default: return s ? "i64" : "u64";
  }
}

}  // namespace json_detail

// Reads an array, each element with `read`; a failing element is named
// ("element 2: ...").
template <class Read, class T = json_detail::ReadValueType<Read>>
Result<std::vector<T>> read_json_array(const nlohmann::json& value, Read&& read) {
  TRY(json_detail::expect_array(value));
  std::vector<T> out;
  out.reserve(value.size());
  for (std::size_t i = 0; i < value.size(); ++i) {
    auto element = read(value[i]);
    if (!element) return fail(json_detail::element_context(std::move(element).error(), i));
    out.push_back(std::move(*element));
  }
  return out;
}

// A reader of arrays for ObjectReader's fields:
// `r.required("servers", util::array_of(read_server))`.
template <class Read>
auto array_of(Read read) {
  return [read](const nlohmann::json& value) { return read_json_array(value, read); };
}

// Reads one value as T: bool, std::string, any integer type (width and sign
// checked exactly; a number with a fraction or exponent is no integer),
// double, nlohmann::json as it is, or a std::vector of these.
template <class T>
Result<T> read_json_value(const nlohmann::json& value) {
  if constexpr (std::is_same_v<T, nlohmann::json>) {
    return value;
  } else if constexpr (std::is_same_v<T, bool>) {
    return json_detail::read_bool(value);
  } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
    auto n = TRY(json_detail::read_signed(value, std::numeric_limits<T>::min(), std::numeric_limits<T>::max(),
                                          json_detail::integer_name<T>()));
    return static_cast<T>(n);
  } else if constexpr (std::is_integral_v<T>) {
    auto n = TRY(json_detail::read_unsigned(value, std::numeric_limits<T>::max(), json_detail::integer_name<T>()));
    return static_cast<T>(n);
  } else if constexpr (std::is_same_v<T, double>) {
    return json_detail::read_double(value);
  } else if constexpr (std::is_same_v<T, std::string>) {
    return json_detail::read_string(value);
  } else if constexpr (json_detail::IsVector<T>::value) {
    return read_json_array(value, read_json_value<typename T::value_type>);
  } else {
    static_assert(!sizeof(T), "no JSON reader for this type; pass a reader function");
  }
}

// A field that may be missing, null, or hold a value.
template <class T>
class Nullable {
 public:
  static Nullable missing() { return Nullable(State::Missing, std::nullopt); }
  static Nullable null() { return Nullable(State::Null, std::nullopt); }
  static Nullable of(T value) { return Nullable(State::Value, std::move(value)); }

  bool is_missing() const { return state_ == State::Missing; }
  bool is_null() const { return state_ == State::Null; }
  bool has_value() const { return state_ == State::Value; }
  const T& value() const { return *value_; }
  T& value() { return *value_; }
  // Missing and null both as nullopt.
  const std::optional<T>& as_optional() const { return value_; }

 private:
  enum class State { Missing, Null, Value };
  Nullable(State state, std::optional<T> value) : state_(state), value_(std::move(value)) {}
  State state_;
  std::optional<T> value_;
};

// Reads the members of one JSON object. Each key asked for is remembered,
// so finish_deny_unknown can refuse the keys a record does not list. The
// object must outlive the reader.
class ObjectReader {
 public:
  // Fails with "invalid type: <value>, expected <expected>" unless the value
  // is an object; `expected` names the record, e.g. "struct Server".
  [[nodiscard]] static Result<ObjectReader> open(const nlohmann::json& value, std::string_view expected);
  // The reader keeps a pointer to the object, so a temporary would dangle.
  static Result<ObjectReader> open(const nlohmann::json&& value, std::string_view expected) = delete;

  // A key that must be present and not null.
  template <class T>
  [[nodiscard]] Result<T> required(std::string_view key) {
    return required(key, read_json_value<T>);
  }
  // Absent or null gives nullopt.
  template <class T>
  [[nodiscard]] Result<std::optional<T>> optional(std::string_view key) {
    return optional(key, read_json_value<T>);
  }
  // Tells missing, null and a value apart.
  template <class T>
  [[nodiscard]] Result<Nullable<T>> nullable(std::string_view key) {
    return nullable(key, read_json_value<T>);
  }

  // The same with a reader of our own for the value, e.g. a nested
  // record's from_json: `Result<T> read(const nlohmann::json&)`.
  template <class Read, class T = json_detail::ReadValueType<Read>>
  [[nodiscard]] Result<T> required(std::string_view key, Read&& read) {
    const nlohmann::json* value = take(key);
    if (value == nullptr) return fail(missing_field(key));
    return with_field_context(read(*value), key);
  }
  template <class Read, class T = json_detail::ReadValueType<Read>>
  [[nodiscard]] Result<std::optional<T>> optional(std::string_view key, Read&& read) {
    const nlohmann::json* value = take(key);
    if (value == nullptr || value->is_null()) return std::optional<T>();
    return std::optional<T>(TRY(with_field_context(read(*value), key)));
  }
  template <class Read, class T = json_detail::ReadValueType<Read>>
  [[nodiscard]] Result<Nullable<T>> nullable(std::string_view key, Read&& read) {
    const nlohmann::json* value = take(key);
    if (value == nullptr) return Nullable<T>::missing();
    if (value->is_null()) return Nullable<T>::null();
    return Nullable<T>::of(TRY(with_field_context(read(*value), key)));
  }

  // Refuses any key that was not asked for:
  // "unknown field `x`, expected one of `a`, `b`, `c`".
  [[nodiscard]] Result<void> finish_deny_unknown() const;
  // Keys that were not asked for, for records that keep them.
  std::vector<std::string> unread_keys() const;

 private:
  explicit ObjectReader(const nlohmann::json* object) : object_(object) {}
  // The member for key, or nullptr when absent; remembers the key.
  const nlohmann::json* take(std::string_view key);
  static Error missing_field(std::string_view key);
  static Error field_context(Error error, std::string_view key);
  template <class T>
  static Result<T> with_field_context(Result<T> result, std::string_view key) {
    if (!result) return fail(field_context(std::move(result).error(), key));
    return result;
  }
  bool is_known(const std::string& key) const;

  const nlohmann::json* object_;
  std::vector<std::string> known_;
};

}  // namespace corvandel::util
