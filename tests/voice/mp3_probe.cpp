// MP3 read-back for the tests: demux with libavformat, decode with libavcodec.
#include "mp3_probe.h"

#include <cmath>
#include <memory>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/samplefmt.h>
}

namespace ptt {
namespace test {
namespace {

// Each libav free or close call takes a pointer to the pointer and nulls it, so every deleter
// passes the address of its own copy and leaves the unique_ptr's stored pointer untouched.
struct InputClose {
  void operator()(AVFormatContext* f) const { avformat_close_input(&f); }
};
struct CodecFree {
  void operator()(AVCodecContext* c) const { avcodec_free_context(&c); }
};
struct PacketFree {
  void operator()(AVPacket* p) const { av_packet_free(&p); }
};
struct FrameFree {
  void operator()(AVFrame* f) const { av_frame_free(&f); }
};

// Returns sample i of the first channel only, scaled to [-1, 1]. Interleaved formats (FLT, S16)
// step by the channel count, while planar ones (FLTP, S16P) keep channel 0 alone in plane 0 and
// step by 1. For example, stereo S16 with i = 3 reads element 6. Any other sample format reads as
// 0.0f, which is silence.
float sample_at(const AVFrame& frame, int i) {
  const uint8_t* plane = frame.data[0];
  switch (static_cast<AVSampleFormat>(frame.format)) {
    case AV_SAMPLE_FMT_FLTP:
    case AV_SAMPLE_FMT_FLT:
      return reinterpret_cast<const float*>(plane)[i * (frame.format == AV_SAMPLE_FMT_FLT
                                                            ? frame.ch_layout.nb_channels
                                                            : 1)];
    case AV_SAMPLE_FMT_S16P:
    case AV_SAMPLE_FMT_S16:
      // Dividing by 32768 maps -32768 to exactly -1.0 and 32767 to just under 1.0.
      return reinterpret_cast<const int16_t*>(plane)[i * (frame.format == AV_SAMPLE_FMT_S16
                                                              ? frame.ch_layout.nb_channels
                                                              : 1)] /
             32768.0f;
    default:
      return 0.0f;
  }
}

}  // namespace

Mp3Probe probe_mp3(const std::string& path, bool detect) {
  Mp3Probe probe;
  AVFormatContext* raw = nullptr;
  // A null input format makes avformat_open_input guess the format from the bytes. Naming the mp3
  // demuxer skips that guess, which matters for files too short to be recognised.
  const AVInputFormat* format = detect ? nullptr : av_find_input_format("mp3");
  // On failure avformat_open_input frees the context itself, so ownership passes to the unique_ptr
  // only after it succeeds.
  if (avformat_open_input(&raw, path.c_str(), format, nullptr) < 0) {
    probe.error = "avformat_open_input failed";
    return probe;
  }
  std::unique_ptr<AVFormatContext, InputClose> input(raw);
  if (avformat_find_stream_info(input.get(), nullptr) < 0) {
    probe.error = "no stream info";
    return probe;
  }
  // The demuxer name is stored before the stream checks, so a probe that fails on them still
  // reports the format.
  probe.format = input->iformat->name;
  if (input->nb_streams != 1) {
    probe.error = "streams: " + std::to_string(input->nb_streams);
    return probe;
  }
  const AVCodecParameters* par = input->streams[0]->codecpar;
  if (par->codec_type != AVMEDIA_TYPE_AUDIO || par->codec_id != AV_CODEC_ID_MP3) {
    probe.error = "not an MP3 audio stream";
    return probe;
  }
  probe.sample_rate = par->sample_rate;
  probe.channels = par->ch_layout.nb_channels;
  probe.bit_rate = par->bit_rate;

  const AVCodec* codec = avcodec_find_decoder(par->codec_id);
  std::unique_ptr<AVCodecContext, CodecFree> dec(avcodec_alloc_context3(codec));
  if (!dec || avcodec_parameters_to_context(dec.get(), par) < 0 ||
      avcodec_open2(dec.get(), codec, nullptr) < 0) {
    probe.error = "decoder open failed";
    return probe;
  }
  std::unique_ptr<AVPacket, PacketFree> packet(av_packet_alloc());
  std::unique_ptr<AVFrame, FrameFree> frame(av_frame_alloc());
  bool failed = false;
  // Pulls every frame the decoder has ready. EAGAIN means it wants another packet and EOF means it
  // is fully flushed; neither counts as an error. Any other negative result marks the probe
  // failed, but reading goes on.
  auto drain = [&]() {
    while (true) {
      const int r = avcodec_receive_frame(dec.get(), frame.get());
      if (r == AVERROR(EAGAIN) || r == AVERROR_EOF) return;
      if (r < 0) {
        failed = true;
        return;
      }
      for (int i = 0; i < frame->nb_samples; ++i) probe.samples.push_back(sample_at(*frame, i));
      av_frame_unref(frame.get());
    }
  };
  // Every demuxed packet is counted, including those the decoder rejects. The packet is
  // unreferenced before draining because send_packet has already taken its data.
  while (av_read_frame(input.get(), packet.get()) >= 0) {
    ++probe.packets;
    if (avcodec_send_packet(dec.get(), packet.get()) < 0) failed = true;
    av_packet_unref(packet.get());
    drain();
  }
  // A null packet puts the decoder into draining mode, so it releases the frames it still holds.
  // The final drain then stops at AVERROR_EOF.
  avcodec_send_packet(dec.get(), nullptr);
  drain();
  // On a decode error the samples gathered so far stay in the probe, but ok stays false.
  if (failed) {
    probe.error = "decode error";
    return probe;
  }
  probe.ok = true;
  return probe;
}

// The end bound is clamped to the vector, so callers may pass bounds past the data. For example,
// {0.5, -0.5} over [0, 2) gives sqrt(0.5 / 2) = 0.5.
double rms(const std::vector<float>& samples, size_t begin, size_t end) {
  if (end > samples.size()) end = samples.size();
  if (begin >= end) return 0.0;
  double sum = 0.0;
  for (size_t i = begin; i < end; ++i) sum += static_cast<double>(samples[i]) * samples[i];
  return std::sqrt(sum / static_cast<double>(end - begin));
}

}  // namespace test
}  // namespace ptt
