#include "registryd/daemon.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/parcel_access.h"
#include "base/unique_fd.h"
#include "base/wire_format.h"
#include "ipc/frame.h"
#include "ipc/frame_stream.h"
#include "ipc/io.h"
#include "platform/limits.h"
#include "platform/parcel.h"
#include "platform/status.h"
#include "platform/string16.h"
#include "platform/string8.h"
#include "registryd/registry.h"

namespace platform {
namespace {

using Clock = std::chrono::steady_clock;

// How long a connection may sit in the middle of a frame, in either
// direction. Clients write a request and read its reply at once; a
// connection that stalls half-way only holds the daemon's memory.
constexpr auto FRAME_DEADLINE = std::chrono::seconds(10);
// Accepts per wake-up of the listener, so that a flood of connections
// cannot keep the loop from serving the connections it has.
constexpr int ACCEPTS_PER_WAKEUP = 64;
constexpr int EVENTS_PER_WAIT = 64;
// A LIST reply's int32 total and int32 count come before the names.
constexpr size_t LIST_REPLY_HEAD_BYTES = 8;

// epoll tokens; connection ids follow them and are never reused.
constexpr uint64_t LISTENER_TOKEN = 0;
constexpr uint64_t SIGNAL_TOKEN = 1;
constexpr ConnectionId FIRST_CONNECTION_ID = 2;

void logLine(const std::string& line) {
  std::string text = "pelquin-registryd: " + line + "\n";
  // A log that cannot be written has nowhere to report that; the registry
  // keeps serving.
  if (writeAll(STDERR_FILENO, text.data(), text.size()) != STATUS_OK) return;
}

std::string errnoText(int error) { return std::strerror(error); }

void appendEscapedByte(unsigned char byte, std::string* out) {
  static constexpr char HEX[] = "0123456789abcdef";
  *out += "\\x";
  out->push_back(HEX[byte >> 4]);
  out->push_back(HEX[byte & 0xF]);
}

// A name for a log line: UTF-8 in quotes, with control characters (C0, DEL
// and the C1 range U+0080..U+009F, which some terminals act on), quotes and
// backslashes as \xNN escapes of their bytes.
std::string quoted(const String16& name) {
  String8 utf8 = String8::fromUtf16(name);
  std::string_view bytes = utf8.view();
  std::string out = "\"";
  for (size_t i = 0; i < bytes.size(); ++i) {
    auto byte = static_cast<unsigned char>(bytes[i]);
    bool c1 =
        byte == 0xC2 && i + 1 < bytes.size() && static_cast<unsigned char>(bytes[i + 1]) < 0xA0;
    if (c1) {
      appendEscapedByte(byte, &out);
      appendEscapedByte(static_cast<unsigned char>(bytes[++i]), &out);
    } else if (byte < 0x20 || byte == 0x7F || byte == '"' || byte == '\\') {
      appendEscapedByte(byte, &out);
    } else {
      out.push_back(static_cast<char>(byte));
    }
  }
  return out + "\"";
}

std::string describe(const ucred& peer) {
  return "pid " + std::to_string(peer.pid) + " uid " + std::to_string(peer.uid) + " gid " +
         std::to_string(peer.gid);
}

bool fillAddress(const std::string& path, sockaddr_un* address) {
  std::memset(address, 0, sizeof(*address));
  address->sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof(address->sun_path)) return false;
  std::memcpy(address->sun_path, path.data(), path.size());
  return true;
}

enum class Probe { LIVE, STALE, FAILED };

// Whether something listens on the socket file at `path`. A full backlog
// counts as live: the other instance is there, only busy.
Probe probeEndpoint(const std::string& path, int* error) {
  sockaddr_un address;
  if (!fillAddress(path, &address)) {
    *error = ENAMETOOLONG;
    return Probe::FAILED;
  }
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd.valid()) {
    *error = errno;
    return Probe::FAILED;
  }
  int result;
  do {
    result = ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address));
  } while (result < 0 && errno == EINTR);
  if (result == 0 || errno == EAGAIN) return Probe::LIVE;
  *error = errno;
  return errno == ECONNREFUSED ? Probe::STALE : Probe::FAILED;
}

