// Renders a whole speech file at once through the whole-stream runner and writes the frames with
// the speech as an MP4.
//
//   qv_render_clip BUNDLE SPEECH_ENCODER SPEECH_FILE OUT.mp4
//
// SPEECH_FILE is any audio file the ffmpeg command line reads; BUNDLE holds "fca_stream.onnx".
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <vector>

#include "director_threads.h"
#include "ffmpeg_pipe.h"
#include "qv/qv.h"
#include "qv/qv_stream.h"
#include "speech_file.h"

namespace {

void writeFrame(void* user, int32_t, const uint8_t* rgb, int32_t w, int32_t h) {
  static_cast<FfmpegPipe*>(user)->write(rgb, static_cast<size_t>(w) * h * 3);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 5) {
    std::fprintf(stderr, "usage: %s BUNDLE SPEECH_ENCODER SPEECH_FILE OUT.mp4\n", argv[0]);
    return 2;
  }
  const std::string out = argv[4], wav = out + ".speech.wav";
  try {
    const std::vector<int16_t> pcm = speech16k(argv[3], wav);
    std::vector<float> samples(pcm.size());
    for (size_t i = 0; i < pcm.size(); ++i) samples[i] = pcm[i] / 32768.0f;

    qv_stream* r = qv_stream_create(argv[1], argv[2], directorThreads(), 0, 1.0f);
    if (!r) throw std::runtime_error(qv_stream_last_error());
    FfmpegPipe video(out, qv_stream_width(r), qv_stream_height(r), 25, {"-i", wav, "-c:a", "aac"});
    const auto t0 = std::chrono::steady_clock::now();
    const int32_t frames = qv_stream_run(r, samples.data(), static_cast<int32_t>(samples.size()), writeFrame, &video);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    const std::string error = frames < 0 ? std::string(qv_stream_last_error()) + " (" + qv_last_error() + ")" : "";
    qv_stream_destroy(r);
    const bool encoded = video.finish();
    std::remove(wav.c_str());
    if (frames < 0) throw std::runtime_error(error);
    std::printf("%s: %d frames for %.2f s of speech, rendered in %.2f s (%.1f fps)\n", out.c_str(), frames,
                pcm.size() / 16000.0, seconds, frames / seconds);
    return encoded ? 0 : 1;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "qv_render_clip: %s\n", e.what());
    return 1;
  }
}
