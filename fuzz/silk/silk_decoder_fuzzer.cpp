// libFuzzer target: arbitrary packet sequences into the SILK decoder.
#include "silk_fuzz_entries.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ptt::fuzz::run_silk_decoder(data, size);
  return 0;
}