// Creates the folders leading to `path` that do not exist yet.
bool makeParentFolders(const std::string& path, std::string* failure) {
  for (size_t slash = path.find('/', 1); slash != std::string::npos;
       slash = path.find('/', slash + 1)) {
    std::string folder = path.substr(0, slash);
    if (::mkdir(folder.c_str(), 0755) < 0 && errno != EEXIST) {
      *failure = "cannot create " + folder + ": " + errnoText(errno);
      return false;
    }
  }
  return true;
}

void raiseDescriptorLimit() {
  rlimit limit;
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &limit) < 0) {
      logLine("cannot raise the descriptor limit: " + errnoText(errno));
    }
  }
}

struct Connection {
  ConnectionId id = 0;
  UniqueFd fd;
  ucred peer{};

  // The request being read: at most FRAME_HEADER_BYTES plus the body of a
  // request of REGISTRY_MAX_REQUEST_BYTES.
  FrameReader request{REGISTRY_MAX_REQUEST_BYTES};
  // The reply being written. No request is read while a reply is pending.
  FrameWriter reply;

  // Set while a frame is part-way in or out.
  std::optional<Clock::time_point> deadline;
};

class Daemon {
 public:
  explicit Daemon(const RegistryDaemonOptions& options)
      : options_(options), ready_(options.readyFd), listener_(options.listenerFd) {}

  int run() {
    std::string failure;
    if (!start(&failure)) {
      logLine(failure);
      return 1;
    }
    int status = serve();
    shutDown();
    return status;
  }

 private:
  bool start(std::string* failure);
  bool createListener(std::string* failure);
  bool adoptListener(std::string* failure);
  bool startServing(std::string* failure);
  int serve();
  void shutDown();

  void acceptConnections();
  void shedConnection();
  void setAccepting(bool on);
  void onConnectionEvent(ConnectionId id, uint32_t events);
  ReadOutcome readRequest(Connection& c, std::string* why);
  WriteOutcome sendReply(Connection& c, int32_t status, const Parcel& reply);
  void watch(Connection& c, uint32_t events);
  void closeConnection(ConnectionId id, const std::string& why);
  void setDeadline(Connection& c);
  void clearDeadline(Connection& c);
  void expireDeadlines();
  int waitTimeoutMs() const;

  const RegistryDaemonOptions& options_;
  UniqueFd ready_;
  UniqueFd signals_;
  UniqueFd listener_;
  // What the log calls the socket, and how it came to be.
  std::string endpointName_;
  std::string endpointOrigin_;
  UniqueFd epoll_;
  // Held open so that when descriptors run out one can be given back to
  // accept and close the connection that waits, instead of leaving it to
  // wake the loop forever.
  UniqueFd spare_;
  bool accepting_ = true;
  // The socket file we made, to remove only that one on the way out.
  dev_t endpointDevice_ = 0;
  ino_t endpointInode_ = 0;
  bool ownEndpoint_ = false;

  Registry registry_;
  std::map<ConnectionId, Connection> connections_;
  ConnectionId nextId_ = FIRST_CONNECTION_ID;
  std::set<std::pair<Clock::time_point, ConnectionId>> deadlines_;
};

bool Daemon::start(std::string* failure) {
  raiseDescriptorLimit();

  sigset_t blocked;
  sigemptyset(&blocked);
  sigaddset(&blocked, SIGTERM);
  sigaddset(&blocked, SIGINT);
  // SIGTERM and SIGINT arrive through the signalfd. SIGPIPE is blocked so
  // that a log reader that went away cannot kill the registry; sockets are
  // written with MSG_NOSIGNAL anyway.
  sigset_t withPipe = blocked;
  sigaddset(&withPipe, SIGPIPE);
  if (::sigprocmask(SIG_BLOCK, &withPipe, nullptr) < 0) {
    *failure = "cannot block signals: " + errnoText(errno);
    return false;
  }
  signals_.reset(::signalfd(-1, &blocked, SFD_CLOEXEC | SFD_NONBLOCK));
  if (!signals_.valid()) {
    *failure = "cannot create a signalfd: " + errnoText(errno);
    return false;
  }
  if (!(listener_.valid() ? adoptListener(failure) : createListener(failure))) return false;
  return startServing(failure);
}

