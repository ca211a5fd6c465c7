// Where a configured value came from.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <variant>

namespace corvandel::config {

struct Source {
  struct Default {
    bool operator==(const Default&) const = default;
  };
  struct File {
    std::filesystem::path path;
    // 1-based line of the key.
    std::uint32_t line = 1;
    bool project = false;
    bool operator==(const File&) const = default;
  };
  struct Env {
    std::string name;
    bool operator==(const Env&) const = default;
  };
  // Exactly one origin is held at a time; a default-constructed Source is a Default, the first
  // alternative.
  std::variant<Default, File, Env> v;

  // Null unless the origin is a file. The pointer leads into this object, so it must not outlive
  // it or a change of `v`.
  const File* file() const { return std::get_if<File>(&v); }
  const Env* env() const { return std::get_if<Env>(&v); }
  bool is_default() const { return std::holds_alternative<Default>(v); }
  bool operator==(const Source&) const = default;
};

}  // namespace corvandel::config
