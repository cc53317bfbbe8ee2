#include "tests/support/process_runner.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

extern char** environ;

namespace {

// Owns one descriptor; closes it once.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    reset();
    fd_ = std::exchange(other.fd_, -1);
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }

  int get() const { return fd_; }
  void reset() {
    // close() is not retried on EINTR: the descriptor is gone either way.
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

bool makePipe(Fd* readEnd, Fd* writeEnd) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return false;
  *readEnd = Fd(fds[0]);
  *writeEnd = Fd(fds[1]);
  return true;
}

ProcessResult failed(const char* what, int error) {
  ProcessResult result;
  result.err = std::string(what) + ": " + std::strerror(error);
  return result;
}

// Reads both descriptors until each reaches end of file. `second` may be -1.
void drain(int first, std::string* firstSink, int second, std::string* secondSink) {
  pollfd fds[2] = {{first, POLLIN, 0}, {second, POLLIN, 0}};
  std::string* sinks[2] = {firstSink, secondSink};
  char buffer[65536];
  while (fds[0].fd >= 0 || fds[1].fd >= 0) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        fds[i].fd = -1;  // poll skips negative descriptors
      } else {
        sinks[i]->append(buffer, static_cast<size_t>(n));
      }
    }
  }
}

}  // namespace

ProcessResult runProcess(const std::vector<std::string>& argv, bool mergeOutput) {
  Fd outRead, outWrite, errRead, errWrite;
  if (!makePipe(&outRead, &outWrite)) return failed("pipe", errno);
  if (!mergeOutput && !makePipe(&errRead, &errWrite)) return failed("pipe", errno);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  // dup2 clears close-on-exec on the copies; the originals close at exec.
  posix_spawn_file_actions_adddup2(&actions, outWrite.get(), 1);
  posix_spawn_file_actions_adddup2(&actions, mergeOutput ? outWrite.get() : errWrite.get(), 2);

  std::vector<std::string> copies(argv);
  std::vector<char*> args;
  for (std::string& arg : copies) args.push_back(arg.data());
  args.push_back(nullptr);

  pid_t pid = -1;
  const int spawnError = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawnError != 0) return failed("posix_spawn", spawnError);

  // Only the child may hold the write ends now, so end of file means it is
  // done writing.
  outWrite.reset();
  errWrite.reset();

  ProcessResult result;
  drain(outRead.get(), &result.out, mergeOutput ? -1 : errRead.get(), &result.err);

  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return failed("waitpid", errno);
  }
  if (WIFEXITED(status)) {
    result.exitStatus = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    result.exitStatus = 128 + WTERMSIG(status);
  }
  return result;
}
