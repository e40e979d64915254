// File, null and PortAudio ends.
#include "poc_sdk/lib/audio_io.h"

#include <dlfcn.h>
#include <portaudio.h>

#include <cstdarg>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include "base/log_inner/logger_inner.h"
#include "poc_sdk/lib/resampler.h"
#include "poc_sdk/lib/wav_file.h"

namespace ptt {
namespace poc {

AudioEndSpec parse_audio_end(const char* text) {
  AudioEndSpec spec;
  const std::string t = text == nullptr ? std::string() : std::string(text);
  if (t.empty() || t == "default") {
    spec.kind = AudioEndSpec::Kind::kDefaultDevice;
  } else if (t == "null") {
    spec.kind = AudioEndSpec::Kind::kNull;
  } else if (t.compare(0, 5, "file:") == 0) {
    spec.kind = AudioEndSpec::Kind::kFile;
    spec.value = t.substr(5);
  } else {
    spec.kind = AudioEndSpec::Kind::kNamedDevice;
    spec.value = t;
  }
  return spec;
}

std::string describe(const AudioEndSpec& spec) {
  switch (spec.kind) {
    case AudioEndSpec::Kind::kDefaultDevice: return "default device";
    case AudioEndSpec::Kind::kNamedDevice: return "device '" + spec.value + "'";
    case AudioEndSpec::Kind::kFile: return "file " + spec.value;
    case AudioEndSpec::Kind::kNull: return "null";
  }
  return "?";
}

namespace {

// Frame times of a file end, when asked for.
class FrameTimes {
 public:
  void open(const std::string& audio_path) {
    const char* on = std::getenv("POC_AUDIO_TIMES");
    if (on == nullptr || std::strcmp(on, "1") != 0) return;
    close();
    _file = std::fopen((audio_path + ".times").c_str(), "w");
    _frame = 0;
  }
  // offset_us: where the frame's first sample lies relative to now.
  void mark(int64_t offset_us) {
    if (_file == nullptr) return;
    const int64_t now = std::chrono::duration_cast<std::chrono::microseconds>(
                            std::chrono::steady_clock::now().time_since_epoch())
                            .count();
    std::fprintf(_file, "%llu %lld\n", static_cast<unsigned long long>(_frame++),
                 static_cast<long long>(now + offset_us));
    std::fflush(_file);
  }
  void close() {
    if (_file != nullptr) std::fclose(_file);
    _file = nullptr;
  }
  ~FrameTimes() { close(); }

 private:
  std::FILE* _file = nullptr;
  uint64_t _frame = 0;
};

class NullSource : public AudioSource {
 public:
  bool open(std::string*) override { return true; }
  bool read(int16_t* frame) override {
    std::memset(frame, 0, kFrameSamples * sizeof(int16_t));
    return true;
  }
  void close() override {}
  bool paces_itself() const override { return false; }
};

class NullSink : public AudioSink {
 public:
  bool open(std::string*) override { return true; }
  bool write(const int16_t*) override { return true; }
  void close() override {}
  bool paces_itself() const override { return false; }
};

// Plays the file once, then silence: the capture of a speaker who stopped talking.
class FileSource : public AudioSource {
 public:
  explicit FileSource(std::string path) : _path(std::move(path)) {}
  bool open(std::string* error) override {
    WavData wav;
    if (!read_wav(_path, &wav, error)) return false;
    _samples = resample(wav.samples, wav.sample_rate, kSampleRate);
    _pos = 0;
    _times.open(_path);
    return true;
  }
  bool read(int16_t* frame) override {
    for (size_t i = 0; i < kFrameSamples; ++i) {
      frame[i] = _pos < _samples.size() ? _samples[_pos++] : 0;
    }
    // Read at the end of its 20 ms: the first sample was spoken a frame ago.
    _times.mark(-kFrameMs * 1000);
    return true;
  }
  void close() override {
    _samples.clear();
    _times.close();
  }
  bool paces_itself() const override { return false; }

 private:
  std::string _path;
  std::vector<int16_t> _samples;
  size_t _pos = 0;
  FrameTimes _times;
};

class FileSink : public AudioSink {
 public:
  explicit FileSink(std::string path) : _path(std::move(path)) {}
  bool open(std::string* error) override {
    if (_writer.is_open()) return true;
    if (!_writer.open(_path, kSampleRate)) {
      *error = "cannot create " + _path;
      return false;
    }
    _times.open(_path);
    return true;
  }
  bool write(const int16_t* frame) override {
    _times.mark(0);
    if (!_writer.write(frame, kFrameSamples)) {
      LOG_ERROR << "AudioSink: write failed on " << _path;
      return false;
    }
    return true;
  }
  // The writer keeps its file valid after every frame; closing only releases it.
  void close() override {
    _writer.close();
    _times.close();
  }
  bool paces_itself() const override { return false; }

