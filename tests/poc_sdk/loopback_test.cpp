// The media library end to end on loopback: poc-relay plus poc_peer processes, audio through
// WAV file ends.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>

#include "loopback_support.h"
#include "media/silk_codec.h"
#include "media/silk_file.h"
#include "poc_sdk/lib/resampler.h"
#include "poc_sdk/lib/wav_file.h"

namespace {

using poc_test::Child;
using poc_test::TempDir;

constexpr int kRate = 16000;

std::vector<int16_t> read_samples(const std::string& path) {
  ptt::poc::WavData wav;
  std::string error;
  EXPECT_TRUE(ptt::poc::read_wav(path, &wav, &error)) << path << ": " << error;
  EXPECT_EQ(wav.sample_rate, 16000u);
  return wav.samples;
}

void write_samples(const std::string& path, const std::vector<int16_t>& s) {
  ptt::poc::WavWriter w;
  ASSERT_TRUE(w.open(path, kRate));
  ASSERT_TRUE(w.write(s.data(), s.size()));
}

struct RecordDone {
  uint32_t duration_ms = 0;
  uint32_t speaker = 0;
};

// The peer's "record FILE MS SPEAKER" lines by file.
std::map<std::string, RecordDone> records(const Child& peer) {
  std::map<std::string, RecordDone> out;
  for (const auto& l : peer.lines()) {
    std::istringstream in(l);
    std::string word, file;
    RecordDone r;
    in >> word >> file >> r.duration_ms >> r.speaker;
    if (word == "record" && in) out[file] = r;
  }
  return out;
}

class Loopback : public ::testing::Test {
 protected:
  std::string addr(uint16_t port) const { return "127.0.0.1:" + std::to_string(port); }

  std::unique_ptr<Child> start_relay(const std::vector<uint16_t>& ports,
                                     const std::vector<std::string>& extra = {}) {
    std::vector<std::string> args{POC_RELAY_PATH};
    for (uint16_t p : ports) {
      args.push_back("--listen");
      args.push_back(addr(p));
    }
    args.insert(args.end(), extra.begin(), extra.end());
    auto relay = std::make_unique<Child>(args, std::map<std::string, std::string>{},
                                         dir.file("relay.out"), dir.file("relay.err"));
    EXPECT_TRUE(relay->started());
    // The relay logs each address once it is bound.
    EXPECT_TRUE(wait_for_file_text(dir.file("relay.err"), "relaying on " + addr(ports.back())));
    return relay;
  }

  std::unique_ptr<Child> start_peer(const std::string& name, const std::vector<std::string>& args,
                                    const std::string& in, const std::string& out,
                                    std::map<std::string, std::string> env = {}) {
    std::vector<std::string> full{POC_PEER_PATH};
    full.insert(full.end(), args.begin(), args.end());
    env["POC_AUDIO_IN"] = in;
    env["POC_AUDIO_OUT"] = out;
    auto peer = std::make_unique<Child>(full, env, dir.file(name + ".out"), dir.file(name + ".err"));
    EXPECT_TRUE(peer->started());
    return peer;
  }

  // A peer's schedule in ms, stretched with PTT_TEST_TIME_SCALE: where it only sets how long
  // a process stays, so that a slow or stalled machine still fits in.
  static std::string stretched(int ms) {
    return std::to_string(static_cast<int>(ms * ptt::test::test_time_scale()));
  }

  static bool wait_for_file_text(const std::string& path, const std::string& text) {
    return Child::wait_for_text(path, text, 5000);
  }

  void talk_to_one_listener(int relay_stall_ms);

