// libFuzzer entry point for parser, performer and grid (built with clang only).
#include "fuzz/vt_check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  vimo::core::fuzz::exercise(data, size);
  return 0;
}