// The socket handed over by socket activation, described by its bound path
// (or abstract name) for the log.
bool Daemon::adoptListener(std::string* failure) {
  sockaddr_un address;
  socklen_t size = sizeof(address);
  std::memset(&address, 0, sizeof(address));
  if (::getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&address), &size) < 0) {
    *failure = "cannot read the name of the inherited socket: " + errnoText(errno);
    return false;
  }
  const size_t nameBytes =
      size > offsetof(sockaddr_un, sun_path) ? size - offsetof(sockaddr_un, sun_path) : 0;
  if (nameBytes == 0) {
    endpointName_ = "an unnamed socket";
  } else if (address.sun_path[0] == '\0') {
    endpointName_ = "@" + std::string(address.sun_path + 1, nameBytes - 1);
  } else {
    endpointName_ = std::string(address.sun_path, strnlen(address.sun_path, nameBytes));
  }
  endpointOrigin_ = "from socket activation";
  return true;
}

bool Daemon::createListener(std::string* failure) {
  const std::string& path = options_.endpoint;
  sockaddr_un address;
  if (!fillAddress(path, &address)) {
    *failure = "the endpoint \"" + path + "\" is empty or longer than " +
               std::to_string(sizeof(address.sun_path) - 1) + " bytes";
    return false;
  }
  if (!makeParentFolders(path, failure)) return false;

  struct stat existing;
  if (::lstat(path.c_str(), &existing) == 0) {
    if (!S_ISSOCK(existing.st_mode)) {
      *failure = path + " exists and is not a socket; refusing to replace it";
      return false;
    }
    int error = 0;
    switch (probeEndpoint(path, &error)) {
      case Probe::LIVE:
        *failure = "another service manager is already listening on " + path;
        return false;
      case Probe::STALE:
        if (::unlink(path.c_str()) < 0 && errno != ENOENT) {
          *failure = "cannot remove the stale socket " + path + ": " + errnoText(errno);
          return false;
        }
        logLine("replaced the stale socket " + path);
        break;
      case Probe::FAILED:
        *failure = "cannot check " + path + ": " + errnoText(error);
        return false;
    }
  } else if (errno != ENOENT) {
    *failure = "cannot check " + path + ": " + errnoText(errno);
    return false;
  }

  // The socket file is born with no permissions, so that nobody connects
  // before chmod gives it the ones asked for.
  mode_t oldMask = ::umask(0777);
  int32_t status = listenUnix(path.data(), path.size(), false, &listener_);
  int listenError = errno;
  ::umask(oldMask);
  if (status != STATUS_OK) {
    *failure = "cannot listen on " + path + ": " + errnoText(listenError);
    return false;
  }
  struct stat made;
  if (::lstat(path.c_str(), &made) < 0) {
    *failure = "cannot check " + path + ": " + errnoText(errno);
    return false;
  }
  endpointDevice_ = made.st_dev;
  endpointInode_ = made.st_ino;
  ownEndpoint_ = true;
  if (::chmod(path.c_str(), options_.mode) < 0) {
    *failure = "cannot set the permissions of " + path + ": " + errnoText(errno);
    return false;
  }
  char mode[8];
  std::snprintf(mode, sizeof(mode), "%04o", static_cast<unsigned>(options_.mode));
  endpointName_ = path;
  endpointOrigin_ = std::string("mode ") + mode;
  return true;
}

bool Daemon::startServing(std::string* failure) {
  int flags = ::fcntl(listener_.get(), F_GETFL);
  if (flags < 0 || ::fcntl(listener_.get(), F_SETFL, flags | O_NONBLOCK) < 0) {
    *failure = "cannot make the listener non-blocking: " + errnoText(errno);
    return false;
  }

  spare_.reset(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  epoll_.reset(::epoll_create1(EPOLL_CLOEXEC));
  if (!epoll_.valid()) {
    *failure = "cannot create an epoll instance: " + errnoText(errno);
    return false;
  }
  epoll_event listenerEvent{EPOLLIN, {.u64 = LISTENER_TOKEN}};
  epoll_event signalEvent{EPOLLIN, {.u64 = SIGNAL_TOKEN}};
  if (::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, listener_.get(), &listenerEvent) < 0 ||
      ::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, signals_.get(), &signalEvent) < 0) {
    *failure = "cannot watch the listener: " + errnoText(errno);
    return false;
  }

  logLine("listening on " + endpointName_ + " (" + endpointOrigin_ + ")");
  if (ready_.valid()) {
    const char byte = 1;
    if (writeAll(ready_.get(), &byte, 1) != STATUS_OK) {
      logLine("cannot write to the readiness descriptor: " + errnoText(errno));
    }
    ready_.reset();
  }
  return true;
}

