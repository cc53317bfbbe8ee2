// What a process that serves many peers sets up once: a descriptor limit
// that fits its connections, and threads that a closed pipe cannot kill.
#pragma once

namespace platform {

// Raises this process's soft descriptor limit (RLIMIT_NOFILE) to its hard
// limit; a limit already there is left alone. 0, or the errno of the
// getrlimit() or setrlimit() that failed.
[[nodiscard]] int raiseDescriptorSoftLimit();

// Blocks SIGPIPE on the calling thread only, so that a write to a pipe or
// socket whose reader has gone (standard error into a closed pipe, say)
// fails with EPIPE instead of ending the process. The kernel sends that
// signal to the thread that wrote, so blocking it on the platform's own
// threads is enough, and the process's disposition stays the program's.
void blockPipeSignalOnThisThread();

}  // namespace platform
