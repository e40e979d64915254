// libFuzzer target: arbitrary voice files through SilkFile and SilkCodec.
#include "silk_fuzz_entries.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ptt::fuzz::run_silk_file(data, size);
  return 0;
}
