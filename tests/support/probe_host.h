// What probe-host and the transport tests that run it agree on.
//
// probe-host [--broken-stderr]: hosts one service, pelquin.test.IProbe,
// writes the WireReference of it to descriptor READY_FD once it listens, then
// serves until it is killed. With --broken-stderr its standard error is a
// pipe whose reader is gone, as when a log collector has gone away.
#pragma once

#include <cstdint>

namespace probe {

inline constexpr const char* INTERFACE = "pelquin.test.IProbe";

// The codes the service answers.
inline constexpr uint32_t ECHO_INT = 1;          // replies with the int32 it got
inline constexpr uint32_t THREAD_ID = 2;         // replies with the serving thread's id
inline constexpr uint32_t HANG = 3;              // writes to ENTERED_FD, then never replies
inline constexpr uint32_t OVERSIZED_REPLY = 4;   // writes a reply past the parcel limit
inline constexpr uint32_t WAIT_FOR_RELEASE = 5;  // writes to ENTERED_FD, replies once a byte
                                                 // arrives on RELEASE_FD

// The descriptors probe-host is given.
inline constexpr int READY_FD = 3;
inline constexpr int ENTERED_FD = 4;
inline constexpr int RELEASE_FD = 5;

}  // namespace probe
