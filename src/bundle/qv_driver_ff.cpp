// FFmpeg frame sources: an MP4 driver video as RGB24 and an HEVC 4:4:4 warp prior as binary16 planes.
// Frames are always reached by decoding forward, so a frame after a seek has the pixels of playback.
#include <algorithm>
#include <array>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/pixdesc.h>
}

#include "bundle/qv_moviedec_ff.h"
#include "bundle/qv_mp4_samples.h"
#include "qv/qv_driver.h"

namespace qv {
namespace {

constexpr int kMp4 = 0, kHevc444 = 1;
constexpr const char* kHwDecoder = "h264_cuvid";
// Members are single local files in the MOV family (a warp prior may also be a bare HEVC stream): the
// demuxer is named, never probed, so no playlist or list demuxer can open other files, and no protocol
// but file is allowed.
constexpr const char* kMovFormat = "mov";
constexpr const char* kHevcFormat = "hevc";

std::string avError(int code) {
  char text[64];
  av_strerror(code, text, sizeof text);
  return text;
}

// Runs libavcodec's send and receive loop over one video stream. The constructor opens nothing, so
// open must succeed before next, seek or rewind. All positioning rests on counting delivered
// frames, never on timestamps.
class FfSource final : public driver::Source {
 public:
  FfSource(int mode, std::string path, int nt, int w, int h) : mode(mode), path(std::move(path)), nt(nt), w(w), h(h) {
    if (mode == kHevc444)
      for (int v = 0; v < 256; ++v) values[v] = f32ToF16(static_cast<float>(v) / 255.0f);
  }
  ~FfSource() override { close(); }

  void open();

  int32_t NT() const override { return nt; }
  int32_t W() const override { return w; }
  int32_t H() const override { return h; }
  size_t frameBytes() const override {
    // Three channels of two bytes for the prior, three single bytes for RGB24: a 512x512 frame
    // takes 1572864 or 786432 bytes.
    return static_cast<size_t>(w) * static_cast<size_t>(h) * (mode == kHevc444 ? 6 : 3);
  }
  bool next(uint8_t* out) override;
  void rewind() override { toStart(); }
  void seek(int i) override;
  std::string name() const override { return sourceName; }
  size_t residentBytes() const override;

 private:
  void close();
  void toStart();
  void convertMp4(const AVFrame* f, uint8_t* out) const;
  void convertHevc(const AVFrame* f, uint8_t* out) const;
  void openDecoder(const AVCodec* codec, const AVStream* st, int threads);

