// Speech for the example hosts: tools run with an argument vector (no shell, so file names are never
// interpreted) and any audio file brought to 16 kHz mono 16-bit samples by the ffmpeg command line.
#ifndef QV_EXAMPLES_SPEECH_FILE_H
#define QV_EXAMPLES_SPEECH_FILE_H

#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

extern char** environ;

// Runs a program and waits for it; throws when it cannot start or fails.
inline void runTool(std::vector<std::string> args) {
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid;
  if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0)
    throw std::runtime_error("cannot start " + args[0]);
  int status = 0;
  if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
    throw std::runtime_error(args[0] + " failed");
}

// The samples of a 16-bit mono WAV file.
inline std::vector<int16_t> readWav16(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  const std::string b{std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
  if (b.size() < 12 || b.compare(0, 4, "RIFF") != 0 || b.compare(8, 4, "WAVE") != 0)
    throw std::runtime_error(path + ": not a WAV file");
  for (size_t p = 12; p + 8 <= b.size();) {
    uint32_t len;
    std::memcpy(&len, b.data() + p + 4, 4);
    if (b.compare(p, 4, "data") == 0) {
      const size_t n = std::min<size_t>(len, b.size() - p - 8) / 2;
      std::vector<int16_t> pcm(n);
      std::memcpy(pcm.data(), b.data() + p + 8, n * 2);
      return pcm;
    }
    p += 8 + len + (len & 1);
  }
  throw std::runtime_error(path + ": no data chunk");
}

// The speech of any audio file as 16 kHz mono samples; wav receives the converted file.
inline std::vector<int16_t> speech16k(const std::string& in, const std::string& wav) {
  runTool({"ffmpeg", "-v", "error", "-y", "-i", in, "-ar", "16000", "-ac", "1", "-c:a", "pcm_s16le", wav});
  return readWav16(wav);
}

#endif