 private:
  std::string _path;
  WavWriter _writer;
  FrameTimes _times;
};

// The process's one PortAudio session. PortAudio allows neither two initialisations nor an
// initialisation beside a terminate, device listing or stream open on another thread, so the
// capture and playback ends go through this: one lock around every such call, and a count of
// the open streams that decides when the library starts and stops. Reads and writes of an
// open stream stay outside the lock (they block for a frame).
class SoundLibrary {
 public:
  static SoundLibrary& instance() {
    static SoundLibrary library;
    return library;
  }

  // Opens a started blocking stream, initialising the library for the first one.
  PaStream* open(const AudioEndSpec& spec, bool input, const char* who, std::string* error);
  // Closes a stream from open(); the last one terminates the library.
  void close(PaStream* stream);

 private:
  bool _start(std::string* error);
  void _stop_if_unused();

  std::mutex _mutex;
  int _streams = 0;      // under _mutex
  bool _active = false;  // under _mutex
  bool _hooked = false;  // under _mutex
};

constexpr double kDeviceLatencySeconds = 0.04;

PaDeviceIndex find_device(const AudioEndSpec& spec, bool input) {
  if (spec.kind == AudioEndSpec::Kind::kDefaultDevice) {
    return input ? Pa_GetDefaultInputDevice() : Pa_GetDefaultOutputDevice();
  }
  const PaDeviceIndex count = Pa_GetDeviceCount();
  PaDeviceIndex partial = paNoDevice;
  for (PaDeviceIndex i = 0; i < count; ++i) {
    const PaDeviceInfo* info = Pa_GetDeviceInfo(i);
    if (info == nullptr) continue;
    if ((input ? info->maxInputChannels : info->maxOutputChannels) < 1) continue;
    const std::string name = info->name == nullptr ? "" : info->name;
    if (name == spec.value) return i;
    if (partial == paNoDevice && name.find(spec.value) != std::string::npos) partial = i;
  }
  return partial;
}

// The sound systems below PortAudio print their device probing straight to stderr (dozens of
// lines per attempt on a machine without sound cards, and attempts repeat every second while
// an end is unavailable). Their message hooks send it to our log at debug level instead. They
// are looked up at run time: both libraries come in with PortAudio, and either may be absent.
// The format comes from the library, as printf's.
__attribute__((format(printf, 5, 6))) void alsa_message(const char* file, int line,
                                                        const char* function, int err,
                                                        const char* fmt, ...) {
  char text[512];
  va_list args;
  va_start(args, fmt);
  std::vsnprintf(text, sizeof(text), fmt, args);
  va_end(args);
  LOG_DEBUG << "AudioIo: ALSA " << (file != nullptr ? file : "?") << ":" << line << " ("
            << (function != nullptr ? function : "?") << ") " << text
            << (err != 0 ? std::string(": ") + std::strerror(err < 0 ? -err : err) : std::string());
}

void jack_message(const char* text) { LOG_DEBUG << "AudioIo: JACK " << (text != nullptr ? text : ""); }

void hook_sound_system_messages() {
  using AlsaHandler = void (*)(const char*, int, const char*, int, const char*, ...);
  using JackHandler = void (*)(const char*);
  if (auto set = reinterpret_cast<int (*)(AlsaHandler)>(dlsym(RTLD_DEFAULT, "snd_lib_error_set_handler"))) {
    set(&alsa_message);
  }
  for (const char* name : {"jack_set_error_function", "jack_set_info_function"}) {
    if (auto set = reinterpret_cast<void (*)(JackHandler)>(dlsym(RTLD_DEFAULT, name))) set(&jack_message);
  }
}

bool SoundLibrary::_start(std::string* error) {
  if (_active) return true;
  if (!_hooked) hook_sound_system_messages();
  _hooked = true;
  const PaError err = Pa_Initialize();
  if (err != paNoError) {
    *error = std::string("PortAudio initialise failed: ") + Pa_GetErrorText(err);
    return false;
  }
  _active = true;
  return true;
}

// Terminating when nothing is open lets the next open see devices that appeared meanwhile.
void SoundLibrary::_stop_if_unused() {
  if (!_active || _streams > 0) return;
  Pa_Terminate();
  _active = false;
}

// A blocking mono 16 kHz stream on the chosen device.
PaStream* SoundLibrary::open(const AudioEndSpec& spec, bool input, const char* who,
                             std::string* error) {
  std::lock_guard<std::mutex> lock(_mutex);
  if (!_start(error)) return nullptr;
  PaStream* stream = nullptr;
  const PaDeviceIndex device = find_device(spec, input);
  if (device == paNoDevice) {
    *error = "no " + describe(spec);
    _stop_if_unused();
    return nullptr;
  }
  const PaDeviceInfo* info = Pa_GetDeviceInfo(device);
  PaStreamParameters params{};
  params.device = device;
  params.channelCount = 1;
  params.sampleFormat = paInt16;
  // The devices' own "low latency" (8.7 ms through the sound server's ALSA plug-in) starves
  // capture for a second or more; two frames of buffer keep both directions flowing.
  params.suggestedLatency =
      std::max(kDeviceLatencySeconds, input ? info->defaultLowInputLatency : info->defaultLowOutputLatency);
  PaError err = Pa_OpenStream(&stream, input ? &params : nullptr, input ? nullptr : &params,
                              kSampleRate, kFrameSamples, paClipOff, nullptr, nullptr);
  if (err == paNoError) err = Pa_StartStream(stream);
  if (err != paNoError) {
    *error = "cannot open " + describe(spec) + " (" + info->name + "): " + Pa_GetErrorText(err);
    if (stream != nullptr) Pa_CloseStream(stream);
    _stop_if_unused();
    return nullptr;
  }
  ++_streams;
  LOG_INFO << who << ": opened " << describe(spec) << " (" << info->name << ")";
  return stream;
}

void SoundLibrary::close(PaStream* stream) {
  if (stream == nullptr) return;
  std::lock_guard<std::mutex> lock(_mutex);
  Pa_AbortStream(stream);
  Pa_CloseStream(stream);
  --_streams;
  _stop_if_unused();
}

// One PortAudio stream of the process's session; shared by both directions.
class DeviceStream {
 public:
  explicit DeviceStream(AudioEndSpec spec) : _spec(std::move(spec)) {}
  ~DeviceStream() { close(); }
  bool open(bool input, const char* who, std::string* error) {
    close();
    _stream = SoundLibrary::instance().open(_spec, input, who, error);
    return _stream != nullptr;
  }
  void close() {
    SoundLibrary::instance().close(_stream);
    _stream = nullptr;
  }
  PaStream* stream() const { return _stream; }
  const AudioEndSpec& spec() const { return _spec; }

