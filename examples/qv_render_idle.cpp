// Renders a bundle's idle loop through the render-context functions and writes it as an MP4.
//
//   qv_render_idle BUNDLE OUT.mp4 [MODEL_KEY]
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "director_threads.h"
#include "ffmpeg_pipe.h"
#include "qv/qv.h"

// Each drive frame is rendered as RGBA into one reused buffer, reduced to RGB and piped to the
// encoder, so memory use doesn't grow with the clip length. Once the context exists, a failed
// render, write or encode sets the status to 1 and still reaches the context's destruction.
int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s BUNDLE OUT.mp4 [MODEL_KEY]\n", argv[0]);
    return 2;
  }
  qv_ctx* ctx = qv_create(argv[1], argc > 3 ? argv[3] : "b1", directorThreads(), nullptr);
  if (!ctx) {
    std::fprintf(stderr, "qv_render_idle: %s\n", qv_last_error());
    return 1;
  }
  const int w = qv_width(ctx), h = qv_height(ctx), frames = qv_drive_frames(ctx);
  std::vector<uint8_t> rgba(static_cast<size_t>(w) * h * 4), rgb(static_cast<size_t>(w) * h * 3);
  int status = 0;
  try {
    FfmpegPipe video(argv[2], w, h, 25);
    for (int i = 0; i < frames; ++i) {
      if (!qv_render_drive_rgba(ctx, i, rgba.data(), rgba.size())) {
        std::fprintf(stderr, "qv_render_idle: frame %d: %s\n", i, qv_last_error());
        status = 1;
        break;
      }
      // Drops the alpha byte: pixel 2 copies rgba[8..10] to rgb[6..8].
      for (size_t p = 0; p < rgb.size() / 3; ++p)
        for (int c = 0; c < 3; ++c) rgb[3 * p + c] = rgba[4 * p + c];
      video.write(rgb.data(), rgb.size());
    }
    // Also runs after a failed frame, closing the pipe so that ffmpeg sees the end of its input
    // and can exit.
    if (!video.finish()) status = 1;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "qv_render_idle: %s\n", e.what());
    status = 1;
  }
  if (status == 0) std::printf("wrote %d frames (%dx%d, 25 fps) to %s\n", frames, w, h, argv[2]);
  qv_destroy(ctx);
  return status;
}