int Daemon::serve() {
  epoll_event events[EVENTS_PER_WAIT];
  for (;;) {
    int count = ::epoll_wait(epoll_.get(), events, EVENTS_PER_WAIT, waitTimeoutMs());
    if (count < 0) {
      if (errno == EINTR) continue;
      logLine("waiting for events failed: " + errnoText(errno));
      return 1;
    }
    for (int i = 0; i < count; ++i) {
      uint64_t token = events[i].data.u64;
      if (token == LISTENER_TOKEN) {
        acceptConnections();
      } else if (token == SIGNAL_TOKEN) {
        signalfd_siginfo info;
        ssize_t got = ::read(signals_.get(), &info, sizeof(info));
        if (got == static_cast<ssize_t>(sizeof(info))) {
          logLine(std::string("stopping on ") + (info.ssi_signo == SIGINT ? "SIGINT" : "SIGTERM"));
          return 0;
        }
      } else {
        onConnectionEvent(token, events[i].events);
      }
    }
    expireDeadlines();
  }
}

void Daemon::shutDown() {
  connections_.clear();
  struct stat current;
  // Another instance may have replaced our socket file (after a probe that
  // found us gone, say); its file is not ours to remove.
  if (ownEndpoint_ && ::lstat(options_.endpoint.c_str(), &current) == 0 &&
      current.st_dev == endpointDevice_ && current.st_ino == endpointInode_) {
    if (::unlink(options_.endpoint.c_str()) < 0) {
      logLine("cannot remove " + options_.endpoint + ": " + errnoText(errno));
    }
  }
  listener_.reset();
}

void Daemon::acceptConnections() {
  for (int i = 0; i < ACCEPTS_PER_WAKEUP; ++i) {
    UniqueFd fd(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
    if (!fd.valid()) {
      switch (errno) {
        case EINTR:
        case ECONNABORTED:
        case EPROTO:
          continue;
        case EMFILE:
        case ENFILE:
          shedConnection();
          return;
        case EAGAIN:
          return;
        default:
          logLine("accepting a connection failed: " + errnoText(errno));
          return;
      }
    }
    ucred peer{};
    socklen_t size = sizeof(peer);
    if (::getsockopt(fd.get(), SOL_SOCKET, SO_PEERCRED, &peer, &size) < 0) {
      logLine("cannot read a connection's credentials: " + errnoText(errno));
      continue;
    }
    if (connections_.size() >= REGISTRY_MAX_CONNECTIONS) {
      logLine("refused a connection of " + describe(peer) + ": " +
              std::to_string(REGISTRY_MAX_CONNECTIONS) + " connections are open");
      continue;
    }
    ConnectionId id = nextId_++;
    epoll_event event{EPOLLIN, {.u64 = id}};
    if (::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, fd.get(), &event) < 0) {
      logLine("cannot watch a connection of " + describe(peer) + ": " + errnoText(errno));
      continue;
    }
    Connection& c = connections_[id];
    c.id = id;
    c.fd = std::move(fd);
    c.peer = peer;
  }
}

void Daemon::shedConnection() {
  if (spare_.valid()) {
    spare_.reset();
    // Closed before the spare is taken back: it holds the descriptor we need.
    if (UniqueFd(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC)).valid()) {
      logLine("refused a connection: out of file descriptors");
    }
    spare_.reset(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    if (spare_.valid()) return;
  }
  // Without a spare the listener would wake the loop for nothing until a
  // descriptor comes free; stop watching it until a connection closes.
  logLine("out of file descriptors; not accepting until a connection closes");
  setAccepting(false);
}

