// The two ends of the library's audio: where captured speech comes from and where the mix
// goes. Both move 20 ms frames of 16 kHz mono 16-bit PCM.
//
// An end is chosen by text (POC_AUDIO_IN / POC_AUDIO_OUT): "default" (or empty), a device
// name, "file:PATH.wav" or "null". Device ends block on the device and so set the pace
// themselves; file and null ends do not block, and the thread that uses them paces itself.
// With POC_AUDIO_TIMES=1 a file end also writes PATH.times: one line per frame, "<frame>
// <monotonic microseconds>", the time its first sample was captured or played; latency
// measurements match the two ends' lines.
// Thread: one end is used by one thread (capture or playout); PortAudio calls stay there.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace ptt {
namespace poc {

constexpr uint32_t kSampleRate = 16000;
constexpr size_t kFrameSamples = 320;  // 20 ms
constexpr int kFrameMs = 20;

struct AudioEndSpec {
  enum class Kind { kDefaultDevice, kNamedDevice, kFile, kNull };
  Kind kind = Kind::kDefaultDevice;
  std::string value;  // device name or file path
};

// Never fails: anything that is not "null", "default" or "file:..." names a device.
AudioEndSpec parse_audio_end(const char* text);
std::string describe(const AudioEndSpec& spec);

class AudioSource {
 public:
  virtual ~AudioSource() = default;
  // False with *error set when the end cannot be opened; the caller logs and retries later.
  virtual bool open(std::string* error) = 0;
  // One frame. False when the end failed; the caller closes it and retries later.
  virtual bool read(int16_t* frame) = 0;
  virtual void close() = 0;
  // True when read blocks in real time.
  virtual bool paces_itself() const = 0;
};

class AudioSink {
 public:
  virtual ~AudioSink() = default;
  virtual bool open(std::string* error) = 0;
  virtual bool write(const int16_t* frame) = 0;
  virtual void close() = 0;
  virtual bool paces_itself() const = 0;
};

std::unique_ptr<AudioSource> make_source(const AudioEndSpec& spec);
std::unique_ptr<AudioSink> make_sink(const AudioEndSpec& spec);

}  // namespace poc
}  // namespace ptt
