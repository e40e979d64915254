/*
 * Reads SILK voice files block by block. For reading, the constructor opens the file, checks its
 * header and leaves the position just past it. readBlock then reads each 6-byte block header,
 * parses it with parse_silk_block_header and reads the payload it announces, continuing where the
 * previous call stopped.
 */
#include "media/silk_file.h"

#include <cstring>
#include <string>

#include "base/log_inner/logger_inner.h"

namespace ptt {

namespace {
// Exactly 7 bytes with no terminating null; they are compared with memcmp.
constexpr char kSilkHeader[kSilkHeaderSize] = {'#', '!', 'S', 'I', 'L', 'K', '\n'};
}  // namespace

bool is_silk_header(const uint8_t* data, size_t size) {
  return size >= kSilkHeaderSize && std::memcmp(data, kSilkHeader, kSilkHeaderSize) == 0;
}

SilkBlockHeader parse_silk_block_header(const uint8_t (&b)[kSilkBlockHeaderSize]) {
  SilkBlockHeader h{};
  // The header is big-endian: bytes 0x20 0x64 give word 0x2064, mode 1 and octets 100, so a
  // payload is at most 8191 bytes.
  const uint32_t word = (uint32_t{b[0]} << 8) | b[1];
  h.mode = word >> 13;
  h.octets = word & 0x1FFF;
  h.aux = (uint32_t{b[2]} << 24) | (uint32_t{b[3]} << 16) | (uint32_t{b[4]} << 8) | b[5];
  if ((word & 0xE000) > 0x6000) {
    h.status = SilkBlockHeaderStatus::ModeInvalid;
  } else if (h.octets == 0) {
    h.status = SilkBlockHeaderStatus::ZeroOctets;
  } else {
    h.status = SilkBlockHeaderStatus::Ok;
  }
  return h;
}

SilkFile::SilkFile(const char* path, int mode) : _mode(mode) {
  const std::string shown = path ? path : "";
  if (path != nullptr) {
    if (mode == 1) {
      _file = std::fopen(path, "wb");
    } else {
      _file = std::fopen(path, "rb");
      if (_file != nullptr) {
        uint8_t head[20];
        std::memset(head, 0, sizeof(head));
        std::fseek(_file, 0, SEEK_SET);
        // Up to 20 bytes are read but only the first 7 are compared; a file shorter than 7 bytes
        // fails the check.
        const size_t got = std::fread(head, 1, sizeof(head), _file);
        if (!is_silk_header(head, got)) {
          LOG_ERROR << "open file for read is not a silk format file, " << shown;
          std::fclose(_file);
          _file = nullptr;
        } else {
          // Moves back from wherever the 20-byte read stopped to the first block header.
          std::fseek(_file, static_cast<long>(kSilkHeaderSize), SEEK_SET);
          LOG_INFO << "match silk file";
        }
      }
    }
  }
  if (_file == nullptr) {
    LOG_ERROR << "open silk file failed !!, path:" << shown << ", mode:" << (mode != 0 ? "w" : "r");
  }
}

SilkFile::~SilkFile() {
  if (_file != nullptr) {
    LOG_INFO << "Silk storage file saved !!";
    std::fflush(_file);
    std::fclose(_file);
  }
}

bool SilkFile::readable() const { return _file != nullptr && _mode == 0; }

bool SilkFile::readBlock(SilkBlock& block) {
  if (!readable()) {
    LOG_ERROR << "read block from unreadable file";
    return false;
  }
  uint8_t raw[kSilkBlockHeaderSize];
  // The read counts as one item only when all 6 bytes arrive, so a truncated header ends the
  // reading just like a clean end of file.
  if (std::fread(raw, sizeof(raw), 1, _file) != 1) {
    LOG_INFO << " read block ending";
    return false;
  }
  const SilkBlockHeader h = parse_silk_block_header(raw);
  if (h.status == SilkBlockHeaderStatus::ModeInvalid) {
    LOG_ERROR << " read block mode invalid";
    return false;
  }
  if (h.status == SilkBlockHeaderStatus::ZeroOctets) {
    LOG_ERROR << " read block octets = 0";
    return false;
  }
  block.octets = h.octets;
  // The old payload is freed here; a short payload read leaves block with the new fields and
  // partly filled bytes.
  block.payload.reset(new uint8_t[h.octets]);
  block.mode = h.mode;
  block.aux = h.aux;
  if (std::fread(block.payload.get(), h.octets, 1, _file) != 1) {
    LOG_ERROR << " read block, read payload failed";
    return false;
  }
  return true;
}

}  // namespace ptt
