/*
 * Two fuzz entries for the SILK decoder. run_silk_decoder gives a heap state, sized by
 * get_decoder_size, length-prefixed packets, and runs the more-internal-frames loop for each one.
 * run_silk_file writes the input to a per-process temp file, then reads it back block by block
 * with SilkFile and decodes each block with SilkCodec. Both abort through check when a return
 * code, sample count or loop count leaves its expected range. silence_logging registers a
 * discarding channel once per process.
 */
#include "silk_fuzz_entries.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "base/log_inner/logger_inner.h"
#include "media/silk/silk_decoder.h"
#include "media/silk_codec.h"
#include "media/silk_file.h"

namespace ptt {
namespace fuzz {

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

// Swallows log lines: with a channel registered the console stays silent.
class NullChannel : public toolkit::LogChannel {
 public:
  NullChannel() : toolkit::LogChannel("fuzz-null", toolkit::LogLevel::Off) {}
  void write(toolkit::Logger&, const toolkit::LogContextPtr&) override {}
};

void silence_logging() {
  static const bool done = [] {
    toolkit::Logger::instance().add_channel(std::make_shared<NullChannel>());
    return true;
  }();
  (void)done;
}

}  // namespace

void run_silk_decoder(const uint8_t* data, size_t size) {
  int32_t state_size = 0;
  check(silk::get_decoder_size(&state_size) == 0);
  // Rounds the byte size up to whole uint64_t words, so the state is 8-byte aligned. Example: 1001
  // bytes gives 126 words, which is 1008 bytes.
  std::unique_ptr<uint64_t[]> state(new uint64_t[(static_cast<size_t>(state_size) + 7) / 8]);
  check(silk::init_decoder(state.get()) == 0);
  silk::DecoderControl control{};
  control.api_sample_rate = 8000;

  size_t pos = 0;
  while (pos + 3 <= size) {
    const bool lost = (data[pos] & 1) != 0;
    size_t n = (size_t{data[pos + 1]} << 8) | data[pos + 2];
    pos += 3;
    if (n > size - pos) n = size - pos;
    // An exact-size copy lets the address sanitizer see any read past the payload.
    std::vector<uint8_t> payload(data + pos, data + pos + n);
    pos += n;
    int frames = 0;
    for (;;) {
      int16_t out[480];
      int16_t produced = -1;
      const int ret = silk::decode(state.get(), &control, lost ? 1 : 0, payload.empty() ? nullptr : payload.data(),
                                   static_cast<int32_t>(payload.size()), out, &produced);
      check(ret == 0 || ret == silk::kDecPayloadError || ret == silk::kDecPayloadTooLarge);
      // At the 8000 Hz output rate set above, every call must produce exactly 160 samples, even
      // for a lost packet or a payload error.
      check(produced == 160);
      ++frames;
      // One packet may yield at most five internal frames. More means the more-frames flag never
      // clears.
      check(frames <= 5);
      if (ret != 0 || control.more_internal_decoder_frames == 0) break;
    }
  }
}

void run_silk_file(const uint8_t* data, size_t size) {
  silence_logging();
  // Static, so the name is built once. The process id keeps parallel fuzz processes from sharing a
  // file.
  static const std::string path = "/tmp/silk_fuzz_" + std::to_string(::getpid()) + ".silk";
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) return;
  if (size > 0) std::fwrite(data, 1, size, f);
  std::fclose(f);
  {
    SilkFile file(path.c_str(), 0);
    SilkCodec codec(0);
    SilkBlock block;
    int blocks = 0;
    while (file.readBlock(block)) {
      check(block.octets >= 1 && block.octets <= 8191 && block.mode <= 3);
      int16_t* out = nullptr;
      const uint64_t bytes = codec.silk_decode(block.payload.get(), block.octets, &out);
      // Each frame is 160 int16 samples, 320 bytes, so output comes in whole frames and at most
      // five per block.
      check(bytes % 320 == 0 && bytes <= 5 * 320);
      check(++blocks <= 100000);
    }
  }
  std::remove(path.c_str());
}

}  // namespace fuzz
}  // namespace ptt
