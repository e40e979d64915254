// Entry functions shared by the libFuzzer targets and the corpus replay test, so a crash found
// by fuzzing stays a regression test in the normal build.
// Thread: one call at a time per process (the file entry uses a per-process temp file).
#pragma once

#include <cstddef>
#include <cstdint>

namespace ptt {
namespace fuzz {

// The input is a sequence of packets: one flag byte (bit 0: lost), a 16-bit big-endian length,
// then that many payload bytes (fewer at the end). Every packet is decoded with the
// more-frames loop; invariants are checked with abort().
void run_silk_decoder(const uint8_t* data, size_t size);

// The input is a whole voice file: read with SilkFile, each block decoded with SilkCodec.
void run_silk_file(const uint8_t* data, size_t size);

}  // namespace fuzz
}  // namespace ptt
