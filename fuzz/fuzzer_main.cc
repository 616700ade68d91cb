// The libFuzzer entry of one target; BREVANTA_FUZZ_TARGET names its function.
#include <cstddef>
#include <cstdint>

#include "fuzz/targets.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  return brevanta_fuzz::BREVANTA_FUZZ_TARGET(data, size);
}
