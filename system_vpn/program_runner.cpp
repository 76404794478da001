#include "system_vpn/program_runner.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace krv::netext {
namespace {

constexpr size_t kOutputCap = 16 * 1024;

void closeFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// Writes to a pipe whose reader may be gone answer EPIPE instead of raising
// SIGPIPE in this thread: the signal is blocked for the duration, and one it
// left pending is taken before the old mask comes back.
class PipeSignalGuard {
 public:
  PipeSignalGuard() {
    sigemptyset(&pipe_);
    sigaddset(&pipe_, SIGPIPE);
    sigset_t pending;
    sigemptyset(&pending);
    wasPending_ = ::sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE);
    ::pthread_sigmask(SIG_BLOCK, &pipe_, &old_);
  }
  ~PipeSignalGuard() {
    if (!wasPending_) {
      const timespec zero{0, 0};
      while (::sigtimedwait(&pipe_, nullptr, &zero) == SIGPIPE) {
      }
    }
    ::pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }

 private:
  sigset_t pipe_;
  sigset_t old_;
  bool wasPending_ = false;
};

}  // namespace

ProgramOutcome SpawnProgramRunner::run(const std::vector<std::string>& argv, const std::string& input) {
  ProgramOutcome outcome;
  if (argv.empty() || argv[0].empty() || argv[0][0] != '/') {
    outcome.output = "not an absolute program path";
    return outcome;
  }
  int in[2] = {-1, -1};
  int out[2] = {-1, -1};
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) {
    outcome.output = std::string("pipe: ") + std::strerror(errno);
    closeFd(in[0]);
    closeFd(in[1]);
    return outcome;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDERR_FILENO);
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  posix_spawn_file_actions_addchdir_np(&actions, "/");
  // The daemon blocks its stop signals in every thread and ignores SIGPIPE:
  // the program starts with neither.
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t none;
  sigset_t all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setsigdefault(&attributes, &all);
  // A group of its own: a program killed at the limit takes the programs it
  // started with it.
  posix_spawnattr_setpgroup(&attributes, 0);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);
  std::vector<std::string> args = argv;
  std::vector<char*> rawArgs;
  for (std::string& a : args) rawArgs.push_back(a.data());
  rawArgs.push_back(nullptr);
  char path[] = "PATH=/usr/sbin:/usr/bin:/sbin:/bin";
  char locale[] = "LC_ALL=C";
  char* environment[] = {path, locale, nullptr};
  pid_t pid = -1;
  const int spawned = ::posix_spawn(&pid, rawArgs[0], &actions, &attributes, rawArgs.data(), environment);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  closeFd(in[0]);
  closeFd(out[1]);
  if (spawned != 0) {
    outcome.output = std::string("cannot start ") + argv[0] + ": " + std::strerror(spawned);
    closeFd(in[1]);
    closeFd(out[0]);
    return outcome;
  }
  outcome.started = true;
  ::fcntl(in[1], F_SETFL, O_NONBLOCK);
  ::fcntl(out[0], F_SETFL, O_NONBLOCK);

  const auto deadline = std::chrono::steady_clock::now() + limit_;
  size_t written = 0;
  bool killed = false;
  {
    PipeSignalGuard guard;
    if (input.empty()) closeFd(in[1]);
    while (out[0] >= 0) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) {
        ::kill(-pid, SIGKILL);
        killed = true;
        break;
      }
      pollfd fds[2] = {{out[0], POLLIN, 0}, {in[1], POLLOUT, 0}};
      const int n = ::poll(fds, in[1] >= 0 ? 2 : 1, static_cast<int>(left.count()));
      if (n < 0 && errno != EINTR) break;
      if (n <= 0) continue;
      if (in[1] >= 0 && fds[1].revents != 0) {
        const ssize_t w = ::write(in[1], input.data() + written, input.size() - written);
        if (w > 0) written += static_cast<size_t>(w);
        if ((w < 0 && errno != EAGAIN && errno != EINTR) || written == input.size()) closeFd(in[1]);
      }
      if (fds[0].revents != 0) {
        char buffer[4096];
        const ssize_t r = ::read(out[0], buffer, sizeof buffer);
        if (r > 0) {
          outcome.output.append(buffer, std::min(static_cast<size_t>(r), kOutputCap - std::min(kOutputCap, outcome.output.size())));
        } else if (r == 0 || (errno != EAGAIN && errno != EINTR)) {
          closeFd(out[0]);
        }
      }
    }
    closeFd(in[1]);
    closeFd(out[0]);
  }
  // The output is closed; the program may still run (until the limit).
  if (!killed) {
    // (Through syscall: Debian 12's <sys/pidfd.h> declares it without C linkage.)
    const int exited = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (exited >= 0) {
      for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd fd{exited, POLLIN, 0};
        const int n = left.count() > 0 ? ::poll(&fd, 1, static_cast<int>(left.count())) : 0;
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
          ::kill(-pid, SIGKILL);
          killed = true;
        }
        break;
      }
      ::close(exited);
    }
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!killed && WIFEXITED(status)) outcome.exitCode = WEXITSTATUS(status);
  if (killed) outcome.output += "\n(killed after " + std::to_string(limit_.count()) + " ms)";
  return outcome;
}

}  // namespace krv::netext
