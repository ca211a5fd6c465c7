/*
 * Checks how an optional text setting becomes the engine's port: a whole number in range is used,
 * and a missing or unusable value gives 8765 instead of an error.
 */
#include "core/work/v0/port.h"

#include <gtest/gtest.h>

#include <optional>
#include <string_view>
#include <vector>

namespace corvandel::v0 {
namespace {

TEST(EnginePort, OnlyAWholeNumberFrom1To65535ChangesTheDefault) {
  struct Case {
    std::optional<std::string_view> value;
    std::uint16_t port;
  };
  // The whole text must be the number: a space on either side is refused, while one leading plus
  // sign is allowed. 65535 is the last value taken; 65536 falls back rather than wrapping to 0.
  for (const Case& c : std::vector<Case>{{std::nullopt, 8765},
                                         {"", 8765},
                                         {"0", 8765},
                                         {"65536", 8765},
                                         {" 9000", 8765},
                                         {"9000 ", 8765},
                                         {"-9000", 8765},
                                         {"port", 8765},
                                         {"+", 8765},
                                         {"9000", 9000},
                                         {"+9000", 9000},
                                         {"65535", 65535}}) {
    EXPECT_EQ(engine_port_from(c.value), c.port) << (c.value ? *c.value : "unset");
  }
}

}  // namespace
}  // namespace corvandel::v0
