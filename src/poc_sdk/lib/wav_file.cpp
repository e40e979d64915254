// WAV reading and streaming writing.
#include "poc_sdk/lib/wav_file.h"

#include <cstring>
#include <limits>

namespace ptt {
namespace poc {
namespace {

// Little-endian reads and writes, independent of the host's byte order: e.g. bytes 0x34 0x12 read
// as 0x1234.
uint16_t le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
uint32_t le32(const uint8_t* p) {
  return static_cast<uint32_t>(le16(p)) | (static_cast<uint32_t>(le16(p + 2)) << 16);
}
void put_le16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}
void put_le32(uint8_t* p, uint32_t v) {
  put_le16(p, static_cast<uint16_t>(v));
  put_le16(p + 2, static_cast<uint16_t>(v >> 16));
}

constexpr size_t kHeaderSize = 44;
constexpr uint16_t kFormatPcm = 1;
constexpr uint16_t kFormatExtensible = 0xfffe;

}  // namespace

// Walks the chunks after the 12-byte RIFF header, reading the format from fmt and the samples from
// the first data chunk; other chunks are skipped.
bool parse_wav(const uint8_t* data, size_t len, WavData* out, std::string* error) {
  if (len < 12 || std::memcmp(data, "RIFF", 4) != 0 || std::memcmp(data + 8, "WAVE", 4) != 0) {
    *error = "not a RIFF/WAVE file";
    return false;
  }
  size_t pos = 12;
  bool have_fmt = false;
  uint16_t channels = 0;
  uint16_t bits = 0;
  uint32_t rate = 0;
  while (pos + 8 <= len) {
    const uint8_t* chunk = data + pos;
    const uint32_t size = le32(chunk + 4);
    const size_t body = pos + 8;
    const size_t avail = len - body;
    if (std::memcmp(chunk, "fmt ", 4) == 0) {
      // The format fields read below span 16 bytes, so a shorter or truncated fmt body is rejected
      // before any of them is read.
      if (size < 16 || size > avail) {
        *error = "short fmt chunk";
        return false;
      }
      const uint16_t format = le16(data + body);
      channels = le16(data + body + 2);
      rate = le32(data + body + 4);
      bits = le16(data + body + 14);
      // Only the format code is checked here; the bit depth, channels and rate are checked once a
      // data chunk is found.
      if (format != kFormatPcm && format != kFormatExtensible) {
        *error = "not PCM";
        return false;
      }
      have_fmt = true;
    } else if (std::memcmp(chunk, "data", 4) == 0) {
      if (!have_fmt) {
        *error = "data before fmt";
        return false;
      }
      if (bits != 16 || channels == 0 || rate == 0) {
        *error = "only 16-bit PCM is supported";
        return false;
      }
      // A writer that died early may leave a size beyond the end: take what is there.
      const size_t bytes = size > avail ? avail : size;
      // Incomplete trailing frames are dropped: 1001 bytes of stereo give 250 frames.
      const size_t frames = bytes / (2u * channels);
      out->sample_rate = rate;
      out->samples.resize(frames);
      const uint8_t* p = data + body;
      for (size_t i = 0; i < frames; ++i) {
        int32_t sum = 0;
        for (uint16_t c = 0; c < channels; ++c) {
          sum += static_cast<int16_t>(le16(p));
          p += 2;
        }
        // Channels are averaged with truncation toward zero: stereo 100 and -51 give 24.
        out->samples[i] = static_cast<int16_t>(sum / channels);
      }
      return true;
    }
    // Chunk bodies are padded to even length: a 7-byte chunk advances 16 bytes. A size running
    // past the end stops the walk instead of moving pos beyond the data.
    const size_t advance = 8 + static_cast<size_t>(size) + (size & 1);
    if (advance > len - pos) break;
    pos += advance;
  }
  *error = have_fmt ? "no data chunk" : "no fmt chunk";
  return false;
}

// Loads the whole file in 64 KiB reads, then parses it in memory.
bool read_wav(const std::string& path, WavData* out, std::string* error) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) {
    *error = "cannot open " + path;
    return false;
  }
  std::vector<uint8_t> bytes;
  uint8_t buf[65536];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof(buf), f)) > 0) bytes.insert(bytes.end(), buf, buf + n);
  // ferror tells a read failure apart from a normal end of file, which also ends the loop.
  const bool read_error = std::ferror(f) != 0;
  std::fclose(f);
  if (read_error) {
    *error = "read error on " + path;
    return false;
  }
  return parse_wav(bytes.data(), bytes.size(), out, error);
}

