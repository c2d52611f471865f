// The bank track decoder: the donor bank video decoded from memory through a custom I/O context, every
// frame converted to RGB24 straight into its donor slot.
#include <algorithm>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/mem.h>
#include <libswscale/swscale.h>
}

#include "bundle/qv_moviedec_ff.h"
#include "bundle/qv_mp4_samples.h"
#include "qv/qv_tessera_records.h"

namespace qv::tessera {
namespace {

constexpr int kIoBuffer = 65536;
// The demuxer a bank track is written for (the MOV family's) and the one decoder it needs.
constexpr const char* kBankFormat = "mov";
constexpr const char* kBankDecoder = "h264";

struct MemSource {
  const uint8_t* data;
  uint64_t size;
  int64_t pos = 0;
};

int memRead(void* opaque, uint8_t* buf, int want) {
  auto* s = static_cast<MemSource*>(opaque);
  if (s->pos >= static_cast<int64_t>(s->size)) return AVERROR_EOF;
  const uint64_t left = s->size - static_cast<uint64_t>(s->pos);
  const int n = left < static_cast<uint64_t>(want) ? static_cast<int>(left) : want;
  std::copy(s->data + s->pos, s->data + s->pos + n, buf);
  s->pos += n;
  return n;
}

int64_t memSeek(void* opaque, int64_t offset, int whence) {
  auto* s = static_cast<MemSource*>(opaque);
  const auto size = static_cast<int64_t>(s->size);
  if (whence == AVSEEK_SIZE) return size;
  const int64_t base = whence == SEEK_CUR ? s->pos : whence == SEEK_END ? size : 0;
  // Offsets near the 64-bit limits must not wrap into the range.
  if ((offset > 0 && base > INT64_MAX - offset) || (offset < 0 && base < INT64_MIN - offset)) return -1;
  const int64_t target = base + offset;
  if (target < 0 || target > size) return -1;
  s->pos = target;
  return target;
}

// The bank is one member read from memory: a demuxer asking to open another resource gets nothing.
int refuseNestedOpen(AVFormatContext*, AVIOContext**, const char*, int, AVDictionary**) { return AVERROR(EPERM); }

[[noreturn]] void refuse(const std::string& text) { throw std::runtime_error(text); }

std::string shortTrack(int64_t frames, int n) {
  return "bank track decoded to " + std::to_string(frames) + " frames, expected " + std::to_string(n) +
         " — geometry/N mismatch, refusing to serve";
}

// Everything one decode holds, released in reverse order of making on every exit.
struct Decode {
  uint8_t* ioBuffer = nullptr;
  AVIOContext* io = nullptr;
  AVFormatContext* fmt = nullptr;
  AVCodecContext* codec = nullptr;
  AVPacket* packet = nullptr;
  AVFrame* frame = nullptr;
  SwsContext* sws = nullptr;

