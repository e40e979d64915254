// Entry function shared by the libFuzzer target and the corpus replay test, so a crash found
// by fuzzing stays a regression test in the normal build.
// Thread: one call at a time.
#pragma once

#include <cstddef>
#include <cstdint>

namespace ptt {
namespace fuzz {

// The receive side of a listen over arbitrary datagrams: control and RTP parsing (and their
// writers, round trip), one jitter buffer and Opus decoder per talker, talk ends, and the
// 20 ms playout ticks of a virtual clock.
//
// Input: records [op][len_hi][len_lo][len bytes]; a short tail is ignored.
//   op % 3 == 0: a datagram from the media server
//   op % 3 == 1: the clock moves on by (len % 1024) ms, playing every 20 ms (no bytes)
//   op % 3 == 2: playout runs until every ended burst has finished (no bytes)
// Work is bounded: 64 records, 8 talkers, datagrams up to 1,500 bytes. Invariants (payload
// inside the datagram, writers and parsers agree, an ended burst finishes within a bounded
// number of ticks) are checked with abort().
void run_media_receive(const uint8_t* data, size_t size);

}  // namespace fuzz
}  // namespace ptt
