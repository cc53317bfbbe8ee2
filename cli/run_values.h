// The values that one run of pelquin shares between main and the command
// handlers, and the exit statuses it can end with.
#pragma once

// The process exit statuses, the tool's whole vocabulary of outcomes.
inline constexpr int EXIT_OK = 0;
// A usage or argument error. Once set, no later step sets the status back.
inline constexpr int EXIT_USAGE_ERROR = 10;
// The service manager could not be reached; nothing else was attempted.
inline constexpr int EXIT_NO_SERVICE_MANAGER = 20;

// Owned by main for the whole run and handed to each command handler.
// `cursor` is bound to the option parser's index (optind), which the C library
// keeps as a global; it is the run's only global value. A handler is called
// with the cursor on its command word and moves it past what it consumes.
struct RunValues {
  int exitStatus;
  // Print the usage text after the command's own output.
  bool usageRequested;
  int& cursor;
};

// An error in the command line: exit status 10 and the usage text after
// whatever the command prints.
inline void failWithUsage(RunValues& run) {
  run.exitStatus = EXIT_USAGE_ERROR;
  run.usageRequested = true;
}