  int32_t mode;
  std::string path;
  int32_t nt, w, h;
  std::array<uint16_t, 256> values{};
  AVFormatContext* fmt = nullptr;
  AVCodecContext* dec = nullptr;
  AVPacket* pkt = nullptr;
  AVFrame* frame = nullptr;
  int32_t stream = -1;
  // Set once the demuxer has run out and the decoder has been told to drain; no packet is read
  // after that.
  bool inputEnded = false;
  // Frames delivered since the start, and so also the index of the frame next will return. seek
  // depends on it.
  int32_t decoded = 0;
  // Read by residentBytes from other threads while the decode thread runs.
  std::atomic<int32_t> largestPacket{0};
  std::atomic<int32_t> decoderThreads{0};
  std::string sourceName;
};

// The FFmpeg free calls accept null and reset the pointer, so this works after a partly failed
// open, before a reopen and again in the destructor.
void FfSource::close() {
  av_frame_free(&frame);
  av_packet_free(&pkt);
  avcodec_free_context(&dec);
  avformat_close_input(&fmt);
  decoderThreads = 0;
}

// Makes the decoder context for codec with the stream's parameters; the caller opens it.
void FfSource::openDecoder(const AVCodec* codec, const AVStream* st, int threads) {
  // Stored in the member at once, so a throw further down leaves the context to be freed by close.
  dec = avcodec_alloc_context3(codec);
  if (!dec) throw std::runtime_error("qv_driver: avcodec_alloc_context3 failed");
  if (avcodec_parameters_to_context(dec, st->codecpar) < 0)
    throw std::runtime_error("qv_driver: avcodec_parameters_to_context failed");
  // Has to be set before avcodec_open2, which creates the worker threads.
  dec->thread_count = threads;
  // A parameter set announcing a larger picture fails in the decoder before it allocates; the frame
  // size check in next still refuses a same-area change.
  dec->max_pixels = decoderPixelBound(w, h);
}

// A bare HEVC stream opens with a start code; everything else is read as the MOV family.
const char* demuxerFor(int mode, const std::string& path) {
  if (mode != kHevc444) return kMovFormat;
  unsigned char head[4] = {};
  size_t got = 0;
  if (std::FILE* f = std::fopen(path.c_str(), "rb")) {
    got = std::fread(head, 1, sizeof head, f);
    std::fclose(f);
  }
  // Accepts both forms, 00 00 01 and 00 00 00 01. A file that cannot be read leaves got at 0 and
  // is treated as MOV, so the error surfaces when open reads it.
  const bool startCode =
      got == sizeof head && head[0] == 0 && head[1] == 0 && (head[2] == 1 || (head[2] == 0 && head[3] == 1));
  return startCode ? kHevcFormat : kMovFormat;
}

void FfSource::open() {
  const char* demuxer = demuxerFor(mode, path);
  // Comparing pointers is enough because demuxerFor returns one of two constants. The sample
  // counts are checked before libavformat opens the file.
  if (demuxer == kMovFormat) checkMp4FileSampleCounts(path, "qv_driver: " + path);
  AVDictionary* opts = nullptr;
  av_dict_set(&opts, "protocol_whitelist", "file", 0);
  av_dict_set(&opts, "format_whitelist", demuxer, 0);
  const int opened = avformat_open_input(&fmt, path.c_str(), av_find_input_format(demuxer), &opts);
  // avformat_open_input leaves the entries it did not use in opts, so the dictionary is freed
  // whether or not the open succeeded. On failure it has already freed fmt and set it to null.
  av_dict_free(&opts);
  if (opened < 0) throw std::runtime_error("qv_driver: " + path + " is not a readable container");
  // The probe decoders allocate for the frames they meet: none larger than the manifest's picture.
  if (findStreamInfoBounded(fmt, decoderPixelBound(w, h)) < 0)
    throw std::runtime_error("qv_driver: " + path + " carries no stream info");
  stream = -1;
  // The first video stream is taken; packets of the others are dropped in next.
  for (unsigned i = 0; i < fmt->nb_streams; ++i) {
    if (fmt->streams[i]->codecpar->codec_type == AVMEDIA_TYPE_VIDEO) {
      stream = static_cast<int32_t>(i);
      break;
    }
  }
  if (stream < 0) throw std::runtime_error("qv_driver: " + path + " has no video stream");
  const AVStream* st = fmt->streams[stream];
  const AVCodecParameters* par = st->codecpar;
  if (par->width != w || par->height != h)
    throw std::runtime_error("qv_driver: " + path + " is " + std::to_string(par->width) + "x" +
                             std::to_string(par->height) + ", the manifest says " + std::to_string(w) + "x" +
                             std::to_string(h) + " \xE2\x80\x94 refusing to rescale the driver");
  // A count of 0 means the container does not state one. A stream that is too short then shows up
  // only when next returns false before NT frames.
  if (st->nb_frames > 0 && st->nb_frames != nt)
    throw std::runtime_error("qv_driver: " + path + " carries " + std::to_string(st->nb_frames) +
                             " frames, the manifest says NT=" + std::to_string(nt) +
                             " \xE2\x80\x94 member/manifest mismatch, refusing");

  bool ready = false;
  const char* hw = std::getenv("QV_DRIVER_HWDEC");
  if (hw && std::strcmp(hw, "0") == 0) {
    std::fprintf(stderr,
                 "[qv-driver] QV_DRIVER_HWDEC=0 \xE2\x80\x94 %s not attempted; the software decoder is the one decoder "
                 "on this fleet (same samples)\n",
                 kHwDecoder);
  } else if (mode == kMp4 && par->codec_id == AV_CODEC_ID_H264) {
    if (const AVCodec* codec = avcodec_find_decoder_by_name(kHwDecoder)) {
      openDecoder(codec, st, 1);
      AVDictionary* none = nullptr;
      ready = avcodec_open2(dec, codec, &none) >= 0;
      av_dict_free(&none);
      if (!ready) {
        // The failed context has to go first, as openDecoder overwrites dec with a new one.
        avcodec_free_context(&dec);
        std::fprintf(stderr,
                     "[qv-driver] %s refused %s \xE2\x80\x94 falling back to the software h264 decoder (same samples, "
                     "more CPU)\n",
                     kHwDecoder, path.c_str());
      }
    }
  }
  if (!ready) {
    const AVCodec* codec = avcodec_find_decoder(par->codec_id);
    if (!codec)
      throw std::runtime_error("qv_driver: no decoder for " + path + " (codec id " +
                               std::to_string(static_cast<int>(par->codec_id)) + ")");
    openDecoder(codec, st, 4);
    // Frame threading works on several pictures at once, so the decoder takes in several packets
    // before the first frame appears; next keeps feeding it until then.
    dec->thread_type = FF_THREAD_FRAME;
    AVDictionary* none = nullptr;
    const int r = avcodec_open2(dec, codec, &none);
    av_dict_free(&none);
    if (r < 0) {
      avcodec_free_context(&dec);
      throw std::runtime_error("qv_driver: could not open the decoder for " + path);
    }
  }
  // Read back after opening, since the codec may settle on another count than requested;
  // residentBytes uses it.
  decoderThreads = dec->thread_count;
  pkt = av_packet_alloc();
  frame = av_frame_alloc();
  if (!pkt || !frame) throw std::runtime_error("qv_driver: out of memory");
  // Reset here as well because toStart can run open a second time on the same object.
  inputEnded = false;
  decoded = 0;
  sourceName = std::string(mode == kMp4 ? "mp4/libavcodec " : "hevc444/libavcodec ") + builtAvcodecVersion() + " " +
               dec->codec->name;
}

void FfSource::convertMp4(const AVFrame* f, uint8_t* out) const {
  const auto fmtId = static_cast<AVPixelFormat>(f->format);
  // Both accepted formats are 8-bit 4:2:0 and differ only in how chroma is stored: separate U and
  // V planes, or one plane of interleaved pairs.
  if (fmtId != AV_PIX_FMT_YUV420P && fmtId != AV_PIX_FMT_NV12) {
    const char* fmtName = av_get_pix_fmt_name(fmtId);
    throw std::runtime_error("qv_driver: " + path + " decoded to " + (fmtName ? fmtName : "?") +
                             ", not the 4:2:0 layout the canvas conversion is written for (yuv420p / nv12) "
                             "\xE2\x80\x94 refusing rather than pasting onto a different pixel domain");
  }
  const size_t rowBytes = static_cast<size_t>(w) * 3;
  for (int y = 0; y < h; ++y) {
    // Rows are found through linesize, as decoder rows may be padded beyond the picture width; the
    // output is packed without gaps.
    const uint8_t* luma = f->data[0] + static_cast<ptrdiff_t>(y) * f->linesize[0];
    uint8_t* row = out + static_cast<size_t>(y) * rowBytes;
    if (fmtId == AV_PIX_FMT_YUV420P) {
      // Two picture rows share one chroma row: y 0 and 1 both read row 0, y 2 and 3 read row 1.
      const uint8_t* u = f->data[1] + static_cast<ptrdiff_t>(y >> 1) * f->linesize[1];
      const uint8_t* v = f->data[2] + static_cast<ptrdiff_t>(y >> 1) * f->linesize[2];
      simd::yuv420RowToRgb24(luma, u, v, w, 1, row);
    } else {
      const uint8_t* uv = f->data[1] + static_cast<ptrdiff_t>(y >> 1) * f->linesize[1];
      // In NV12 each U byte is followed by its V byte, so V starts one byte later and both advance
      // by a step of 2.
      simd::yuv420RowToRgb24(luma, uv, uv + 1, w, 2, row);
    }
  }
}

void FfSource::convertHevc(const AVFrame* f, uint8_t* out) const {
  if (f->format != AV_PIX_FMT_YUV444P) {
    const char* fmtName = av_get_pix_fmt_name(static_cast<AVPixelFormat>(f->format));
    throw std::runtime_error("qv_driver: " + path + " decoded to " + (fmtName ? fmtName : "?") +
                             ", not the yuv444p a warp prior is authored in \xE2\x80\x94 a subsampled prior is a "
                             "different mouth, refusing");
  }
  const size_t plane = static_cast<size_t>(w) * static_cast<size_t>(h);
  // The output is planar: all of R, then G, then B, each w * h binary16 values. out has to be
  // aligned for uint16_t.
  uint16_t* planeR = reinterpret_cast<uint16_t*>(out);
  uint16_t* planeG = planeR + plane;
  uint16_t* planeB = planeG + plane;
  // Keeps the result inside the 256-entry table. Luma 235 with cr 127 and neutral cb gives 458 for
  // red, which is held at 255.
  auto clamp = [](int32_t v) { return v < 0 ? 0 : v > 255 ? 255 : v; };
  for (int y = 0; y < h; ++y) {
    const uint8_t* ys = f->data[0] + static_cast<ptrdiff_t>(y) * f->linesize[0];
    const uint8_t* us = f->data[1] + static_cast<ptrdiff_t>(y) * f->linesize[1];
    const uint8_t* vs = f->data[2] + static_cast<ptrdiff_t>(y) * f->linesize[2];
    const size_t base = static_cast<size_t>(y) * static_cast<size_t>(w);
    for (int x = 0; x < w; ++x) {
      // Fixed-point arithmetic with 16 fraction bits; adding 32768 rounds before the shift. With
      // neutral chroma, luma 16 gives 0 and luma 235 gives (219 * 76312 + 32768) >> 16 = 255,
      // stored as 1.0.
      const int32_t luma = (int32_t{ys[x]} - 16) * 76312;
      const int32_t cb = int32_t{us[x]} - 128, cr = int32_t{vs[x]} - 128;
      planeR[base + x] = values[clamp((luma + 104600 * cr + 32768) >> 16)];
      planeG[base + x] = values[clamp((luma - 25672 * cb - 53280 * cr + 32768) >> 16)];
      planeB[base + x] = values[clamp((luma + 132200 * cb + 32768) >> 16)];
    }
  }
}

// Delivers one converted frame, or false once the stream is exhausted. It asks the decoder first
// and sends a packet only when that reports it needs input, because one packet need not yield
// exactly one frame.
bool FfSource::next(uint8_t* out) {
  for (;;) {
    int r = avcodec_receive_frame(dec, frame);
    if (r == 0) {
      // The converters walk w by h pixels of the decoded planes, so a smaller picture would be
      // read out of bounds.
      if (frame->width != w || frame->height != h) {
        av_frame_unref(frame);
        throw std::runtime_error("qv_driver: " + path + " changed size mid-stream \xE2\x80\x94 refusing");
      }
      try {
        if (mode == kHevc444) convertHevc(frame, out);
        else convertMp4(frame, out);
      } catch (...) {
        av_frame_unref(frame);
        throw;
      }
      av_frame_unref(frame);
      ++decoded;
      return true;
    }
    if (r == AVERROR_EOF) return false;
    if (r != AVERROR(EAGAIN))
      throw std::runtime_error("qv_driver: " + path + " decode fault at frame " + std::to_string(decoded) + " (" +
                               avError(r) + ")");
    if (inputEnded) return false;
    r = av_read_frame(fmt, pkt);
    if (r == AVERROR_EOF) {
      inputEnded = true;
      // A null packet starts draining: the frames still held inside the decoder come out through
      // the receive call above, followed by AVERROR_EOF.
      avcodec_send_packet(dec, nullptr);
      continue;
    }
    if (r < 0) throw std::runtime_error("qv_driver: " + path + " read fault (" + avError(r) + ")");
    if (pkt->stream_index == stream) {
      largestPacket = std::max(largestPacket.load(), pkt->size);
      r = avcodec_send_packet(dec, pkt);
      if (r < 0 && r != AVERROR(EAGAIN)) {
        av_packet_unref(pkt);
        throw std::runtime_error("qv_driver: " + path + " packet refused (" + avError(r) + ")");
      }
    }
    // Runs for packets of other streams too; av_read_frame hands over a reference each time.
    av_packet_unref(pkt);
  }
}

// Back to frame 0; when the demuxer cannot seek, the input is opened again.
void FfSource::toStart() {
  if (fmt && av_seek_frame(fmt, stream, 0, AVSEEK_FLAG_BACKWARD) >= 0) {
    // Flushing drops buffered pictures of the old position and ends draining; without it a decoder
    // that reached the end would go on returning AVERROR_EOF.
    avcodec_flush_buffers(dec);
    inputEnded = false;
  } else {
    close();
    // Repeats every check of the first open, so a rewind can throw if the file has changed
    // meanwhile.
    open();
  }
  decoded = 0;
}

void FfSource::seek(int i) {
  if (i < 0 || i >= nt) throw std::runtime_error("qv_driver: seek outside the member");
  // Forward seeks carry on from the current position. With 40 frames delivered, seek(45) decodes
  // five more, while seek(10) restarts and decodes ten; seek(40) does nothing.
  if (decoded > i) toStart();
  // Skipped frames go through the full conversion into this buffer, which is then thrown away.
  std::vector<uint8_t> scratch(frameBytes());
  while (decoded < i) {
    if (!next(scratch.data()))
      throw std::runtime_error("qv_driver: " + path + " ended at frame " + std::to_string(decoded) +
                               " while seeking to " + std::to_string(i));
  }
}

// An estimate, not a measurement: decoder threads plus five pictures, and the largest packet so
// far. Four threads at 1920x1080 in 4:2:0 count 9 * 3110400 = 27993600 bytes before the packet.
// The changing inputs are atomics because callers run beside the decode thread.
size_t FfSource::residentBytes() const {
  const size_t pixels = static_cast<size_t>(w) * static_cast<size_t>(h);
  const size_t perFrame = mode == kHevc444 ? pixels * 3 : pixels * 3 / 2;
  const int32_t threads = decoderThreads.load();
  const size_t frames = threads > 0 ? static_cast<size_t>(threads) + 5 : 6;
  return perFrame * frames + static_cast<size_t>(largestPacket.load());
}

std::unique_ptr<driver::Source> openSource(int mode, const std::string& path, int nt, int w, int h) {
  auto src = std::make_unique<FfSource>(mode, path, nt, w, h);
  // If open throws, src is destroyed on the way out and close frees whatever had been set up.
  src->open();
  return src;
}

}  // namespace

namespace driver {

std::unique_ptr<Source> openMp4(const std::string& path, int NT, int W, int H) {
  return openSource(kMp4, path, NT, W, H);
}

// A prior is square, so crop serves as both width and height.
std::unique_ptr<Source> openPriorHevc(const std::string& path, int NT, int crop) {
  return openSource(kHevc444, path, NT, crop, crop);
}

}  // namespace driver
}  // namespace qv
