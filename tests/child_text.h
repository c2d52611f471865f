// Runs a test step in a forked child, for steps that must change the process (resource limits,
// signal dispositions) without changing the test process itself.
#ifndef QV_TESTS_CHILD_TEXT_H
#define QV_TESTS_CHILD_TEXT_H

#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>

namespace qv::test {

// The text step returns in a child process; a note of what went wrong when the child did not finish.
inline std::string textFromChild(const std::function<std::string()>& step) {
  int fds[2];
  if (::pipe(fds) != 0) return "pipe failed";
  const pid_t pid = fork();
  if (pid < 0) return "fork failed";
  if (pid == 0) {
    ::close(fds[0]);
    const std::string text = step();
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
