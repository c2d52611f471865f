// Streams raw RGB24 frames into the ffmpeg command line, which encodes them to a video file.
// ffmpeg is started with an argument vector (no shell), so file names are never interpreted.
#ifndef QV_EXAMPLES_FFMPEG_PIPE_H
#define QV_EXAMPLES_FFMPEG_PIPE_H

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

extern char** environ;

class FfmpegPipe {
 public:
  // extraInputs are inserted before the output options (for example an audio input: "-i", "speech.wav").
  FfmpegPipe(const std::string& out, int w, int h, int fps, const std::vector<std::string>& extraInputs = {}) {
    std::vector<std::string> args = {"ffmpeg", "-v", "error", "-y", "-f", "rawvideo", "-pix_fmt", "rgb24",
                                     "-s", std::to_string(w) + "x" + std::to_string(h), "-r", std::to_string(fps),
                                     "-i", "-"};
    args.insert(args.end(), extraInputs.begin(), extraInputs.end());
    for (const char* a : {"-c:v", "libx264", "-pix_fmt", "yuv420p", "-crf", "18", "-shortest"}) args.push_back(a);
    args.push_back(out);
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);

    int fds[2];
    if (::pipe(fds) != 0) throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[0], 0);
    posix_spawn_file_actions_addclose(&actions, fds[1]);
    const int rc = posix_spawnp(&pid_, "ffmpeg", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[0]);
    if (rc != 0) {
      ::close(fds[1]);
      throw std::runtime_error("cannot start ffmpeg");
    }
    fd_ = fds[1];
  }

  void write(const uint8_t* rgb, size_t bytes) {
    while (bytes > 0) {
      const ssize_t n = ::write(fd_, rgb, bytes);
      if (n <= 0) throw std::runtime_error("ffmpeg stopped reading");
      rgb += n;
      bytes -= static_cast<size_t>(n);
    }
  }

  // Ends the stream and waits for the encoder; true when it succeeded.
  bool finish() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    int status = 0;
    if (pid_ > 0 && ::waitpid(pid_, &status, 0) == pid_) {
      pid_ = -1;
      return WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }
    return false;
  }

  ~FfmpegPipe() { finish(); }

 private:
  pid_t pid_ = -1;
  int fd_ = -1;
};

#endif
