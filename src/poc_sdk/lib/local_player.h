// Local playback of a sound file (WAV at any rate, or a SILK voice file) into the mix, once or
// looping. Files are decoded and converted to 16 kHz when play starts, so playout only copies.
// Thread: load on the caller's thread; play/stop from any thread; mix_into on the playout
// thread. A mutex guards the current sound.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace ptt {
namespace poc {

// Decodes path into 16 kHz mono PCM: SILK when the file starts with the SILK header, WAV
// otherwise. False with *error set.
bool load_sound_file(const std::string& path, std::vector<int16_t>* pcm, std::string* error);

class LocalPlayer {
 public:
  // Replaces whatever plays.
  void play(std::vector<int16_t> pcm, bool loop);
  void stop();
  bool playing() const;
  // Adds the next 20 ms into acc (320 values); false when nothing plays.
  bool mix_into(int32_t* acc);

 private:
  mutable std::mutex _mutex;
  std::shared_ptr<const std::vector<int16_t>> _pcm;  // under _mutex
  size_t _pos = 0;                                   // under _mutex
  bool _loop = false;                                // under _mutex
};

}  // namespace poc
}  // namespace ptt