  ~Decode() {
    sws_freeContext(sws);
    av_frame_free(&frame);
    av_packet_free(&packet);
    avcodec_free_context(&codec);
    avformat_close_input(&fmt);
    if (io) {
      av_freep(&io->buffer);  // the context may have replaced the buffer it was given
      avio_context_free(&io);
    } else {
      av_free(ioBuffer);
    }
  }
};

}  // namespace

std::vector<uint8_t> decodeBankTrack(const uint8_t* data, unsigned long len, int n, int h, int w,
                                     const std::vector<int>& track_order) {
  if (!data || len == 0) refuse("reference bank track is empty — refusing to serve");
  if (h <= 0 || w <= 0 || n <= 0) refuse("reference bank geometry is not positive — refusing to serve");
  if (track_order.size() != static_cast<size_t>(n))
    refuse("reference bank sidecar track_order has " + std::to_string(track_order.size()) + " entries, expected " +
           std::to_string(n) + " — sidecar/track mismatch, refusing to serve");

  checkMp4SampleCounts(data, len, "reference bank track");
  const int64_t maxPixels = decoderPixelBound(w, h);
  MemSource src{data, len};
  Decode d;
  d.ioBuffer = static_cast<uint8_t*>(av_malloc(kIoBuffer));
  if (!d.ioBuffer) refuse("reference bank decode: out of memory");
  d.io = avio_alloc_context(d.ioBuffer, kIoBuffer, 0, &src, memRead, nullptr, memSeek);
  if (!d.io) refuse("reference bank decode: avio_alloc_context failed");
  d.fmt = avformat_alloc_context();
  if (!d.fmt) refuse("reference bank decode: avformat_alloc_context failed");
  d.fmt->flags |= AVFMT_FLAG_CUSTOM_IO;
  d.fmt->pb = d.io;
  d.fmt->io_open = refuseNestedOpen;
  // Only the MOV demuxer, no protocol, no decoder but H.264: a playlist, list or session description
  // in the member is not probed into a demuxer that would open the files or addresses it names.
  AVDictionary* opts = nullptr;
  av_dict_set(&opts, "format_whitelist", kBankFormat, 0);
  av_dict_set(&opts, "protocol_whitelist", "", 0);
  av_dict_set(&opts, "codec_whitelist", kBankDecoder, 0);
  const int opened = avformat_open_input(&d.fmt, nullptr, av_find_input_format(kBankFormat), &opts);
  av_dict_free(&opts);
  if (opened < 0) refuse("reference bank track is not a readable container — refusing to serve");  // fmt is freed
  // The stream-info decoders allocate for the frames they meet: none larger than the band.
  if (findStreamInfoBounded(d.fmt, maxPixels) < 0)
    refuse("reference bank track carries no stream info — refusing to serve");

  int vs = -1;
  for (unsigned i = 0; i < d.fmt->nb_streams && vs < 0; ++i)
    if (d.fmt->streams[i]->codecpar->codec_type == AVMEDIA_TYPE_VIDEO) vs = static_cast<int>(i);
  if (vs < 0) refuse("reference bank track has no video stream — refusing to serve");
  const AVCodecParameters* par = d.fmt->streams[vs]->codecpar;
  if (par->width != w || par->height != h)
    refuse("reference bank track is " + std::to_string(par->width) + "x" + std::to_string(par->height) +
           ", the geometry stamp says " + std::to_string(w) + "x" + std::to_string(h) +
           " — geometry mismatch, refusing to serve");

  if (par->codec_id != AV_CODEC_ID_H264)
    refuse(std::string("reference bank track is coded as ") + avcodec_get_name(par->codec_id) +
           ", not h264 — refusing to serve");
  const AVCodec* dec = avcodec_find_decoder_by_name(kBankDecoder);
  if (!dec)
    refuse("no decoder for the reference bank track — this build must carry the h264 decoder (see "
           "build_ffmpeg_android); refusing to serve");
  d.codec = avcodec_alloc_context3(dec);
  if (!d.codec) refuse("reference bank decode: avcodec_alloc_context3 failed");
  if (avcodec_parameters_to_context(d.codec, par) < 0)
    refuse("reference bank decode: avcodec_parameters_to_context failed");
  d.codec->thread_count = 1;
  // A mid-track parameter set announcing a larger picture fails in the decoder before it allocates.
  d.codec->max_pixels = maxPixels;
  if (avcodec_open2(d.codec, dec, nullptr) < 0)
    refuse("reference bank decode: could not open the decoder — refusing to serve");
  d.packet = av_packet_alloc();
  d.frame = av_frame_alloc();
  if (!d.packet || !d.frame) refuse("reference bank decode: out of memory");

  std::vector<bool> seen(static_cast<size_t>(n), false);
  for (int t : track_order) {
    if (t < 0 || t >= n) refuse("reference bank track_order is out of range — refusing to serve");
    if (seen[static_cast<size_t>(t)]) refuse("reference bank track_order is not a permutation — refusing to serve");
    seen[static_cast<size_t>(t)] = true;
  }
  // The index counts the track's frames: a track too short for the donors is refused before the
  // bank is made.
  if (const int64_t frames = d.fmt->streams[vs]->nb_frames; frames > 0 && frames < n)
    refuse(shortTrack(frames, n));

  // The bank and the conversion rows are allocated once the first frame has shown the band's size:
  // a track that declares a large picture and carries none costs nothing.
  const size_t patch = static_cast<size_t>(h) * static_cast<size_t>(w) * 3;
  const size_t rowStride = ((3 * static_cast<size_t>(w) + 63) & ~size_t{63}) + 64;
  std::vector<uint8_t> out, rows;
  int k = 0;
  int scalerFormat = AV_PIX_FMT_NONE;
  bool draining = false;
  for (;;) {
    if (!draining) {
      if (av_read_frame(d.fmt, d.packet) < 0) {
        avcodec_send_packet(d.codec, nullptr);
        draining = true;
      } else {
        if (d.packet->stream_index == vs) avcodec_send_packet(d.codec, d.packet);
        av_packet_unref(d.packet);
      }
    }
    int got;
    while ((got = avcodec_receive_frame(d.codec, d.frame)) == 0) {
      if (d.frame->width != w || d.frame->height != h)
        refuse("reference bank frame " + std::to_string(k) + " is " + std::to_string(d.frame->width) + "x" +
               std::to_string(d.frame->height) + ", the geometry stamp says " + std::to_string(w) + "x" +
               std::to_string(h) + " — frame changed size mid-track, refusing to serve");
      // A scaler made for one layout would read another's planes out of bounds.
      if (d.sws && d.frame->format != scalerFormat)
        refuse("reference bank frame changed pixel format mid-track — refusing to serve");
      if (!d.sws) {
        scalerFormat = d.frame->format;
        d.sws = sws_getContext(w, h, static_cast<AVPixelFormat>(scalerFormat), w, h, AV_PIX_FMT_RGB24,
                               SWS_BILINEAR, nullptr, nullptr, nullptr);
        if (!d.sws) refuse("reference bank decode: no rgb24 conversion — refusing to serve");
      }
      if (k >= n)
        refuse("bank track carries more frames than the sidecar's n_donors — sidecar/track mismatch, refusing to "
               "serve");
      // A frame the decoder concealed is no donor: serving it would put made-up pixels in a mouth.
      if (d.frame->flags & AV_FRAME_FLAG_CORRUPT)
        refuse("reference bank frame " + std::to_string(k) + " decoded corrupt — refusing to serve");
      // The scaler's vector paths write past the end of a packed row for some source layouts, so it
      // converts into padded rows; only the patch's own bytes reach the donor slot.
      if (out.empty()) {
        out.assign(static_cast<size_t>(n) * patch, 0);
        rows.resize((static_cast<size_t>(h) + 1) * rowStride);
      }
      uint8_t* dst[4] = {rows.data(), nullptr, nullptr, nullptr};
      const int dstStride[4] = {static_cast<int>(rowStride), 0, 0, 0};
      sws_scale(d.sws, d.frame->data, d.frame->linesize, 0, h, dst, dstStride);
      uint8_t* slot = out.data() + static_cast<size_t>(track_order[static_cast<size_t>(k)]) * patch;
      for (int y = 0; y < h; ++y)
        std::copy_n(rows.data() + static_cast<size_t>(y) * rowStride, 3 * static_cast<size_t>(w),
                    slot + static_cast<size_t>(y) * 3 * w);
      ++k;
      av_frame_unref(d.frame);
    }
    // While draining, every answer but a frame ends the loop: a decoder that keeps failing must not
    // keep the call busy.
    if (draining) break;
  }
  if (k != n) refuse(shortTrack(k, n));
  return out;
}

std::string bankDecoderBuild() {
  // The version linked here, as the driver decoder reports it.
  return "libavcodec " + builtAvcodecVersion() + " / " + avcodec_configuration();
}

}  // namespace qv::tessera
