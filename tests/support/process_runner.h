// Runs a program to its end and collects what it wrote, for end-to-end tests.
#pragma once

#include <string>
#include <vector>

struct ProcessResult {
  // The exit status, or 128 + the signal number when a signal ended the
  // process, as a shell reports it; -1 when the program could not be started.
  int exitStatus = -1;
  std::string out;
  // Empty when both streams were merged into `out`; the reason when the
  // program could not be started.
  std::string err;
};

// Starts argv[0] (a path, not searched for) with `argv` and the test's
// environment, standard input on /dev/null, and waits for it to end.
// Standard output and standard error are captured apart, or, with
// `mergeOutput`, both into one pipe so that their relative order shows.
// Both pipes are drained together, so a child that fills either never blocks.
ProcessResult runProcess(const std::vector<std::string>& argv, bool mergeOutput = false);
