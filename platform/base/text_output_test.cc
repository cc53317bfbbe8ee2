#include "platform/text_output.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <functional>
#include <string>

#include "base/system_call.h"
#include "base/unique_fd.h"
#include "platform/string16.h"
#include "platform/string8.h"

namespace platform {
namespace {

TEST(TextOutputTest, SinkCollectsEveryKindOfText) {
  std::string sink = "> ";
  TextOutput out(&sink);
  out << "a" << nullptr << 0 << " " << INT_MIN << " " << INT_MAX << " " << UINT_MAX << " "
      << String8("b") << String16(u"\u00E9") << String16(std::u16string(1, char16_t{0xD800}));
  out.write("\0z", 2);
  const char expected[] = "> a0 -2147483648 2147483647 4294967295 b\xC3\xA9\xEF\xBF\xBD\0z";
  EXPECT_EQ(sink, std::string(expected, sizeof(expected) - 1));
}

struct Pipe {
  Pipe() {
    int fds[2] = {-1, -1};
    EXPECT_EQ(pipe2(fds, O_CLOEXEC), 0);
    readEnd.reset(fds[0]);
    writeEnd.reset(fds[1]);
  }
  std::string readAll() const {
    std::string text;
    char chunk[4096];
    for (;;) {
      const ssize_t got =
          retryInterrupted([&] { return read(readEnd.get(), chunk, sizeof(chunk)); });
      if (got <= 0) break;
      text.append(chunk, static_cast<size_t>(got));
    }
    return text;
  }
  UniqueFd readEnd;
  UniqueFd writeEnd;
};

// Runs `body` in a child whose standard output and error are `outFd` and
// `errFd`, then exit(0) so that the exit flush runs; returns the wait status.
// The caller reads the pipes before calling finish().
pid_t startChild(int outFd, int errFd, const std::function<void()>& body) {
  flushTextOutput();
  const pid_t pid = fork();
  if (pid == 0) {
    if (dup2(outFd, STDOUT_FILENO) < 0 || dup2(errFd, STDERR_FILENO) < 0) _exit(90);
    body();
    std::exit(0);
  }
  return pid;
}

int finish(pid_t pid) {
  int status = 0;
  (void)retryInterrupted([&] { return waitpid(pid, &status, 0); });
  return status;
}

TEST(TextOutputTest, BothStreamsKeepCallOrderThroughOnePipe) {
  Pipe pipe;
  const std::string bulk(20000, 'x');  // passes aout's buffer in one call
  const pid_t pid = startChild(pipe.writeEnd.get(), pipe.writeEnd.get(), [&] {
    aout << "out 1\n";
    aerr << "err ";
    aout << "out 2 ";
    aerr << "err 3\n";
    aout << bulk.c_str();
    aerr << "err 4 " << 4 << "\n";
    aout << "unterminated";  // left to the exit flush
  });
  pipe.writeEnd.reset();
  EXPECT_EQ(pipe.readAll(), "out 1\nerr out 2 err 3\n" + bulk + "err 4 4\nunterminated");
  const int status = finish(pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

TEST(TextOutputTest, ErrorsGoOutByLineAndOutputWaitsForAFlushPoint) {
  Pipe out, ready, go;
  const pid_t pid = startChild(out.writeEnd.get(), out.writeEnd.get(), [&] {
    // Hands control to the parent until it answers.
    auto pause = [&] {
      char byte = 'r';
      if (write(ready.writeEnd.get(), &byte, 1) != 1 || read(go.readEnd.get(), &byte, 1) != 1)
        _exit(91);
    };
    aout << "first ";
    aerr << "diagnostic\n";
    pause();
    aout << "held";
    pause();
    flushTextOutput();
    _exit(0);  // no exit flush: what arrives came from flushTextOutput()
  });
  out.writeEnd.reset();
  ASSERT_EQ(fcntl(out.readEnd.get(), F_SETFL, O_NONBLOCK), 0);
  // What the child has written so far, without waiting for more.
  auto writtenAfterPause = [&] {
    char byte;
    EXPECT_EQ(read(ready.readEnd.get(), &byte, 1), 1);
    std::string text;
    char chunk[64];
    ssize_t got;
    while ((got = read(out.readEnd.get(), chunk, sizeof(chunk))) > 0) {
      text.append(chunk, static_cast<size_t>(got));
    }
    EXPECT_EQ(errno, EAGAIN);
    EXPECT_EQ(write(go.writeEnd.get(), "g", 1), 1);
    return text;
  };
  EXPECT_EQ(writtenAfterPause(), "first diagnostic\n");
  EXPECT_EQ(writtenAfterPause(), "");
  ASSERT_EQ(fcntl(out.readEnd.get(), F_SETFL, 0), 0);
  EXPECT_EQ(out.readAll(), "held");
  finish(pid);
}

TEST(TextOutputTest, WriteErrorsAreSurvivedOrEndTheProcessQuietly) {
  // With SIGPIPE ignored the failed stream goes quiet and the other still
  // works; with the default disposition the process ends by SIGPIPE.
  for (bool ignore : {true, false}) {
    Pipe closed, err;
    closed.readEnd.reset();
    const pid_t pid = startChild(closed.writeEnd.get(), err.writeEnd.get(), [&] {
      signal(SIGPIPE, ignore ? SIG_IGN : SIG_DFL);
      aout << "lost\n";
      flushTextOutput();
      aout << "ignored";
      aerr << "still here\n";
    });
    err.writeEnd.reset();
    const std::string said = err.readAll();
    const int status = finish(pid);
    if (ignore) {
      EXPECT_EQ(said, "still here\n");
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    } else {
      EXPECT_EQ(said, "");
      EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGPIPE);
    }
  }
}

}  // namespace
}  // namespace platform
