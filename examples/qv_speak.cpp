// Makes the avatar speak: speech from espeak-ng is pushed into an utterance session in 20 ms chunks
// from one thread while another pulls the frames, which go with the speech into an MP4. When the
// bundle carries tessera members, the session refines the mouth with the bank's donor teeth.
//
//   qv_speak BUNDLE MOTION_DIR OUT.mp4 ["text to say"]
//
// MOTION_DIR is an audio-to-motion directory, or an a2x one (then $W2V_ONNX names its speech encoder).
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "director_threads.h"
#include "ffmpeg_pipe.h"
#include "speech_file.h"
#include "teeth_attach.h"
#include "qv/qv.h"
#include "qv/qv_utt.h"

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: %s BUNDLE MOTION_DIR OUT.mp4 [\"text to say\"]\n", argv[0]);
    return 2;
  }
  const std::string out = argv[3];
  const std::string text = argc > 4 ? argv[4] : "Hello! I am a drawn face, and my mouth moves when I speak.";
  try {
    const std::string raw = out + ".espeak.wav", wav = out + ".speech.wav";
    runTool({"espeak-ng", "-w", raw, text});
    const std::vector<int16_t> pcm = speech16k(raw, wav);

    qv_ctx* ctx = qv_create(argv[1], "b1", directorThreads(), nullptr);
    if (!ctx) throw std::runtime_error(qv_last_error());
    qv_utt* s = qv_utt_open(ctx, argv[2]);
    if (!s) {
      qv_destroy(ctx);
      throw std::runtime_error(qv_utt_last_error());
    }
    int ready;
    while ((ready = qv_utt_ready(s)) == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    if (ready < 0) {
      qv_utt_destroy(s);
      qv_destroy(ctx);
      throw std::runtime_error(qv_utt_last_error());
    }

    try {
      attachTeeth(argv[1], s);
    } catch (...) {
      qv_utt_destroy(s);
      qv_destroy(ctx);
      throw;
    }

    const int W = qv_width(ctx), H = qv_height(ctx);
    FfmpegPipe video(out, W, H, 25, {"-i", wav, "-c:a", "aac"});

    // Speech arrives as it would from a microphone: 320 samples every 20 ms.
    std::thread speaker([&] {
      auto next = std::chrono::steady_clock::now();
      for (size_t o = 0; o < pcm.size(); o += 320) {
        qv_utt_push_audio(s, pcm.data() + o, static_cast<int>(std::min<size_t>(320, pcm.size() - o)));
        next += std::chrono::milliseconds(20);
        std::this_thread::sleep_until(next);
      }
      qv_utt_end_utterance(s);
    });

    // The video starts with the first speech frame, so frame k shows the speech at k x 40 ms; it ends a
    // second after the face is back at rest.
    std::vector<uint8_t> rgb(static_cast<size_t>(W) * H * 3);
    qv_utt_frame_info info;
    bool speaking = false, ramped = false;
    int written = 0, speech = 0, restFrames = 0;
    // A session whose teeth refinement failed shows nothing more: give up after 5 s without a frame.
    auto lastFrame = std::chrono::steady_clock::now();
    while (restFrames < 25 && std::chrono::steady_clock::now() - lastFrame < std::chrono::seconds(5)) {
      if (!qv_utt_pull_frame(s, rgb.data(), rgb.size(), &info)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        continue;
      }
      lastFrame = std::chrono::steady_clock::now();
      speaking = speaking || info.flag == 1;
      if (!speaking) continue;
      ramped = ramped || info.flag == 2;
      if (ramped && info.flag == 0) ++restFrames;
      speech += info.flag == 1;
      video.write(rgb.data(), rgb.size());
      ++written;
    }
    speaker.join();

    qv_utt_stats st;
    qv_utt_get_stats(s, &st);
    char status[256];
    uint64_t fails = 0;
    const int rs = qv_utt_render_status(s, status, sizeof status, &fails);
    uint64_t windows = 0, skipped = 0;
    char reason[128];
    const int ts = qv_utt_tessera_stats(s, &windows, &skipped, reason, sizeof reason);
    qv_utt_destroy(s);
    qv_destroy(ctx);
    const bool encoded = video.finish();
    std::printf("%s: %d frames (%d speech) for %.2f s of speech; first frame %.1f ms after the first push; "
                "%.2f ms render per frame%s%s\n",
                out.c_str(), written, speech, pcm.size() / 16000.0, st.first_frame_latency_ms, st.render_ms,
                rs < 0 ? "; render failures: " : "", rs < 0 ? status : "");
    if (ts != 0)
      std::printf("%s: teeth refined %llu windows, skipped %llu%s%s\n", out.c_str(),
                  static_cast<unsigned long long>(windows), static_cast<unsigned long long>(skipped),
                  skipped ? ", last: " : "", skipped ? reason : "");
    std::remove(raw.c_str());
    return encoded ? 0 : 1;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "qv_speak: %s\n", e.what());
    return 1;
  }
}
