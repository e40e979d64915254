// SILK voice files: the "#!SILK\n" header, then blocks of a 6-byte big-endian header (mode in
// bits 15-13, payload length in bits 12-0, then a 32-bit aux value) and the payload.
// Thread: one object is used by one thread (the transcoding's).
// Owns: the open file, closed on destruction. A SilkBlock owns its last payload.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>

namespace ptt {

struct SilkBlock {
  uint32_t mode = 0;
  uint32_t octets = 0;
  uint32_t aux = 0;
  std::unique_ptr<uint8_t[]> payload;  // octets bytes
};

constexpr size_t kSilkHeaderSize = 7;
constexpr size_t kSilkBlockHeaderSize = 6;

// Parsing of one block header, apart from the file so it can be checked on its own.
enum class SilkBlockHeaderStatus { Ok, ModeInvalid, ZeroOctets };
struct SilkBlockHeader {
  SilkBlockHeaderStatus status;
  uint32_t mode;
  uint32_t octets;
  uint32_t aux;
};
SilkBlockHeader parse_silk_block_header(const uint8_t (&bytes)[kSilkBlockHeaderSize]);

// True when data starts with the 7 header bytes.
bool is_silk_header(const uint8_t* data, size_t size);

class SilkFile {
 public:
  // mode 1 creates/truncates the file for writing (nothing is written by this class); any
  // other mode opens it for reading and checks the header. Failures are logged; see readable().
  SilkFile(const char* path, int mode);
  virtual ~SilkFile();
  SilkFile(const SilkFile&) = delete;
  SilkFile& operator=(const SilkFile&) = delete;

  // The file is open and mode is 0 (read).
  bool readable() const;

  // Reads the next block into `block` (its previous payload is freed). False at the end of the
  // file (info line) or on a damaged block (error line); the caller stops at the first false.
  bool readBlock(SilkBlock& block);

 private:
  std::FILE* _file = nullptr;
  int _mode = 0;
};

}  // namespace ptt