 private:
  AudioEndSpec _spec;
  PaStream* _stream = nullptr;
};

class DeviceSource : public AudioSource {
 public:
  explicit DeviceSource(AudioEndSpec spec) : _device(std::move(spec)) {}
  bool open(std::string* error) override { return _device.open(true, "AudioSource", error); }
  bool read(int16_t* frame) override {
    const PaError err = Pa_ReadStream(_device.stream(), frame, kFrameSamples);
    if (err == paNoError || err == paInputOverflowed) return true;
    LOG_ERROR << "AudioSource: read failed on " << describe(_device.spec()) << ": "
              << Pa_GetErrorText(err);
    return false;
  }
  void close() override { _device.close(); }
  bool paces_itself() const override { return true; }

 private:
  DeviceStream _device;
};

class DeviceSink : public AudioSink {
 public:
  explicit DeviceSink(AudioEndSpec spec) : _device(std::move(spec)) {}
  bool open(std::string* error) override { return _device.open(false, "AudioSink", error); }
  bool write(const int16_t* frame) override {
    const PaError err = Pa_WriteStream(_device.stream(), frame, kFrameSamples);
    if (err == paNoError || err == paOutputUnderflowed) return true;
    LOG_ERROR << "AudioSink: write failed on " << describe(_device.spec()) << ": "
              << Pa_GetErrorText(err);
    return false;
  }
  void close() override { _device.close(); }
  bool paces_itself() const override { return true; }

 private:
  DeviceStream _device;
};

}  // namespace

std::unique_ptr<AudioSource> make_source(const AudioEndSpec& spec) {
  switch (spec.kind) {
    case AudioEndSpec::Kind::kNull: return std::make_unique<NullSource>();
    case AudioEndSpec::Kind::kFile: return std::make_unique<FileSource>(spec.value);
    default: return std::make_unique<DeviceSource>(spec);
  }
}

std::unique_ptr<AudioSink> make_sink(const AudioEndSpec& spec) {
  switch (spec.kind) {
    case AudioEndSpec::Kind::kNull: return std::make_unique<NullSink>();
    case AudioEndSpec::Kind::kFile: return std::make_unique<FileSink>(spec.value);
    default: return std::make_unique<DeviceSink>(spec);
  }
}

}  // namespace poc
}  // namespace ptt
