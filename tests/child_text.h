// Runs a test step in a forked child, for steps that must change the process (resource limits,
// signal dispositions) without changing the test process itself.
#ifndef QV_TESTS_CHILD_TEXT_H
#define QV_TESTS_CHILD_TEXT_H

#include <malloc.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>

namespace qv::test {

// Caps this process's address space at what it maps now plus headroom bytes: run it in a child. One
// malloc arena, so that threads started under the cap do not each reserve a heap of 64 MB.
inline void capAddressSpace(uint64_t headroom) {
  mallopt(M_ARENA_MAX, 1);
  unsigned long pages = 0;
  if (FILE* f = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(f, "%lu", &pages) != 1) pages = 0;
    std::fclose(f);
  }
  const rlim_t cap = pages * static_cast<rlim_t>(::sysconf(_SC_PAGESIZE)) + headroom;
  const struct rlimit limit{cap, cap};
  ::setrlimit(RLIMIT_AS, &limit);
}

// The text step returns in a child process; a note of what went wrong when the child did not finish.
inline std::string textFromChild(const std::function<std::string()>& step) {
  int fds[2];
  if (::pipe(fds) != 0) return "pipe failed";
  const pid_t pid = fork();
  if (pid < 0) {
    ::close(fds[0]);
    ::close(fds[1]);
    return "fork failed";
  }
  if (pid == 0) {
    ::close(fds[0]);
    // An exception must not unwind into the child's copy of the test runner, which would go on
    // running the remaining tests there.
    std::string text;
    try {
      text = step();
    } catch (...) {
      _exit(2);
    }
    _exit(::write(fds[1], text.data(), text.size()) == static_cast<ssize_t>(text.size()) ? 0 : 1);
  }
  ::close(fds[1]);
  std::string text;
  char chunk[512];
  for (ssize_t got; (got = ::read(fds[0], chunk, sizeof chunk)) > 0;) text.append(chunk, static_cast<size_t>(got));
  ::close(fds[0]);
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
    return "child failed, status " + std::to_string(status);
  return text;
}

}  // namespace qv::test

#endif
