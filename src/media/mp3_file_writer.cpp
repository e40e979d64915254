// MP3 file writer: resampling to 16000 Hz, frame cutting, libavcodec encoding, packet output.
#include "media/mp3_file_writer.h"

#include <cstring>

#include "base/dcheck.h"
#include "base/log_inner/logger_inner.h"
#include "media/audio_resampler.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
#include <libavutil/error.h>
#include <libavutil/frame.h>
#include <libavutil/samplefmt.h>
}

namespace ptt {
namespace {

constexpr int kSampleBytes = 2;  // signed 16-bit, in and out

// A buffer per call: writers on several threads never share error text.
std::string av_error_text(int err) {
  char text[1024] = {0};
  if (av_strerror(err, text, sizeof(text)) < 0) {
    std::snprintf(text, sizeof(text), "error %d", err);
  }
  return text;
}

}  // namespace

void Mp3FileWriter::CodecContextFree::operator()(AVCodecContext* c) const {
  avcodec_free_context(&c);
}
void Mp3FileWriter::PacketFree::operator()(AVPacket* p) const { av_packet_free(&p); }
void Mp3FileWriter::FrameFree::operator()(AVFrame* f) const { av_frame_free(&f); }

Mp3FileWriter::Mp3FileWriter() = default;
Mp3FileWriter::~Mp3FileWriter() = default;

bool Mp3FileWriter::open_mp3_writer(int sample_rate, int channels, const std::string& path) {
  // Whole input frames must map onto whole encoder frames.
  if (sample_rate <= 0 || sample_rate > kOutputSampleRate || kOutputSampleRate % sample_rate != 0 ||
      channels < 1 || channels > 2) {
    LOG_ERROR << "Mp3FileWriter: unsupported input, sampleRate:" << sample_rate
              << ", channels:" << channels;
    return false;
  }
  // A second open starts a new stream; the previous file is dropped unfinished.
  _file.reset();
  _opened = false;
  _pcm_queue.skip(_pcm_queue.size());
  _frame_queue.skip(_frame_queue.size());
  _samples_encoded = 0;
  _write_failed = false;

  const ResampleSettings settings{channels,          sample_rate,       AV_SAMPLE_FMT_S16,
                                  1,                 kOutputSampleRate, AV_SAMPLE_FMT_S16P};
  _resampler = std::make_unique<AudioResampler>(settings);
  if (!_resampler->init()) {
    LOG_ERROR << "audio resampler init failed.";
    return false;
  }
  _input_channels = channels;

  const AVCodec* codec = avcodec_find_encoder(AV_CODEC_ID_MP3);
  if (codec == nullptr) {
    LOG_ERROR << "mp3 codec not found";
    return false;
  }
  _context.reset(avcodec_alloc_context3(codec));
  if (!_context) {
    LOG_ERROR << "mp3 codec context create failed";
    return false;
  }
  _context->sample_fmt = AV_SAMPLE_FMT_S16P;
  _context->sample_rate = kOutputSampleRate;
  av_channel_layout_default(&_context->ch_layout, 1);
  // No bit rate: the encoder's default applies.
  int ret = avcodec_open2(_context.get(), codec, nullptr);
  if (ret != 0) {
    LOG_ERROR << "mp3 codec open failed, " << av_error_text(ret);
    return false;
  }

  _packet.reset(av_packet_alloc());
  _frame.reset(av_frame_alloc());
  if (!_packet || !_frame) {
    LOG_ERROR << "Mp3FileWriter: packet or frame allocation failed";
    return false;
  }
  // Encoders that take any frame size report 0; give them 20 ms.
  const int frame_samples =
      _context->frame_size > 0 ? _context->frame_size : kOutputSampleRate / 50;
  _frame->nb_samples = frame_samples;
  _frame->format = _context->sample_fmt;
  ret = av_channel_layout_copy(&_frame->ch_layout, &_context->ch_layout);
  if (ret < 0) {
    LOG_ERROR << "Mp3FileWriter: frame setup failed, " << av_error_text(ret);
    return false;
  }
  _frame_bytes = static_cast<size_t>(frame_samples) * kSampleBytes;
  _encoder_name = codec->name;
  _frame_samples = frame_samples;
  _encoder_delay = _context->initial_padding;
  _bit_rate = _context->bit_rate;

  // The input that resamples to one frame: 288 samples at 8000 Hz for a 576-sample frame.
  _frame_input_samples = static_cast<int>(static_cast<int64_t>(frame_samples) * sample_rate /
                                          kOutputSampleRate);
  if (_frame_input_samples < 1) _frame_input_samples = 1;
  _frame_input_bytes = static_cast<size_t>(_frame_input_samples) * kSampleBytes * channels;
  _frame_input.reset(new uint8_t[_frame_input_bytes]);
  _resampled.assign(
      static_cast<size_t>(_resampler->max_output_samples(_frame_input_samples)) * kSampleBytes, 0);

  ret = av_frame_get_buffer(_frame.get(), 0);
  if (ret != 0) {
    LOG_ERROR << "av_frame_get_buffer failed, " << av_error_text(ret);
    return false;
  }

  FILE* file = std::fopen(path.c_str(), "wb");
  if (file == nullptr) {
    LOG_ERROR << "cannot open mp3 file ," << path;
    return false;
  }
  _file.reset(file);
  _path = path;
  _opened = true;
  LOG_INFO << "mp3 codec opened, sampleRate:" << sample_rate << ", channels:" << channels;
  return true;
}

bool Mp3FileWriter::write_pcm(const uint8_t* data, size_t n) {
  if (!_opened || !_file) {
    LOG_ERROR << "mp3 encode failed,  codec not opened";
    return false;
  }
  _pcm_queue.write(data, n);
  while (_pcm_queue.size() >= _frame_input_bytes) {
    _pcm_queue.read(_frame_input.get(), _frame_input_bytes);
    _queue_resampled(
        _resampler->convert(_frame_input.get(), _frame_input_samples, _resampled.data()));
  }
  return true;
}

void Mp3FileWriter::_queue_resampled(size_t n) {
  _frame_queue.write(_resampled.data(), n);
  while (_frame_queue.size() >= _frame_bytes) _encode_queued_frame(_frame_bytes);
}

void Mp3FileWriter::_encode_queued_frame(size_t bytes) {
  PTT_DCHECK(bytes > 0 && bytes <= _frame_bytes && bytes <= _frame_queue.size());
  // The encoder may still hold a reference to the last frame's buffer: make it ours before
  // writing into it.
  const int ret = av_frame_make_writable(_frame.get());
  if (ret < 0) {
    LOG_ERROR << "av_frame_make_writable failed, " << av_error_text(ret);
    _frame_queue.skip(bytes);
    return;
  }
  uint8_t* plane = _frame->data[0];
  _frame_queue.read(plane, bytes);
  // The last frame: silence after the audio, never samples of the frame before.
  if (bytes < _frame_bytes) std::memset(plane + bytes, 0, _frame_bytes - bytes);
  _samples_encoded += bytes / kSampleBytes;
  _push_avframe(_frame.get());
}

void Mp3FileWriter::_push_avframe(AVFrame* frame) {
  if (!_opened || !_context) {
    LOG_ERROR << "mp3 encode failed,  codec not opened";
    return;
  }
  int ret = avcodec_send_frame(_context.get(), frame);
  if (ret < 0) {
    LOG_ERROR << "Error sending the frame to the encoder, " << av_error_text(ret);
  }
  // Collect whatever the encoder has ready, also after a refused frame.
  while (true) {
    ret = avcodec_receive_packet(_context.get(), _packet.get());
    if (ret == AVERROR(EAGAIN) || ret == AVERROR_EOF) break;
    if (ret < 0) {
      LOG_ERROR << "error receive packet from the mp3encoder, " << av_error_text(ret);
      break;
    }
    _write_packet_bytes(_packet->data, static_cast<size_t>(_packet->size));
    av_packet_unref(_packet.get());
  }
}

void Mp3FileWriter::_write_packet_bytes(const uint8_t* data, size_t n) {
  if (!_file || n == 0) return;
  if (std::fwrite(data, 1, n, _file.get()) != n && !_write_failed) {
    _write_failed = true;
    LOG_ERROR << "Mp3FileWriter: write mp3 file failed, " << _path;
  }
}

bool Mp3FileWriter::close_mp3_writer() {
  if (!_opened || !_file) {
    LOG_ERROR << "mp3 encode failed,  codec not opened";
    return false;
  }
  // Input shorter than one frame's worth: resample it as it is.
  const size_t rest = _pcm_queue.size();
  const size_t input_sample_bytes = static_cast<size_t>(kSampleBytes) * _input_channels;
  if (rest >= input_sample_bytes) {
    _pcm_queue.read(_frame_input.get(), rest);
    _queue_resampled(_resampler->convert(_frame_input.get(),
                                         static_cast<int>(rest / input_sample_bytes),
                                         _resampled.data()));
  }
  // The samples the resampler's filter still holds belong to the end of the audio.
  const int pending = _resampler->pending_output_samples();
  if (pending > 0) {
    const size_t need = static_cast<size_t>(pending) * kSampleBytes;
    if (_resampled.size() < need) _resampled.resize(need);
    _queue_resampled(_resampler->flush(_resampled.data(), pending));
  }
  if (_frame_queue.size() > 0) _encode_queued_frame(_frame_queue.size());
  _push_avframe(nullptr);

  bool ok = !_write_failed;
  if (std::fclose(_file.release()) != 0 && ok) {
    LOG_ERROR << "Mp3FileWriter: write mp3 file failed, " << _path;
    ok = false;
  }
  _frame.reset();
  _packet.reset();
  _context.reset();
  return ok;
}

}  // namespace ptt