  // Compares ref with what was heard in 100 ms pieces, each at its own lag: a stall on the way
  // (a loaded machine) shifts what follows by a frame or more, and the playout moving its delay
  // by a pitch period (2.5 ms or more) shifts it a little, which one whole-signal lag cannot
  // follow. The piece a shift falls into is cut in two and may match poorly; every
  // other piece reaches `threshold`. Returns the first piece's lag.
  long expect_pieces_heard(const std::vector<int16_t>& heard, const std::vector<int16_t>& ref,
                           double threshold) {
    const size_t seg = kRate / 10;
    const auto matches = poc_test::segment_matches(heard, ref, seg, kRate / 10);
    std::string shape;
    for (const auto& m : matches) {
      char piece[32];
      std::snprintf(piece, sizeof(piece), " %.2f@%ld", m.correlation, m.lag * 1000 / kRate);
      shape += piece;
    }
    std::printf("pieces (correlation@ms):%s\n", shape.c_str());
    const long kShift = kRate / 500;  // 2 ms, below the shortest pitch period
    auto shifted = [&](size_t i) {
      return i > 0 && i < matches.size() &&
             std::abs(matches[i].lag - matches[i - 1].lag - static_cast<long>(seg)) > kShift;
    };
    size_t good = 0;
    for (size_t i = 0; i < matches.size(); ++i) {
      good += matches[i].correlation >= threshold;
      if (matches[i].correlation < threshold) {
        EXPECT_TRUE(shifted(i) || shifted(i + 1)) << "piece " << i << " is not at a stall:" << shape;
      }
    }
    EXPECT_GE(good * 4, matches.size() * 3) << shape;
    return matches.empty() ? -1 : matches.front().lag;
  }

  void expect_clean_exit(Child& c, int ms) {
    ASSERT_TRUE(c.wait_exit(ms)) << "peer did not finish";
    EXPECT_TRUE(c.exited_cleanly());
  }

