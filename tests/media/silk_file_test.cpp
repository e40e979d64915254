/*
 * Checks how SilkFile opens and reads a SILK storage file. This covers the exact "#!SILK\n" header
 * and the 6-byte big-endian block header that parse_silk_block_header splits into mode, octets and
 * aux. It also covers each condition that ends reading, together with the line it logs. Block
 * files are built at run time with block() inside a TempDir. The damaged and good vectors then go
 * through silk_file_to_pcm, and as_bytes turns the samples into little-endian bytes for an exact
 * comparison with the reference .pcm files.
 */
#include "media/silk_file.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "log/log_capture.h"
#include "media/silk_codec.h"
#include "silk_to_pcm.h"

namespace ptt {
namespace {

using toolkit::LogLevel;

std::string data_path(const std::string& name) { return std::string(PTT_SILK_TEST_DATA) + "/" + name; }

std::vector<uint8_t> read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Writes each sample low byte first. For example, 0x1234 becomes 0x34, 0x12, and -1 becomes 0xFF,
// 0xFF, which matches the byte order of the reference .pcm files.
std::vector<uint8_t> as_bytes(const std::vector<int16_t>& pcm) {
  std::vector<uint8_t> out;
  for (int16_t s : pcm) {
    out.push_back(static_cast<uint8_t>(s & 0xFF));
    out.push_back(static_cast<uint8_t>((s >> 8) & 0xFF));
  }
  return out;
}

// A private directory for files a test writes; removed with its contents afterwards.
class TempDir {
 public:
  // If mkdtemp fails, the paths fall back to /tmp itself.
  TempDir() {
    char tmpl[] = "/tmp/silk_file_test.XXXXXX";
    const char* made = ::mkdtemp(tmpl);
    _path = made ? made : "/tmp";
  }
  // Only files that were named through path() are deleted. rmdir then removes the directory only
  // when nothing else is left in it.
  ~TempDir() {
    for (const auto& f : _files) std::remove(f.c_str());
    ::rmdir(_path.c_str());
  }
  std::string write(const std::string& name, const std::vector<uint8_t>& bytes) {
    const std::string p = path(name);
    std::ofstream out(p, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    return p;
  }
  // Registers the name for deletion even if the file is never created. std::remove on a missing
  // file just fails quietly.
  std::string path(const std::string& name) {
    _files.push_back(_path + "/" + name);
    return _files.back();
  }

 private:
  std::string _path;
  std::vector<std::string> _files;
};

// Builds one block: the 16-bit word big-endian, then aux big-endian, then payload_bytes of filler
// 0x5A. The word holds the mode in its top 3 bits and the octet count in its low 13 bits. For
// example, 0x2000|3 gives mode 1 with 3 octets.
std::vector<uint8_t> block(uint16_t word, uint32_t aux, size_t payload_bytes) {
  std::vector<uint8_t> b = {static_cast<uint8_t>(word >> 8), static_cast<uint8_t>(word & 0xFF),
                            static_cast<uint8_t>(aux >> 24), static_cast<uint8_t>(aux >> 16),
                            static_cast<uint8_t>(aux >> 8),  static_cast<uint8_t>(aux)};
  b.resize(6 + payload_bytes, 0x5A);
  return b;
}

TEST(SilkBlockHeader, ParsesBigEndianFieldsAndRejectsBadModesAndEmptyBlocks) {
  struct Row {
    uint8_t bytes[6];
    SilkBlockHeaderStatus status;
    uint32_t mode, octets, aux;
  };
  // Modes 4 to 7 are invalid, and a zero octet count is rejected. On a rejected header, mode,
  // octets and aux are still filled in from the bytes. For example, 0x80,0x10 gives mode 4 and 16
  // octets.
  const Row rows[] = {
      {{0x00, 0x64, 0, 0, 0, 0}, SilkBlockHeaderStatus::Ok, 0, 100, 0},
      {{0x7F, 0xFF, 0x12, 0x34, 0x56, 0x78}, SilkBlockHeaderStatus::Ok, 3, 8191, 0x12345678},
      {{0x20, 0x01, 0xFF, 0xFF, 0xFF, 0xFF}, SilkBlockHeaderStatus::Ok, 1, 1, 0xFFFFFFFF},
      {{0x80, 0x10, 0, 0, 0, 0}, SilkBlockHeaderStatus::ModeInvalid, 4, 16, 0},
      {{0xA0, 0x10, 0, 0, 0, 0}, SilkBlockHeaderStatus::ModeInvalid, 5, 16, 0},
      {{0xE0, 0x00, 0, 0, 0, 0}, SilkBlockHeaderStatus::ModeInvalid, 7, 0, 0},  // mode is checked first
      {{0x00, 0x00, 0, 0, 0, 1}, SilkBlockHeaderStatus::ZeroOctets, 0, 0, 1},
      {{0x60, 0x00, 0, 0, 0, 0}, SilkBlockHeaderStatus::ZeroOctets, 3, 0, 0},
  };
  for (const Row& r : rows) {
    const SilkBlockHeader h = parse_silk_block_header(r.bytes);
    // On failure, the first two header bytes are printed to show which row broke.
    EXPECT_EQ(h.status, r.status) << int{r.bytes[0]} << " " << int{r.bytes[1]};
    EXPECT_EQ(h.mode, r.mode);
    EXPECT_EQ(h.octets, r.octets);
    EXPECT_EQ(h.aux, r.aux);
  }
}

TEST(SilkFile, OpensOnlyFilesWithTheExactHeader) {
  struct Row {
    const char* file;
    bool readable;
  };
  const Row rows[] = {{"bad/header_only.silk", true}, {"bad/wrong_header.silk", false},
                      {"bad/v3_stream.silk", false}, {"pub01_wasm_nb_8k.silk", true}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.file);
    const std::string path = data_path(r.file);
    test::ScopedLogCapture log;
    {
      SilkFile f(path.c_str(), 0);
      EXPECT_EQ(f.readable(), r.readable);
    }
    if (r.readable) {
      EXPECT_TRUE(log->has(LogLevel::Info, "match silk file"));
      EXPECT_TRUE(log->has(LogLevel::Info, "Silk storage file saved !!"));
      // An empty substring matches any error line, so this asserts that no error was logged at
      // all.
      EXPECT_FALSE(log->has_containing(LogLevel::Error, ""));
    } else {
      EXPECT_TRUE(log->has(LogLevel::Error, "open file for read is not a silk format file, " + path));
      EXPECT_TRUE(log->has(LogLevel::Error, "open silk file failed !!, path:" + path + ", mode:r"));
      EXPECT_FALSE(log->has(LogLevel::Info, "Silk storage file saved !!"));
    }
  }
}

TEST(SilkFile, HeaderOnlyFileEndsAtTheFirstRead) {
  test::ScopedLogCapture log;
  SilkFile f(data_path("bad/header_only.silk").c_str(), 0);
  SilkBlock b;
  EXPECT_FALSE(f.readBlock(b));
  // A file holding only its header ends cleanly at the first read and logs an Info line, not an
  // Error line.
  EXPECT_TRUE(log->has(LogLevel::Info, " read block ending"));
}

TEST(SilkFile, MissingFileAndWriteModeAreNotReadable) {
  TempDir dir;
  {
    test::ScopedLogCapture log;
    const std::string missing = dir.path("missing.silk");
    SilkFile f(missing.c_str(), 0);
    EXPECT_FALSE(f.readable());
    SilkBlock b;
    EXPECT_FALSE(f.readBlock(b));
    EXPECT_TRUE(log->has(LogLevel::Error, "open silk file failed !!, path:" + missing + ", mode:r"));
    EXPECT_TRUE(log->has(LogLevel::Error, "read block from unreadable file"));
  }
  {
    test::ScopedLogCapture log;
    const std::string out = dir.path("out.silk");
    {
      // Mode 1 creates the file for writing, so it cannot be read from, and each read attempt is
      // logged as an error.
      SilkFile f(out.c_str(), 1);
      EXPECT_FALSE(f.readable());
      SilkBlock b;
      EXPECT_FALSE(f.readBlock(b));
      EXPECT_TRUE(log->has(LogLevel::Error, "read block from unreadable file"));
    }
    // The message appears only after the inner scope has closed the file.
    EXPECT_TRUE(log->has(LogLevel::Info, "Silk storage file saved !!"));
    EXPECT_TRUE(read_file(out).empty());  // created, nothing written
  }
}

TEST(SilkFile, ReadsBlocksAndStopsAtTheFirstBadOne) {
  const std::vector<uint8_t> header = {'#', '!', 'S', 'I', 'L', 'K', '\n'};
  struct Row {
    const char* name;
    std::vector<uint8_t> tail;  // after two good blocks
    LogLevel level;
    const char* line;
  };
  // The tails are: an invalid mode 4 or 7; a zero octet count; a header claiming 100 octets with
  // only 50 following; and 1 or 5 stray bytes. A tail shorter than the 6-byte header is logged as
  // a normal Info ending, not as an error.
  const Row rows[] = {
      {"mode4", block(0x8000 | 10, 0, 10), LogLevel::Error, " read block mode invalid"},
      {"mode7", block(0xE000 | 10, 0, 10), LogLevel::Error, " read block mode invalid"},
      {"zero", block(0x0000, 0, 0), LogLevel::Error, " read block octets = 0"},
      {"short_payload", std::vector<uint8_t>(block(100, 0, 50)), LogLevel::Error, " read block, read payload failed"},
      {"tail1", {0x00}, LogLevel::Info, " read block ending"},
      {"tail5", {0x00, 0x0A, 0, 0, 0}, LogLevel::Info, " read block ending"},
      {"clean_end", {}, LogLevel::Info, " read block ending"},
  };
  TempDir dir;
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    std::vector<uint8_t> bytes = header;
    // The word 0x2000|3 gives mode 1 with 3 octets, and aux must come back unchanged as
    // 0xCAFEF00D.
    const auto b1 = block(0x2000 | 3, 0xCAFEF00D, 3);  // mode 1, aux kept
    // The word 8191 gives mode 0 with the largest 13-bit octet count, so the full maximum payload
    // must be read.
    const auto b2 = block(8191, 7, 8191);              // the largest block
    bytes.insert(bytes.end(), b1.begin(), b1.end());
    bytes.insert(bytes.end(), b2.begin(), b2.end());
    bytes.insert(bytes.end(), r.tail.begin(), r.tail.end());
    const std::string path = dir.write(std::string(r.name) + ".silk", bytes);

    test::ScopedLogCapture log;
    SilkFile f(path.c_str(), 0);
    ASSERT_TRUE(f.readable());
    SilkBlock b;
    ASSERT_TRUE(f.readBlock(b));
    EXPECT_EQ(b.mode, 1u);
    EXPECT_EQ(b.octets, 3u);
    EXPECT_EQ(b.aux, 0xCAFEF00Du);
    ASSERT_TRUE(f.readBlock(b));
    EXPECT_EQ(b.mode, 0u);
    EXPECT_EQ(b.octets, 8191u);
    EXPECT_EQ(b.aux, 7u);
    // The last payload byte still holds the filler, which shows all 8191 bytes were read.
    EXPECT_EQ(b.payload[8190], 0x5A);
    // The third read meets the tail of the row, fails, and logs that row's line.
    EXPECT_FALSE(f.readBlock(b));
    EXPECT_TRUE(log->has(r.level, r.line));
  }
}

// The damaged files: what reading stops at, what is logged, and the exact audio.
TEST(SilkFileAndCodec, DamagedFilesBehaveAsDocumented) {
  struct Row {
    const char* name;
    uint64_t blocks;
    uint64_t skipped;
    LogLevel level;
    const char* line;  // nullptr: no line to check
    bool has_pcm;
  };
  const Row rows[] = {
      {"header_only", 0, 0, LogLevel::Info, " read block ending", false},
      {"truncated_payload", 20, 0, LogLevel::Error, " read block, read payload failed", true},
      {"mode_invalid", 20, 0, LogLevel::Error, " read block mode invalid", true},
      {"zero_length", 20, 0, LogLevel::Error, " read block octets = 0", true},
      {"partial_header", 20, 0, LogLevel::Info, " read block ending", true},
      {"garbage_error", 41, 1, LogLevel::Error, "SilkDecoder decode failed, errno = -12", true},
      {"garbage_decodable", 41, 0, LogLevel::Info, " read block ending", true},
      {"oversize_block", 41, 1, LogLevel::Error, "SilkDecoder decode failed, errno = -11", true},
      {"cut_multiframe", 20, 0, LogLevel::Error, "SilkDecoder decode failed, errno = -12", true},
      {"mode_aux_ignored", 40, 0, LogLevel::Info, " read block ending", true},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    test::ScopedLogCapture log;
    // blocks counts the blocks that were read, and skipped_blocks counts those whose decoding
    // failed. The samples of a skipped block are left out of pcm.
    const SilkToPcmResult res = silk_file_to_pcm(data_path(std::string("bad/") + r.name + ".silk"));
    EXPECT_TRUE(res.readable);
    EXPECT_EQ(res.blocks, r.blocks);
    EXPECT_EQ(res.skipped_blocks, r.skipped);
    // Each skipped block must log exactly one "silk decode error" line, so the log count equals
    // skipped.
    EXPECT_EQ(log->count(LogLevel::Error, "silk decode error"), r.skipped);
    if (r.line) {
      EXPECT_TRUE(log->has(r.level, r.line));
    }
    // A file with only a header gives no samples, so an empty vector is expected instead of a
    // reference file.
    const auto expected = r.has_pcm ? read_file(data_path(std::string("bad/") + r.name + ".pcm")) : std::vector<uint8_t>();
    // The sizes are printed in bytes, two per sample, to match the reference file.
    EXPECT_TRUE(as_bytes(res.pcm) == expected) << res.pcm.size() * 2 << " vs " << expected.size() << " bytes";
  }
}

// Good vectors of several rates and packet lengths must decode with no skipped block and match
// their references byte for byte.
TEST(SilkFileAndCodec, EveryVectorDecodesThroughFileAndCodec) {
  for (const char* name : {"pub01_wasm_nb_8k", "pub05_sdk_24k_100ms_fec", "pub07_sdk_12k_60ms_7kbps",
                           "pub09_sdk_48k_80kbps", "pub11_sdk_rate_switch"}) {
    SCOPED_TRACE(name);
    test::ScopedLogCapture log;  // keeps the console quiet
    const SilkToPcmResult res = silk_file_to_pcm(data_path(std::string(name) + ".silk"));
    EXPECT_EQ(res.skipped_blocks, 0u);
    EXPECT_TRUE(as_bytes(res.pcm) == read_file(data_path(std::string(name) + ".pcm")));
  }
}

}  // namespace
}  // namespace ptt
