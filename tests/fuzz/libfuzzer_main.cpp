// libFuzzer's entry for one target; CORVANDEL_FUZZ_ENTRY names its
// function (built only with -DCORVANDEL_FUZZ=ON).
#include "tests/fuzz/fuzz_targets.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  return corvandel::fuzz::CORVANDEL_FUZZ_ENTRY(data, size);
}
