// libFuzzer target: arbitrary datagrams through a listen's receive path.
#include "media_receive_entry.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ptt::fuzz::run_media_receive(data, size);
  return 0;
}
