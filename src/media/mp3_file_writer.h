// MP3 file writer: 16-bit PCM in, a file of bare MP3 frames out, encoded by libavcodec's MP3
// encoder at 16000 Hz mono with the encoder's default bit rate (no tag, no header).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "media/byte_ring_buffer.h"

struct AVCodecContext;
struct AVFrame;
struct AVPacket;

namespace ptt {

class AudioResampler;

// Thread: one thread at a time, from open to close (the transcoding uses one writer per file).
// Owns the output file, the encoder context, packet and frame, the resampler and both queues.
// Lifecycle: open_mp3_writer -> write_pcm (any number of times) -> close_mp3_writer. Destruction
// frees everything; a file that was never closed is closed then without encoding the queued PCM.
//
// PCM moves through two queues: input PCM waits until one frame's worth is there, is resampled
// to 16000 Hz, and the resampled samples are cut into whole encoder frames. The second queue
// absorbs the resampler's delay, so every frame holds real audio and no sample is lost.
class Mp3FileWriter {
 public:
  static constexpr int kOutputSampleRate = 16000;

  Mp3FileWriter();
  ~Mp3FileWriter();
  Mp3FileWriter(const Mp3FileWriter&) = delete;
  Mp3FileWriter& operator=(const Mp3FileWriter&) = delete;

  // Input: signed 16-bit interleaved PCM, 1 or 2 channels, at a sample rate that divides 16000.
  // Sets up the resampler and the encoder, then creates (truncates) the file, so a failed open
  // leaves no file. False with one error line.
  bool open_mp3_writer(int sample_rate, int channels, const std::string& path);
  // Queues n bytes of PCM and encodes every whole frame. False (error line) when not open.
  bool write_pcm(const uint8_t* data, size_t n);
  // Encodes what is left (the last frame padded with silence), drains the encoder and closes the
  // file. True when every encoded byte reached the file; false (error line) when a write or the
  // close failed, or when the writer was not open.
  bool close_mp3_writer();

  // Encoder facts, kept from the last successful open (also after close).
  const std::string& encoder_name() const { return _encoder_name; }
  int frame_samples() const { return _frame_samples; }  // samples per encoder frame
  int encoder_delay() const { return _encoder_delay; }  // samples put before the audio
  int64_t bit_rate() const { return _bit_rate; }  // as set: 0 means the encoder's own default
  // Resampled samples given to the encoder so far, silence padding excluded.
  uint64_t samples_encoded() const { return _samples_encoded; }

 private:
  struct CodecContextFree {
    void operator()(AVCodecContext* c) const;
  };
  struct PacketFree {
    void operator()(AVPacket* p) const;
  };
  struct FrameFree {
    void operator()(AVFrame* f) const;
  };
  struct FileClose {
    void operator()(FILE* f) const { std::fclose(f); }
  };

  // Resampled bytes into the frame queue; every whole frame is encoded.
  void _queue_resampled(size_t n);
  // Takes `bytes` (at most one frame) from the frame queue into the frame, pads it with silence
  // and encodes it.
  void _encode_queued_frame(size_t bytes);
  // Encodes one frame, or drains the encoder for nullptr, and writes the packets to the file.
  void _push_avframe(AVFrame* frame);
  void _write_packet_bytes(const uint8_t* data, size_t n);

  bool _opened = false;
  std::unique_ptr<FILE, FileClose> _file;
  std::string _path;
  std::unique_ptr<AVCodecContext, CodecContextFree> _context;
  std::unique_ptr<AVPacket, PacketFree> _packet;
  std::unique_ptr<AVFrame, FrameFree> _frame;
  std::unique_ptr<AudioResampler> _resampler;
  int _input_channels = 0;

  ByteRingBuffer _pcm_queue;
  std::unique_ptr<uint8_t[]> _frame_input;
  size_t _frame_input_bytes = 0;
  int _frame_input_samples = 0;

  ByteRingBuffer _frame_queue;  // resampled 16000 Hz samples not yet in a frame
  std::vector<uint8_t> _resampled;
  size_t _frame_bytes = 0;

  uint64_t _samples_encoded = 0;
  bool _write_failed = false;

  std::string _encoder_name;
  int _frame_samples = 0;
  int _encoder_delay = 0;
  int64_t _bit_rate = 0;
};

}  // namespace ptt
