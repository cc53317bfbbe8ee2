/* pair_timer RUNS -- A [ARG...] -- B [ARG...]
 *
 * Runs the commands A and B RUNS times each, in pairs, and prints one line
 * per pair: A's wall time and B's in nanoseconds, then A's and B's peak
 * resident set in KiB (from wait4). Within a pair the order alternates, so
 * that neither command always runs on a warmer machine; three pairs run
 * first unrecorded. Each run gets /dev/null as its standard input and
 * output, and the clock covers everything from the spawn to the reaping.
 * A run that does not exit with status 0 stops everything with status 1. */
#include <fcntl.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

extern char** environ;

#define WARMUP_PAIRS 3

static posix_spawn_file_actions_t quiet;

static long long nowNanoseconds(void) {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return (long long)now.tv_sec * 1000000000LL + now.tv_nsec;
}

/* Runs `argv` once; stores its wall time and peak RSS. */
static void runOnce(char** argv, long long* nanoseconds, long* maxRssKib) {
  pid_t child;
  int status = 0;
  struct rusage usage;
  long long start = nowNanoseconds();
  int error = posix_spawnp(&child, argv[0], &quiet, NULL, argv, environ);
  if (error != 0) {
    fprintf(stderr, "pair_timer: cannot run %s: %s\n", argv[0], strerror(error));
    exit(1);
  }
  while (wait4(child, &status, 0, &usage) < 0) {
  }
  *nanoseconds = nowNanoseconds() - start;
  *maxRssKib = usage.ru_maxrss;
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    fprintf(stderr, "pair_timer: %s failed (wait status %d)\n", argv[0], status);
    exit(1);
  }
}

int main(int argc, char** argv) {
  int runs;
  int split = 0;
  int i;
  char** first;
  char** second;
  if (argc < 5 || strcmp(argv[2], "--") != 0) {
    fprintf(stderr, "usage: pair_timer RUNS -- A [ARG...] -- B [ARG...]\n");
    return 1;
  }
  runs = atoi(argv[1]);
  for (i = 3; i < argc; ++i) {
    if (strcmp(argv[i], "--") == 0) split = i;
  }
  if (runs <= 0 || split == 0 || split == 3 || split + 1 >= argc) {
    fprintf(stderr, "usage: pair_timer RUNS -- A [ARG...] -- B [ARG...]\n");
    return 1;
  }
  argv[split] = NULL;
  first = argv + 3;
  second = argv + split + 1;
  posix_spawn_file_actions_init(&quiet);
  posix_spawn_file_actions_addopen(&quiet, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&quiet, 1, "/dev/null", O_WRONLY, 0);
  for (i = -WARMUP_PAIRS; i < runs; ++i) {
    long long timeA, timeB;
    long rssA, rssB;
    if (i % 2 == 0) {
      runOnce(first, &timeA, &rssA);
      runOnce(second, &timeB, &rssB);
    } else {
      runOnce(second, &timeB, &rssB);
      runOnce(first, &timeA, &rssA);
    }
    if (i >= 0) printf("%lld %lld %ld %ld\n", timeA, timeB, rssA, rssB);
  }
  return 0;
}
