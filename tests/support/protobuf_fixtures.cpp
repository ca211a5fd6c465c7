/*
 * Builds Protocol Buffers wire bytes by appending: a field method adds a key and then its value to
 * one string and returns the message itself, so calls chain and fields keep the order of the
 * calls. Nothing is sorted, merged or checked, so repeated fields come out as often as they were
 * added.
 */
#include "tests/support/protobuf_fixtures.h"

namespace corvandel::testing {

std::string encode_varint(std::uint64_t value) {
  std::string out;
  // The test comes last so that zero still yields one byte. 300 gives 0xAC (low seven bits 0x2C
  // plus the continuation bit), then 0x02.
  do {
    auto low = static_cast<std::uint8_t>(value & 0x7F);
    value >>= 7;
    out.push_back(static_cast<char>(value != 0 ? (low | 0x80) : low));
  } while (value != 0);
  return out;
}

// Field 1 with wire type 2 gives 0x0A.
std::string encode_key(std::uint64_t field, unsigned wire_type) { return encode_varint((field << 3) | wire_type); }

namespace {

std::string little_endian(std::uint64_t value, int bytes) {
  std::string out;
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
  return out;
}

}  // namespace

ProtoMessage& ProtoMessage::varint(std::uint64_t field, std::uint64_t value) {
  bytes_ += encode_key(field, 0) + encode_varint(value);
  return *this;
}

ProtoMessage& ProtoMessage::fixed64(std::uint64_t field, std::uint64_t value) {
  bytes_ += encode_key(field, 1) + little_endian(value, 8);
  return *this;
}

ProtoMessage& ProtoMessage::fixed32(std::uint64_t field, std::uint32_t value) {
  bytes_ += encode_key(field, 5) + little_endian(value, 4);
  return *this;
}

ProtoMessage& ProtoMessage::bytes(std::uint64_t field, const std::string& payload) {
  bytes_ += encode_key(field, 2) + encode_varint(payload.size()) + payload;
  return *this;
}

ProtoMessage& ProtoMessage::message(std::uint64_t field, const ProtoMessage& nested) {
  return bytes(field, nested.encoded());
}

ProtoMessage& ProtoMessage::raw(const std::string& bytes) {
  bytes_ += bytes;
  return *this;
}

}  // namespace corvandel::testing