  TempDir dir;
};

// One talker's 2.3 s burst to one listener. relay_stall_ms > 0 stops the relay that long in
// the middle of the burst, as a loaded machine may: the frames wait in its socket and arrive
// late, and everything after the stall is heard a little later.
void Loopback::talk_to_one_listener(int relay_stall_ms) {
  const uint16_t port = poc_test::free_udp_port();
  auto relay = start_relay({port});
  const std::vector<int16_t> speech = poc_test::synth_speech(2.0, 140, 7);
  write_samples(dir.file("speech.wav"), speech);

  // The talker starts once the listener has joined; the listener stays well past the burst's
  // end, so a stall of either process at start or in the middle cannot cut the burst short.
  auto listener = start_peer("listener",
                             {"--uid", "2", "--listen", addr(port), "--run-ms", stretched(7000)},
                             "null", "file:" + dir.file("heard.wav"));
  ASSERT_TRUE(listener->wait_for_line("listen 1", 5000));
  auto talker = start_peer("talker",
                           {"--uid", "1", "--push", addr(port), "--push-at", "300", "--push-for",
                            "2300", "--run-ms", stretched(3500)},
                           "file:" + dir.file("speech.wav"), "null", {{"POC_AUDIO_TIMES", "1"}});
  if (relay_stall_ms > 0) {
    ASSERT_TRUE(wait_for_file_text(dir.file("listener.out"), "start 1 1"));
    // Half a second into the burst, well inside it however the processes were scheduled.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    relay->pause(true);
    std::this_thread::sleep_for(std::chrono::milliseconds(relay_stall_ms));
    relay->pause(false);
  }
  expect_clean_exit(*talker, 15000);
  expect_clean_exit(*listener, 15000);

  EXPECT_EQ(talker->count("push 0"), 1u);
  EXPECT_EQ(talker->count("pushing"), 1u);
  EXPECT_EQ(listener->count("listen 1"), 1u);
  EXPECT_EQ(listener->count("start 1 1"), 1u);
  EXPECT_EQ(listener->count("status 1 0 1"), 1u);
  // The burst ends after it starts.
  const auto lines = listener->lines();
  const auto start = std::find(lines.begin(), lines.end(), "start 1 1");
  const auto stop = std::find(lines.begin(), lines.end(), "status 1 0 1");
  EXPECT_LT(start - lines.begin(), stop - lines.begin());

  // The sound: 100 ms pieces of the speech, each found at its own place in the output.
  const std::vector<int16_t> heard = read_samples(dir.file("heard.wav"));
  const poc_test::Match whole = poc_test::best_match(heard, speech, static_cast<long>(heard.size()));
  std::printf("speech as a whole %.3f\n", whole.correlation);
  expect_pieces_heard(heard, speech, 0.9);

  // No frame lost: every captured frame was played (decoded or rebuilt), or received and
  // dropped on purpose (too late for its turn, or trimmed after a stall grew the delay).
  size_t captured = 0;
  {
    std::ifstream in(dir.file("speech.wav") + ".times");
    for (std::string l; std::getline(in, l);) ++captured;
  }
  long played = -1, fec = -1, concealed = -1, tail = -1, late = -1, trimmed = -1;
  {
    std::ifstream in(dir.file("listener.err"));
    for (std::string l; std::getline(in, l);) {
      const size_t at = l.find("MediaEngine: played ");
      if (at == std::string::npos) continue;
      std::sscanf(l.c_str() + at,
                  "MediaEngine: played %ld frames, %ld rebuilt from FEC, %ld concealed (%ld of them "
                  "at burst ends); %ld came too late, %ld trimmed",
                  &played, &fec, &concealed, &tail, &late, &trimmed);
    }
  }
  ASSERT_GE(trimmed, 0) << "no play statistics in the listener's log";
  EXPECT_GT(captured, 100u);
  // Each frame received is decoded, late or trimmed once; a rebuilt one stood in for a frame
  // that came late or never.
  EXPECT_LE(static_cast<size_t>(played + late + trimmed), captured);
  EXPECT_GE(static_cast<size_t>(played + fec + late + trimmed) + 1, captured)
      << played << " played, " << fec << " rebuilt, " << late << " late, " << trimmed << " trimmed";
}

TEST_F(Loopback, PushedSpeechArrivesAtTheListenerWithBurstCallbacks) { talk_to_one_listener(0); }

TEST_F(Loopback, PushedSpeechSurvivesAStalledRelay) { talk_to_one_listener(60); }

TEST_F(Loopback, TwoTalkersOnTwoListensAreMixed) {
  const uint16_t port_a = poc_test::free_udp_port();
  const uint16_t port_b = poc_test::free_udp_port();
  auto relay = start_relay({port_a, port_b});
  const std::vector<int16_t> a = poc_test::synth_speech(2.0, 120, 3);
  const std::vector<int16_t> b = poc_test::synth_speech(2.0, 210, 11);
  write_samples(dir.file("a.wav"), a);
  write_samples(dir.file("b.wav"), b);

  auto listener = start_peer("listener",
                             {"--uid", "9", "--listen", addr(port_a), "--listen", addr(port_b),
                              "--run-ms", stretched(7000)},
                             "null", "file:" + dir.file("heard.wav"));
  ASSERT_TRUE(listener->wait_for_line("listen 2", 5000));
  auto ta = start_peer("ta", {"--uid", "11", "--push", addr(port_a), "--push-at", "300",
                              "--push-for", "2300", "--run-ms", stretched(3300)},
                       "file:" + dir.file("a.wav"), "null");
  auto tb = start_peer("tb", {"--uid", "22", "--push", addr(port_b), "--push-at", "300",
                              "--push-for", "2300", "--run-ms", stretched(3300)},
                       "file:" + dir.file("b.wav"), "null");
  expect_clean_exit(*ta, 15000);
  expect_clean_exit(*tb, 15000);
  expect_clean_exit(*listener, 15000);

  EXPECT_EQ(listener->count("start 1 11"), 1u);
  EXPECT_EQ(listener->count("start 2 22"), 1u);
  EXPECT_EQ(listener->count("status 1 0 11"), 1u);
  EXPECT_EQ(listener->count("status 2 0 22"), 1u);

  // Each voice carries about half the mix's energy: alone it correlates near 1/sqrt(2).
  const std::vector<int16_t> heard = read_samples(dir.file("heard.wav"));
  const long lag_a = expect_pieces_heard(heard, a, 0.5);
  const long lag_b = expect_pieces_heard(heard, b, 0.5);
  // Overlapping in time, so they were mixed rather than played one after the other.
  EXPECT_LT(std::abs(lag_a - lag_b), kRate);
}

TEST_F(Loopback, SilentRelayGivesOneHeartbeatTimeoutPerListen) {
  const uint16_t port = poc_test::free_udp_port();
  std::unique_ptr<Child> relay;
  // The time-out is 10 s after the last answer; the run lasts well past a second one.
  const uint16_t port2 = poc_test::free_udp_port();
  relay = start_relay({port, port2}, {"--silent-after", "1"});
  auto listener = start_peer("listener", {"--uid", "5", "--listen", addr(port), "--listen",
                                          addr(port2), "--run-ms", "17000"},
                             "null", "null");
  expect_clean_exit(*listener, 30000);
  EXPECT_EQ(listener->count("heartbeat 1"), 1u);
  EXPECT_EQ(listener->count("heartbeat 2"), 1u);
}

TEST_F(Loopback, AnsweringRelayGivesNoHeartbeatTimeout) {
  const uint16_t port = poc_test::free_udp_port();
  auto relay = start_relay({port});
  auto listener = start_peer("listener", {"--uid", "5", "--listen", addr(port), "--run-ms", "12500"},
                             "null", "null");
  expect_clean_exit(*listener, 30000);
  EXPECT_EQ(listener->count("heartbeat 1"), 0u);
}

TEST_F(Loopback, RecordingIsAnMp3OfTheCallsLengthWithTheMainSpeaker) {
  const uint16_t port = poc_test::free_udp_port();
  auto relay = start_relay({port});
  write_samples(dir.file("speech.wav"), poc_test::synth_speech(1.5, 150, 5));
  const std::string mp3 = dir.file("call.mp3");
  auto listener = start_peer("listener",
                             {"--uid", "2", "--listen", addr(port), "--record", mp3, "--record-at",
                              "200", "--record-stop-at", "3200", "--run-ms", "3800"},
                             "null", "null");
  // The talker records its own side: what it said counts as heard from itself.
  auto talker = start_peer("talker", {"--uid", "77", "--push", addr(port), "--push-at", "600",
                                      "--push-for", "1600", "--record", dir.file("own.mp3"),
                                      "--record-at", "100", "--record-stop-at", "2300",
                                      "--run-ms", "2500"},
                           "file:" + dir.file("speech.wav"), "null");
  expect_clean_exit(*talker, 15000);
  expect_clean_exit(*listener, 15000);
  const auto own = records(*talker);
  ASSERT_EQ(own.count(dir.file("own.mp3")), 1u);
  EXPECT_NEAR(own.at(dir.file("own.mp3")).duration_ms, 2200.0, 200.0);
  EXPECT_EQ(own.at(dir.file("own.mp3")).speaker, 77u);

  EXPECT_EQ(listener->count("record-start 0"), 1u);
  EXPECT_EQ(listener->count("record-stop 0"), 1u);
  const auto heard = records(*listener);
  ASSERT_EQ(heard.count(mp3), 1u);
  const uint32_t duration = heard.at(mp3).duration_ms;
  EXPECT_NEAR(duration, 3000.0, 300.0);
  EXPECT_EQ(heard.at(mp3).speaker, 77u);

  // The file itself: an MP3 of the same length, 16 kHz mono.
  const std::string probe = dir.file("probe.txt");
  const std::string cmd = "ffprobe -v error -show_entries stream=codec_name,sample_rate,channels:"
                          "format=duration -of default=noprint_wrappers=1 '" + mp3 + "' > '" +
                          probe + "'";
  if (std::system(cmd.c_str()) != 0) GTEST_SKIP() << "ffprobe cannot read " << mp3;
  std::ifstream in(probe);
  std::map<std::string, std::string> kv;
  for (std::string l; std::getline(in, l);) kv[l.substr(0, l.find('='))] = l.substr(l.find('=') + 1);
  EXPECT_EQ(kv["codec_name"], "mp3");
  EXPECT_EQ(kv["sample_rate"], "16000");
  EXPECT_EQ(kv["channels"], "1");
  EXPECT_NEAR(std::atof(kv["duration"].c_str()), duration / 1000.0, 0.3);
}

TEST_F(Loopback, ANewRecordingFinishesAndReportsTheRunningOne) {
  auto peer = start_peer("recorder", {"--record", dir.file("a.mp3"), "--record-at", "100",
                                      "--record2", dir.file("b.mp3"), "--record2-at", "1100",
                                      "--record-stop-at", "2600", "--run-ms", "5000"},
                         "null", "null");
  // The run goes on well after the stop: the second file is finished and reported on the
  // library's threads, which a loaded (or sanitizer) build makes slow.
  expect_clean_exit(*peer, 15000);
  EXPECT_EQ(peer->count("record-start 0"), 2u);
  const auto done = records(*peer);
  ASSERT_EQ(done.size(), 2u);
  EXPECT_NEAR(done.at(dir.file("a.mp3")).duration_ms, 1000.0, 200.0);
  EXPECT_NEAR(done.at(dir.file("b.mp3")).duration_ms, 1500.0, 200.0);
}

TEST_F(Loopback, LoopingWavPlaysUntilStopped) {
  // 300 ms of tone at 8 kHz: resampled, then looped.
  std::vector<int16_t> tone(2400);
  for (size_t i = 0; i < tone.size(); ++i) {
    tone[i] = static_cast<int16_t>(8000 * std::sin(2 * 3.14159265358979 * 500 * i / 8000.0));
  }
  ptt::poc::WavWriter w;
  ASSERT_TRUE(w.open(dir.file("tone.wav"), 8000));
  ASSERT_TRUE(w.write(tone.data(), tone.size()));
  w.close();

  auto peer = start_peer("player", {"--play", dir.file("tone.wav"), "--loop", "--play-at", "300",
                                    "--play-stop-at", "1800", "--run-ms", "2800"},
                         "null", "file:" + dir.file("out.wav"));
  expect_clean_exit(*peer, 15000);
  EXPECT_EQ(peer->count("play 0"), 1u);
  const std::vector<int16_t> out = read_samples(dir.file("out.wav"));
  // Find where the sound starts, then check every 100 ms up to well past one pass.
  size_t first = 0;
  while (first < out.size() && std::abs(out[first]) < 1000) ++first;
  ASSERT_LT(first, out.size());
  for (size_t ms = 0; ms + 100 <= 1300; ms += 100) {
    SCOPED_TRACE(ms);
    EXPECT_GT(poc_test::rms(out, first + ms * 16, first + (ms + 100) * 16), 3000);
  }
  // Stopped: silence after the stop (1.5 s after the start, plus a frame or two).
  EXPECT_LT(poc_test::rms(out, first + 1600 * 16, out.size()), 1.0);
  EXPECT_GT(out.size(), first + 1600 * 16 + 3200);
}

TEST_F(Loopback, SilkFilePlaysTheSamplesOfOurDecoder) {
  const std::string silk = std::string(POC_TEST_DATA_DIR) + "/silk/pub01_wasm_nb_8k.silk";
  ptt::SilkFile file(silk.c_str(), 0);
  ASSERT_TRUE(file.readable()) << silk;
  ptt::SilkCodec codec;
  std::vector<int16_t> decoded;
  ptt::SilkBlock block;
  while (file.readBlock(block)) {
    int16_t* out = nullptr;
    const uint64_t bytes = codec.silk_decode(block.payload.get(), block.octets, &out);
    decoded.insert(decoded.end(), out, out + bytes / 2);
  }
  ASSERT_GT(decoded.size(), 8000u);
  const std::vector<int16_t> expected = ptt::poc::resample(decoded, 8000, 16000);
  const double seconds = expected.size() / 16000.0;

  // Room after the sound for a slow start: the file is decoded whole before it plays, which
  // takes over a second in a sanitizer build.
  const int run_ms = static_cast<int>(seconds * 1000) + 4000;
  auto peer = start_peer("player", {"--play", silk, "--play-at", "200", "--run-ms",
                                    std::to_string(run_ms)},
                         "null", "file:" + dir.file("out.wav"));
  expect_clean_exit(*peer, 15000 + run_ms);
  EXPECT_EQ(peer->count("play 0"), 1u);
  const std::vector<int16_t> out = read_samples(dir.file("out.wav"));
  // Searched within half a second of where the sound's onset puts it.
  auto onset = [](const std::vector<int16_t>& s) {
    size_t i = 0;
    while (i < s.size() && std::abs(s[i]) < 200) ++i;
    return static_cast<long>(i);
  };
  const long from = std::max(0L, onset(out) - onset(expected) - kRate / 2);
  ASSERT_LT(from, static_cast<long>(out.size()));
  poc_test::Match m = poc_test::best_match(
      std::vector<int16_t>(out.begin() + from, out.end()), expected, kRate);
  m.lag += from;
  ASSERT_GT(m.correlation, 0.99);
  // Aligned, the samples are the decoder's exactly.
  size_t differing = 0;
  for (size_t i = 0; i < expected.size(); ++i) differing += out[m.lag + i] != expected[i];
  EXPECT_EQ(differing, 0u);
}

// PulseAudio with a null sink gives PortAudio real devices on a headless machine. A peer
// plays a tone to the default playback device and speaks from the default capture device,
// which is the null sink's monitor: the tone reaches a listener through both device paths.
TEST_F(Loopback, DevicePathsThroughAPulseAudioNullSink) {
  if (std::system("command -v pulseaudio >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "pulseaudio is not installed";
  }
  const std::string runtime = dir.file("pulse");
  const std::map<std::string, std::string> env = {
      {"XDG_RUNTIME_DIR", dir.file("")}, {"HOME", dir.file("")}, {"PULSE_RUNTIME_PATH", runtime}};
  Child pulse({"/usr/bin/pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1",
               "--load=module-native-protocol-unix", "--load=module-null-sink sink_name=poc_null",
               "--load=module-always-sink"},
              env, dir.file("pulse.out"), dir.file("pulse.err"));
  ASSERT_TRUE(pulse.started());
  // Ready once its socket exists.
  const auto ready_by = std::chrono::steady_clock::now() +
                        ptt::test::test_timeout(10000);
  while (access((runtime + "/native").c_str(), F_OK) != 0) {
    if (std::chrono::steady_clock::now() > ready_by) GTEST_SKIP() << "pulseaudio did not start";
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }

  const uint16_t port = poc_test::free_udp_port();
  auto relay = start_relay({port});
  std::vector<int16_t> tone(16000);
  for (size_t i = 0; i < tone.size(); ++i) {
    tone[i] = static_cast<int16_t>(8000 * std::sin(2 * 3.14159265358979 * 500 * i / 16000.0));
  }
  write_samples(dir.file("tone.wav"), tone);

  auto listener = start_peer("listener", {"--uid", "2", "--listen", addr(port), "--run-ms", "4500"},
                             "null", "file:" + dir.file("heard.wav"));
  std::vector<std::string> args{POC_PEER_PATH, "--uid", "1", "--play", dir.file("tone.wav"),
                                "--loop", "--push", addr(port), "--push-at", "500", "--push-for",
                                "3000", "--run-ms", "4000"};
  std::map<std::string, std::string> device_env = env;
  device_env["POC_AUDIO_IN"] = "default";
  device_env["POC_AUDIO_OUT"] = "default";
  Child talker(args, device_env, dir.file("talker.out"), dir.file("talker.err"));
  expect_clean_exit(talker, 20000);
  expect_clean_exit(*listener, 20000);
  EXPECT_EQ(talker.count("pushing"), 1u);
  EXPECT_EQ(listener->count("start 1 1"), 1u);

  // The listener heard the tone for at least a second.
  const std::vector<int16_t> heard = read_samples(dir.file("heard.wav"));
  size_t loud_windows = 0;
  for (size_t from = 0; from + 1600 <= heard.size(); from += 1600) {
    double re = 0, im = 0;
    for (size_t i = from; i < from + 1600; ++i) {
      re += heard[i] * std::cos(2 * 3.14159265358979 * 500 * i / 16000.0);
      im += heard[i] * std::sin(2 * 3.14159265358979 * 500 * i / 16000.0);
    }
    loud_windows += 2 * std::sqrt(re * re + im * im) / 1600 > 2000;
  }
  EXPECT_GE(loud_windows, 10u) << "100 ms windows holding the 500 Hz tone";
}

TEST_F(Loopback, SecondListenOnTheSameAddressReplacesTheFirst) {
  const uint16_t port = poc_test::free_udp_port();
  auto relay = start_relay({port});
  const std::vector<int16_t> speech = poc_test::synth_speech(1.5, 160, 4);
  write_samples(dir.file("speech.wav"), speech);
  auto listener = start_peer("listener",
                             {"--uid", "2", "--listen", addr(port), "--listen", addr(port),
                              "--stop-listen-at", stretched(4500), "--run-ms", stretched(5000)},
                             "null", "file:" + dir.file("heard.wav"));
  ASSERT_TRUE(listener->wait_for_line("listen 2", 5000));
  auto talker = start_peer("talker", {"--uid", "1", "--push", addr(port), "--push-at", "300",
                                      "--push-for", "1800", "--run-ms", stretched(2800)},
                           "file:" + dir.file("speech.wav"), "null");
  expect_clean_exit(*talker, 15000);
  expect_clean_exit(*listener, 15000);
  EXPECT_EQ(listener->count("listen 1"), 1u);
  EXPECT_EQ(listener->count("listen 2"), 1u);
  EXPECT_EQ(listener->count("start 1 1"), 0u);
  EXPECT_EQ(listener->count("start 2 1"), 1u);
  EXPECT_EQ(listener->count("listen-stop -5"), 1u);  // the replaced one
  EXPECT_EQ(listener->count("listen-stop 0"), 1u);

  // Heard once, at the talker's level, not twice as loud.
  const std::vector<int16_t> heard = read_samples(dir.file("heard.wav"));
  const long lag = expect_pieces_heard(heard, speech, 0.9);
  ASSERT_GE(lag, 0);
  const double gain = poc_test::rms(heard, lag, lag + speech.size()) /
                      poc_test::rms(speech, 0, speech.size());
  EXPECT_NEAR(gain, 1.0, 0.25);
}

// A playback end that is missing at start (its folder appears later) and a capture device
// that does not exist: both are retried, and listening, speaking and callbacks go on.
TEST_F(Loopback, UnavailableEndsAreRetriedWhileTheMediaGoesOn) {
  const uint16_t port = poc_test::free_udp_port();
  auto relay = start_relay({port});
  write_samples(dir.file("speech.wav"), poc_test::synth_speech(1.0, 150, 6));
  const std::string later = dir.file("later");
  auto listener = start_peer("listener",
                             {"--uid", "2", "--listen", addr(port), "--run-ms", stretched(7000)},
                             "null", "file:" + later + "/heard.wav");
  ASSERT_TRUE(wait_for_file_text(dir.file("listener.err"), "unavailable"));
  auto mute = start_peer("mute", {"--uid", "3", "--push", addr(port), "--push-at", "100",
                                  "--push-for", "1500", "--run-ms", "2000"},
                         "no-such-capture-device", "null");
  ASSERT_TRUE(wait_for_file_text(dir.file("mute.err"), "unavailable"));
  ASSERT_EQ(mkdir(later.c_str(), 0755), 0);
  auto talker = start_peer("talker", {"--uid", "1", "--push", addr(port), "--push-at", "1500",
                                      "--push-for", "1200", "--run-ms", stretched(3000)},
                           "file:" + dir.file("speech.wav"), "null");
  expect_clean_exit(*mute, 15000);
  expect_clean_exit(*talker, 15000);
  expect_clean_exit(*listener, 15000);

  // The missing device: the push stream was created, nothing was ever sent, one error line.
  EXPECT_EQ(mute->count("push 0"), 1u);
  EXPECT_EQ(mute->count("pushing"), 0u);
  size_t error_lines = 0;
  {
    std::ifstream in(dir.file("mute.err"));
    for (std::string l; std::getline(in, l);) error_lines += l.find("unavailable") != std::string::npos;
  }
  EXPECT_EQ(error_lines, 1u);
  // The mute talker's burst was announced and ended; the real one was heard.
  EXPECT_EQ(listener->count("start 1 3"), 1u);
  EXPECT_EQ(listener->count("status 1 0 3"), 1u);
  EXPECT_EQ(listener->count("start 1 1"), 1u);
  EXPECT_TRUE(wait_for_file_text(dir.file("listener.err"), "is back"));
  const std::vector<int16_t> heard = read_samples(later + "/heard.wav");
  EXPECT_GT(poc_test::rms(heard, 0, heard.size()), 300);
}

// Both device ends missing and a talk started at once: the capture and playback threads
// retry their devices at the same moments, and the sound library must see one caller at a
// time. Several peers make the overlap likely in every run.
TEST_F(Loopback, BothDeviceEndsMissingWhileTalkingIsSafe) {
  const uint16_t port = poc_test::free_udp_port();
  auto relay = start_relay({port});
  std::vector<std::unique_ptr<Child>> peers;
  for (int i = 0; i < 4; ++i) {
    peers.push_back(start_peer("missing" + std::to_string(i),
                               {"--uid", std::to_string(10 + i), "--push", addr(port), "--push-at",
                                "0", "--run-ms", "2500"},
                               "no-such-capture", "no-such-playback"));
  }
  for (auto& p : peers) {
    expect_clean_exit(*p, 20000);
    EXPECT_EQ(p->count("push 0"), 1u);
    EXPECT_EQ(p->count("exit"), 1u);
  }
  // The sound systems' own probing messages (ALSA, JACK) went to the log, not straight to
  // stderr: every line there is one of ours.
  std::ifstream err(dir.file("missing0.err"));
  size_t foreign = 0;
  std::string first_foreign;
  for (std::string l; std::getline(err, l);) {
    if (l.rfind("[", 0) == 0) continue;
    if (foreign++ == 0) first_foreign = l;
  }
  EXPECT_EQ(foreign, 0u) << first_foreign;
}

TEST_F(Loopback, UnreadableFileAndBadAddressesAreErrors) {
  auto peer = start_peer("player", {"--play", dir.file("missing.wav"), "--listen", "not-an-ip:5",
                                    "--listen", "127.0.0.1:0", "--run-ms", "300"},
                         "null", "null");
  expect_clean_exit(*peer, 15000);
  EXPECT_EQ(peer->count("play -9"), 1u);
  EXPECT_EQ(peer->count("listen -3"), 2u);
}

}  // namespace
