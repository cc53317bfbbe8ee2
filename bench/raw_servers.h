// The raw servers that a host is measured against: each the simplest correct
// program of one design that answers the host's smallest call, a 40-byte
// frame (a 36-byte header and an int32), by sending the same bytes back.
// None of them parses a frame, checks a credential or keeps a share: what
// they cost is what any server of that design must pay for the round trip.
#pragma once

#include <sys/types.h>

#include <string>

namespace hostbench {

enum class RawDesign {
  // As many threads as CPUs wait on one epoll set; a connection is watched
  // one-shot and re-armed after each message, so one thread serves it at a
  // time. Blocking sockets: one recv of the 40 bytes, one send.
  ONE_SHOT_PER_CPU,
  // One thread, one epoll set watched level-triggered, one event a wait.
  LEVEL,
  // One thread, watched edge-triggered, up to 256 events a wait.
  EDGE,
  // EDGE that, when a wait finds nothing, asks again without sleeping until
  // RAW_POLL_US have passed since the last event, then sleeps: it trades
  // CPU for not being woken.
  EDGE_POLLING,
};

inline constexpr int RAW_POLL_US = 50;

// A raw server of `design` in a child process of its own, listening on an
// abstract socket; killed and reaped when the object goes.
class RawServer {
 public:
  explicit RawServer(RawDesign design);
  ~RawServer();
  RawServer(const RawServer&) = delete;
  RawServer& operator=(const RawServer&) = delete;

  const std::string& name() const { return name_; }
  pid_t pid() const { return pid_; }
  RawDesign design() const { return design_; }
  // A short name for tables: one-shot, level, edge, edge-poll.
  const char* label() const;
  // False for the one that polls: it spends CPU while it waits.
  bool sleepsWhenIdle() const { return design_ != RawDesign::EDGE_POLLING; }

 private:
  RawDesign design_;
  std::string name_;
  pid_t pid_ = -1;
};

}  // namespace hostbench
