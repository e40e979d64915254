// silk2pcm IN.silk OUT.pcm: decodes a SILK voice file to raw signed 16-bit little-endian mono
// PCM at 8000 Hz and prints one summary line. Exit 0 when the file was readable.
#include <cstdio>
#include <cerrno>
#include <cstring>

#include "base/command_line.h"
#include "base/ignore_sigpipe.h"
#include "silk_to_pcm.h"

namespace {
const ptt::ProgramHelp kHelp = {
    "silk2pcm", "IN.silk OUT.pcm",
    "Decodes a SILK voice file to raw signed 16-bit little-endian mono PCM at 8000 Hz and\n"
    "prints one summary line.",
    ""};
}  // namespace

int main(int argc, char** argv) {
  ptt::ignore_sigpipe();
  if (const int rc = ptt::standard_options(argc, argv, kHelp); rc >= 0) return rc;
  if (argc != 3) return ptt::usage_error(kHelp);
  const ptt::SilkToPcmResult r = ptt::silk_file_to_pcm(argv[1]);
  if (!r.readable) {
    std::fprintf(stderr, "silk2pcm: %s is not a readable SILK file\n", argv[1]);
    return 1;
  }
  std::FILE* out = std::fopen(argv[2], "wb");
  if (out == nullptr) {
    std::fprintf(stderr, "silk2pcm: cannot create %s: %s\n", argv[2], std::strerror(errno));
    return 1;
  }
  // Samples are written little-endian whatever the host order.
  bool ok = true;
  for (int16_t s : r.pcm) {
    const unsigned char b[2] = {static_cast<unsigned char>(s & 0xFF), static_cast<unsigned char>((s >> 8) & 0xFF)};
    if (std::fwrite(b, 1, 2, out) != 2) {
      ok = false;
      break;
    }
  }
  if (std::fclose(out) != 0) ok = false;
  if (!ok) {
    std::fprintf(stderr, "silk2pcm: writing %s failed\n", argv[2]);
    return 1;
  }
  std::printf("%s: %llu blocks (%llu skipped), %llu frames, %.2f s\n", argv[1],
              static_cast<unsigned long long>(r.blocks), static_cast<unsigned long long>(r.skipped_blocks),
              static_cast<unsigned long long>(r.frames), static_cast<double>(r.pcm.size()) / 8000.0);
  return 0;
}