void Daemon::setAccepting(bool on) {
  if (accepting_ == on) return;
  epoll_event event{on ? static_cast<uint32_t>(EPOLLIN) : 0u, {.u64 = LISTENER_TOKEN}};
  if (::epoll_ctl(epoll_.get(), EPOLL_CTL_MOD, listener_.get(), &event) == 0) accepting_ = on;
}

void Daemon::onConnectionEvent(ConnectionId id, uint32_t events) {
  auto found = connections_.find(id);
  if (found == connections_.end()) return;
  Connection& c = found->second;

  if (c.reply.pending()) {
    if ((events & (EPOLLOUT | EPOLLERR | EPOLLHUP)) == 0) return;
    switch (c.reply.flush(c.fd.get())) {
      case WriteOutcome::DONE:
        clearDeadline(c);
        watch(c, EPOLLIN);
        return;
      case WriteOutcome::PENDING:
        return;
      case WriteOutcome::FAILED:
        closeConnection(id, "");  // the client left without its reply
        return;
    }
  }

  std::string why;
  switch (readRequest(c, &why)) {
    case ReadOutcome::WAITING:
      return;
    case ReadOutcome::CLOSED:
    case ReadOutcome::OVER_BUDGET:
    case ReadOutcome::DROP:
      closeConnection(id, why);
      return;
    case ReadOutcome::FRAME:
      break;
  }

  const FrameHeader frame = c.request.header();
  Parcel data;
  int32_t status = c.request.take(&data);
  clearDeadline(c);
  if (status != STATUS_OK) {
    closeConnection(id, std::string("a request that does not parse (") + statusName(status) + ")");
    return;
  }
  Parcel reply;
  why = answerRegistryRequest(registry_, c.id, c.peer, frame, data, &status, &reply);
  if (!why.empty()) {
    closeConnection(id, why);
    return;
  }
  switch (sendReply(c, status, reply)) {
    case WriteOutcome::DONE:
      return;
    case WriteOutcome::PENDING:
      setDeadline(c);
      watch(c, EPOLLOUT);
      return;
    case WriteOutcome::FAILED:
      closeConnection(id, "");  // the client left without its reply
      return;
  }
}

// Reads what the socket holds of the current request, never past its end,
// so that a client's next request waits in the socket until this one has
// its reply.
ReadOutcome Daemon::readRequest(Connection& c, std::string* why) {
  const bool started = c.request.midFrame();
  // Requests are small and bounded by the header check, so no budget is
  // needed beyond that.
  ReadOutcome outcome = c.request.read(c.fd.get(), SIZE_MAX, why);
  if (outcome == ReadOutcome::WAITING && !started && c.request.midFrame()) setDeadline(c);
  if (outcome == ReadOutcome::FRAME && c.request.header().kind != FRAME_TRANSACTION) {
    *why = "a frame that is not a transaction";
    return ReadOutcome::DROP;
  }
  return outcome;
}

WriteOutcome Daemon::sendReply(Connection& c, int32_t status, const Parcel& reply) {
  // Every reply is sized to fit; a failed write here is our own bug.
  if (reply.writeStatus() != STATUS_OK) {
    logLine("a reply outgrew its parcel");
    return sendReply(c, STATUS_UNKNOWN_ERROR, Parcel());
  }
  FrameHeader header;
  header.kind = FRAME_REPLY;
  header.target = static_cast<uint32_t>(status);
  return c.reply.send(c.fd.get(), header, reply);
}

void Daemon::watch(Connection& c, uint32_t events) {
  epoll_event event{events, {.u64 = c.id}};
  if (::epoll_ctl(epoll_.get(), EPOLL_CTL_MOD, c.fd.get(), &event) < 0) {
    // Never happens for a descriptor we watch; if it did, the connection
    // would be stuck, so it goes.
    closeConnection(c.id, "cannot watch it: " + errnoText(errno));
  }
}

void Daemon::closeConnection(ConnectionId id, const std::string& why) {
  auto found = connections_.find(id);
  if (found == connections_.end()) return;
  Connection& c = found->second;
  if (!why.empty()) logLine("dropped the connection of " + describe(c.peer) + ": " + why);
  for (const String16& name : registry_.removeAll(id)) {
    logLine("removed " + quoted(name) + " (connection closed) for " + describe(c.peer));
  }
  clearDeadline(c);
  connections_.erase(found);  // closing the socket also takes it out of the epoll set
  setAccepting(true);
}

