// A tiny Protocol Buffers wire-format writer for tests: messages built
// field by field, the way an outside program would have stored them.
#pragma once

#include <cstdint>
#include <string>

namespace corvandel::testing {

// Base-128, low groups first.
std::string encode_varint(std::uint64_t value);
// The key of a field: its number shifted left by three, the wire type below.
std::string encode_key(std::uint64_t field, unsigned wire_type);

class ProtoMessage {
 public:
  ProtoMessage& varint(std::uint64_t field, std::uint64_t value);
  ProtoMessage& fixed64(std::uint64_t field, std::uint64_t value);
  ProtoMessage& fixed32(std::uint64_t field, std::uint32_t value);
  ProtoMessage& bytes(std::uint64_t field, const std::string& payload);
  ProtoMessage& message(std::uint64_t field, const ProtoMessage& nested);
  // Bytes added as they are, for damaged or foreign input.
  ProtoMessage& raw(const std::string& bytes);

  const std::string& encoded() const { return bytes_; }

 private:
  std::string bytes_;
};

}  // namespace corvandel::testing
