// Fuzz targets for the parsers that read outside input. Each entry takes
// one input and returns 0; a fault is a crash, a sanitizer report or an
// abort on a broken invariant. libfuzzer_main.cpp wraps one of them for
// libFuzzer (-DCORVANDEL_FUZZ=ON, clang); corpus_replay_test.cpp replays
// every file of tests/fixtures/fuzz/<target>/ through its entry in the
// ordinary build.
#pragma once

#include <cstddef>
#include <cstdint>

namespace corvandel::fuzz {

int json_fuzz_one(const std::uint8_t* data, std::size_t size);
int frames_fuzz_one(const std::uint8_t* data, std::size_t size);
int protowire_fuzz_one(const std::uint8_t* data, std::size_t size);
int config_fuzz_one(const std::uint8_t* data, std::size_t size);
int redact_fuzz_one(const std::uint8_t* data, std::size_t size);
int limits_fuzz_one(const std::uint8_t* data, std::size_t size);

// Stops the process with a message when an invariant does not hold, in
// every build type.
void require(bool holds, const char* what);

}  // namespace corvandel::fuzz