void Daemon::setDeadline(Connection& c) {
  clearDeadline(c);
  c.deadline = Clock::now() + FRAME_DEADLINE;
  deadlines_.emplace(*c.deadline, c.id);
}

void Daemon::clearDeadline(Connection& c) {
  if (!c.deadline) return;
  deadlines_.erase({*c.deadline, c.id});
  c.deadline.reset();
}

void Daemon::expireDeadlines() {
  Clock::time_point now = Clock::now();
  while (!deadlines_.empty() && deadlines_.begin()->first <= now) {
    ConnectionId id = deadlines_.begin()->second;
    deadlines_.erase(deadlines_.begin());
    closeConnection(id, "stalled in the middle of a frame for " +
                            std::to_string(FRAME_DEADLINE.count()) + " seconds");
  }
}

int Daemon::waitTimeoutMs() const {
  if (deadlines_.empty()) return -1;
  auto left =
      std::chrono::ceil<std::chrono::milliseconds>(deadlines_.begin()->first - Clock::now());
  return left.count() < 0 ? 0 : static_cast<int>(left.count());
}

}  // namespace

std::string answerRegistryRequest(Registry& registry, ConnectionId connection, const ucred& peer,
                                  const FrameHeader& frame, const Parcel& data, int32_t* status,
                                  Parcel* reply) {
  reply->clear();
  *status = STATUS_OK;
  if (frame.target != REGISTRY_OBJECT_ID) {
    *status = STATUS_BAD_VALUE;
    return {};
  }
  String16 name;
  switch (frame.code) {
    case REGISTRY_REGISTER: {
      WireReference reference;
      if (data.readString16(&name) != STATUS_OK ||
          ParcelAccess::readReference(data, &reference) != STATUS_OK) {
        return "a register request that does not parse";
      }
      // A name may point only at an object of the registering process's own
      // user: the uid that the reference carries is what clients later hold
      // the host's kernel credentials to.
      *status = reference.kind == REFERENCE_OBJECT && reference.ownerUid != peer.uid
                    ? STATUS_PERMISSION_DENIED
                    : registry.add(name, reference, connection);
      if (*status == STATUS_OK) {
        logLine("registered " + quoted(name) + " for " + describe(peer));
      } else {
        logLine("refused to register " + quoted(name) + " for " + describe(peer) + ": " +
                statusName(*status));
      }
      break;
    }
    case REGISTRY_LOOKUP:
      if (data.readString16(&name) != STATUS_OK) return "a lookup request that does not parse";
      ParcelAccess::writeReference(reply, registry.find(name));
      break;
    case REGISTRY_LIST: {
      int32_t start = 0;
      if (data.readInt32(&start) != STATUS_OK) return "a list request that does not parse";
      if (start < 0) {
        *status = STATUS_BAD_VALUE;
        break;
      }
      std::vector<String16> page =
          registry.namesFrom(static_cast<size_t>(start), PARCEL_MAX_BYTES - LIST_REPLY_HEAD_BYTES);
      reply->writeInt32(static_cast<int32_t>(registry.size()));
      reply->writeInt32(static_cast<int32_t>(page.size()));
      for (const String16& entry : page) reply->writeString16(entry);
      break;
    }
    case REGISTRY_UNREGISTER:
      if (data.readString16(&name) != STATUS_OK) return "an unregister request that does not parse";
      *status = registry.remove(name, connection);
      if (*status == STATUS_OK) {
        logLine("removed " + quoted(name) + " (given up) for " + describe(peer));
      }
      break;
    case INTERFACE_NAME_QUERY_CODE:
      reply->writeString16(String16(REGISTRY_INTERFACE_NAME));
      break;
    default:
      *status = STATUS_UNKNOWN_CODE;
      break;
  }
  if (*status != STATUS_OK) reply->clear();
  return {};
}

int runRegistryDaemon(const RegistryDaemonOptions& options) { return Daemon(options).run(); }

}  // namespace platform
