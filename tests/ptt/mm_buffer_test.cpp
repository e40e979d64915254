// MmHeader: exact wire bytes and every parse outcome with its log line.
#include "ptt/mm_buffer.h"

#include <gtest/gtest.h>

#include <string>

#include "log/log_capture.h"

namespace ptt {
namespace {

using toolkit::LogLevel;

// Writes a header with every field chosen by the caller, unlike frame, so rows can carry lengths,
// versions and header sizes that parsing must reject.
std::string header_bytes(uint32_t packet_len, uint16_t header_len, uint16_t version, uint32_t cmd,
                         uint32_t seq) {
  MmHeader h;
  h.packet_len = packet_len;
  h.header_len = header_len;
  h.version = version;
  h.cmd = cmd;
  h.seq = seq;
  // The buffer is one header long and write fills it in place; no payload follows.
  std::string out(k_header_len, '\0');
  h.write(&out[0]);
  return out;
}

TEST(MmHeader, FramesFivePayloadBytesBigEndian) {
  // Twenty-one bytes are expected: the 16-byte header followed by the five payload bytes, with cmd
  // 17 and seq 0 in the header.
  const std::string packet = MmHeader::frame(17, 0, std::string("abcde"));
  const std::string expected("\x00\x00\x00\x15\x00\x10\x00\x01\x00\x00\x00\x11\x00\x00\x00\x00"
                             "abcde",
                             21);
  EXPECT_EQ(packet, expected);
}

TEST(MmHeader, WritesLargeValuesWithoutSignTrouble) {
  // Values with the top bit set must come back unchanged through try_parse, which would catch a
  // signed shift or sign extension on either side.
  const std::string packet = MmHeader::frame(0x80FF0102u, 0xFEDCBA98u, std::string());
  const std::string expected("\x00\x00\x00\x10\x00\x10\x00\x01\x80\xFF\x01\x02\xFE\xDC\xBA\x98", 16);
  EXPECT_EQ(packet, expected);
  MmHeader h;
  ASSERT_TRUE(h.try_parse(packet.data(), packet.size()));
  EXPECT_EQ(h.cmd, 0x80FF0102u);
  EXPECT_EQ(h.seq, 0xFEDCBA98u);
}

struct ParseRow {
  const char* name;
  std::string datagram;
  bool ok;
  uint32_t payload_len;  // when ok
  const char* error;     // exact error line, or nullptr for none
};

TEST(MmHeader, ParseOutcomes) {
  // 40 bytes whose header claims 30: payload_len is 30 - 16 = 14, and the 10 bytes past packet_len
  // are ignored without a log line.
  const std::string good40 = header_bytes(30, 16, 1, 517, 9) + std::string(24, 'x');
  const ParseRow rows[] = {
      {"15 bytes", std::string(15, '\0'), false, 0, nullptr},
      {"empty", std::string(), false, 0, nullptr},
      {"trailing bytes ignored", good40, true, 14, nullptr},
      {"packet_len 41 in 40", header_bytes(41, 16, 1, 1, 1) + std::string(24, 'x'), false, 0,
       "mm header parse failed, packet_len: 41is greater than len: 40"},
      {"header_len 20", header_bytes(30, 20, 1, 1, 1) + std::string(24, 'x'), false, 0,
       "mm header parse failed, header_len: 20is not equal to k_header_len: 16"},
      {"version 2", header_bytes(30, 16, 2, 1, 1) + std::string(24, 'x'), false, 0,
       "mm header parse failed, version: 2is not equal to k_version: 1"},
      {"empty payload", header_bytes(16, 16, 1, 18, 0), true, 0, nullptr},
      {"packet_len below header_len", header_bytes(3, 16, 1, 18, 0) + "abc", false, 0,
       "mm header parse failed, packet_len: 3 is less than header_len: 16"},
      {"packet_len 0", header_bytes(0, 16, 1, 18, 0), false, 0,
       "mm header parse failed, packet_len: 0 is less than header_len: 16"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Captures log output for this row alone, so each row's lines are counted on their own.
    test::ScopedLogCapture log;
    MmHeader h;
    // Datagrams shorter than a header fail quietly; every other failure logs exactly one error
    // line, checked below.
    EXPECT_EQ(h.try_parse(row.datagram.data(), row.datagram.size()), row.ok);
    if (row.ok) {
      EXPECT_EQ(h.payload_len(), row.payload_len);
      EXPECT_EQ(h.header_len, k_header_len);
    } else {
      EXPECT_EQ(h.packet_len, 0u);  // nothing of a failed parse is kept
      EXPECT_EQ(h.cmd, 0u);
    }
    const auto lines = log->lines();
    if (row.error == nullptr) {
      EXPECT_TRUE(lines.empty()) << lines.front().text;
    } else {
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_EQ(lines[0].level, LogLevel::Error);
      EXPECT_EQ(lines[0].text, row.error);
    }
  }
}

TEST(MmHeader, ParsesWhatItFrames) {
  const std::string packet = MmHeader::frame(1862, 77, std::string("payload"));
  MmHeader h;
  ASSERT_TRUE(h.try_parse(packet.data(), packet.size()));
  EXPECT_EQ(h.packet_len, 23u);
  EXPECT_EQ(h.version, k_version);
  EXPECT_EQ(h.cmd, 1862u);
  EXPECT_EQ(h.seq, 77u);
  // packet_len is 23, the 16-byte header plus the seven payload bytes, so header_len and
  // payload_len slice out exactly the payload.
  EXPECT_EQ(packet.substr(h.header_len, h.payload_len()), "payload");
}

}  // namespace
}  // namespace ptt