WavWriter::~WavWriter() { close(); }

// Writes a 44-byte header for mono 16-bit PCM with sizes for zero samples; any open file is closed
// first, and a failed write leaves the writer closed.
bool WavWriter::open(const std::string& path, uint32_t sample_rate) {
  close();
  _file = std::fopen(path.c_str(), "wb");
  if (_file == nullptr) return false;
  _data_bytes = 0;
  uint8_t h[kHeaderSize] = {};
  std::memcpy(h, "RIFF", 4);
  std::memcpy(h + 8, "WAVE", 4);
  std::memcpy(h + 12, "fmt ", 4);
  put_le32(h + 16, 16);
  put_le16(h + 20, kFormatPcm);
  put_le16(h + 22, 1);
  put_le32(h + 24, sample_rate);
  // Byte rate and block align follow from mono 16-bit: 2 bytes per sample, so 16000 Hz gives 32000
  // bytes per second.
  put_le32(h + 28, sample_rate * 2);
  put_le16(h + 32, 2);
  put_le16(h + 34, 16);
  std::memcpy(h + 36, "data", 4);
  if (std::fwrite(h, 1, sizeof(h), _file) != sizeof(h) || !_write_sizes()) {
    close();
    return false;
  }
  return true;
}

bool WavWriter::write(const int16_t* samples, size_t count) {
  if (_file == nullptr) return false;
  // RIFF sizes are 32-bit: stop growing before they overflow.
  if (_data_bytes + count * 2 > std::numeric_limits<uint32_t>::max() - kHeaderSize) return false;
  uint8_t buf[2 * 960];
  size_t done = 0;
  while (done < count) {
    // Samples go out in blocks of at most 960, converted to little-endian in buf.
    const size_t n = std::min(count - done, sizeof(buf) / 2);
    for (size_t i = 0; i < n; ++i) put_le16(buf + 2 * i, static_cast<uint16_t>(samples[done + i]));
    // Each block seeks to the end of the data first, since _write_sizes leaves the file position
    // inside the header.
    if (std::fseek(_file, static_cast<long>(kHeaderSize + _data_bytes), SEEK_SET) != 0 ||
        std::fwrite(buf, 2, n, _file) != n) {
      return false;
    }
    _data_bytes += 2 * n;
    done += n;
  }
  return _write_sizes();
}

bool WavWriter::_write_sizes() {
  uint8_t riff[4];
  uint8_t data[4];
  // The RIFF size counts everything after its own 8 bytes: 36 header bytes plus the data, e.g.
  // 1000 samples give 2036.
  put_le32(riff, static_cast<uint32_t>(kHeaderSize - 8 + _data_bytes));
  put_le32(data, static_cast<uint32_t>(_data_bytes));
  // The flush makes each update reach the file, which keeps it readable without close.
  return std::fseek(_file, 4, SEEK_SET) == 0 && std::fwrite(riff, 1, 4, _file) == 4 &&
         std::fseek(_file, 40, SEEK_SET) == 0 && std::fwrite(data, 1, 4, _file) == 4 &&
         std::fflush(_file) == 0;
}

void WavWriter::close() {
  // Sizes are already current after each write, so closing only releases the file.
  if (_file != nullptr) {
    std::fclose(_file);
    _file = nullptr;
  }
}

}  // namespace poc
}  // namespace ptt
