#include "ipc/admission.h"

#include <grp.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <vector>

#include "base/unique_fd.h"
#include "ipc/io.h"
#include "ipc/uid_log_rate.h"
#include "platform/status.h"
#include "tests/support/child_process.h"

namespace platform {
namespace {

using Clock = Admission::Clock;
using std::chrono::milliseconds;
using std::chrono::seconds;

AdmissionRules rules(size_t total, size_t reserved, size_t perUid,
                     std::vector<uid_t> privileged = {0}, bool sharesBindPrivileged = true,
                     size_t pinnedPerUid = SIZE_MAX) {
  AdmissionRules rules;
  rules.total = total;
  rules.reserved = reserved;
  rules.perUid = perUid;
  rules.privileged = std::move(privileged);
  rules.sharesBindPrivileged = sharesBindPrivileged;
  rules.pinnedPerUid = pinnedPerUid;
  return rules;
}

// What one uid holds before the newcomer comes, admitted in this order:
// idle ones first (the first idle longest), then busy ones (a frame
// part-way, a call, a reply queued), then those it asks to pin (names held,
// a death watch), as far as its pins go, then those receiving a request (the
// first begun longest ago).
struct Holding {
  uid_t uid;
  size_t idle, busy = 0, pinned = 0, arriving = 0;
};

// An admission on a fake clock, with keys given in order from 1.
struct Bench {
  AdmissionTicket* admitted(uid_t uid) {
    AdmissionDecision decision = admission.admit(uid, nextKey++);
    EXPECT_NE(decision.ticket, nullptr) << "uid " << uid;
    return decision.ticket;
  }

  void hold(const std::vector<Holding>& holdings) {
    for (const Holding& h : holdings) {
      const size_t kept = h.idle + h.busy + h.pinned;
      for (size_t i = 0; i < kept + h.arriving; ++i) {
        AdmissionTicket* ticket = admitted(h.uid);
        if (ticket == nullptr) return;
        if (i >= h.idle && i < h.idle + h.busy) admission.markBusy(ticket);
        if (i >= h.idle + h.busy && i < kept) (void)admission.setPinned(ticket, true);
        if (i >= kept) admission.markArriving(ticket);
      }
    }
  }

  Clock::time_point now{seconds(1000)};
  uint64_t nextKey = 1;
  Admission admission{[this] { return now; }};
};

struct AdmitCase {
  const char* name;
  AdmissionRules rules;
  std::vector<Holding> holdings;
  uid_t newcomer;
  AdmissionRefusal refusal;
  AdmissionEviction eviction = AdmissionEviction::NONE;
  uid_t victim = 0;
  // The victim's key: its place among all connections admitted, from 1.
  uint64_t victimKey = 0;
};

TEST(Admission, WhoIsAdmittedRefusedOrMakesRoom) {
  using R = AdmissionRefusal;
  using E = AdmissionEviction;
  // clang-format off
  const AdmitCase cases[] = {
      {"room below the total", rules(4, 1, 4), {{1, 2}}, 2, R::NONE},
      {"the reserve is not for others", rules(4, 1, 4), {{1, 0, 3}}, 2, R::TOTAL},
      {"the reserve is root's", rules(4, 1, 4), {{1, 0, 3}}, 0, R::NONE},
      {"the host's own uid shares it", rules(4, 1, 4, {0, 77}), {{1, 0, 3}}, 77, R::NONE},
      {"the reserve used up", rules(4, 1, 4), {{1, 0, 3}, {0, 0, 1}}, 0, R::TOTAL},
      {"own share: its idlest goes", rules(9, 0, 3), {{1, 2, 1}}, 1, R::NONE, E::OWN_SHARE, 1, 1},
      {"own share, none idle", rules(9, 0, 3), {{1, 0, 2, 1}}, 1, R::SHARE_BUSY},
      {"no share for the daemon's root", rules(9, 1, 2, {0}, false), {{0, 0, 2}}, 0, R::NONE},
      {"past its pins, one is taken", rules(9, 0, 2, {0}, true, 1), {{1, 0, 0, 2}}, 1, R::NONE,
       E::OWN_SHARE, 1, 2},
      {"the fixed share caps the fair", rules(8, 0, 2), {{1, 0, 2}, {2, 2}}, 1, R::SHARE_BUSY},
      {"under its fair share: the biggest's idlest goes", rules(9, 0, 9), {{1, 4}, {2, 3}, {3, 2}},
       4, R::NONE, E::FAIR_SHARE, 1, 1},
      {"the biggest has none idle: the next above", rules(8, 0, 8), {{1, 0, 2, 2}, {2, 3}, {3, 1}},
       4, R::NONE, E::FAIR_SHARE, 2, 5},
      {"none above idle: refused at once", rules(6, 0, 6), {{1, 0, 2, 2}, {2, 2}}, 3, R::TOTAL},
      {"a newcomer counts among the users", rules(6, 0, 6), {{1, 3}, {2, 3}}, 3, R::NONE,
       E::FAIR_SHARE, 1, 1},
      {"at its fair share already", rules(6, 0, 6), {{1, 3}, {2, 3}}, 2, R::TOTAL},
      {"an idle one goes before a request part-way in", rules(6, 0, 6),
       {{1, 0, 0, 0, 3}, {2, 1, 0, 0, 2}}, 3, R::NONE, E::FAIR_SHARE, 2, 4},
      {"none idle: the request begun longest ago", rules(6, 0, 6),
       {{1, 0, 0, 0, 3}, {2, 0, 2, 0, 1}}, 3, R::NONE, E::FAIR_SHARE, 1, 1},
      {"nor for its own share", rules(9, 0, 3), {{1, 0, 0, 0, 3}}, 1, R::SHARE_BUSY},
      {"root's are never taken", rules(6, 2, 6), {{0, 5}}, 1, R::TOTAL},
      {"nor the host's own uid's", rules(6, 2, 6, {0, 77}), {{77, 5}}, 1, R::TOTAL},
  };
  // clang-format on
  for (const AdmitCase& c : cases) {
    SCOPED_TRACE(c.name);
    Bench bench;
    bench.admission.setRules(c.rules);
    ASSERT_NO_FATAL_FAILURE(bench.hold(c.holdings));
    const size_t open = bench.admission.open();
    const AdmissionDecision decision = bench.admission.admit(c.newcomer, 1000);
    EXPECT_EQ(decision.refusal, c.refusal);
    EXPECT_EQ(decision.ticket != nullptr, c.refusal == AdmissionRefusal::NONE);
    EXPECT_EQ(decision.eviction, c.eviction);
    if (c.eviction != AdmissionEviction::NONE) {
      EXPECT_EQ(decision.evictedUid, c.victim);
      EXPECT_EQ(decision.evictedKey, c.victimKey);
    }
    // Making room never changes the count; a refusal takes nothing.
    EXPECT_EQ(bench.admission.open(), open + (c.refusal == AdmissionRefusal::NONE &&
                                              c.eviction == AdmissionEviction::NONE));
  }
}

TEST(Admission, AClosedConnectionGivesBackItsPlaceAndItsMemory) {
  Bench bench;
  AdmissionRules r = rules(3, 1, 3);
  r.bytesPerUid = 100;
  bench.admission.setRules(r);
  AdmissionTicket* arriving = bench.admitted(1);
  AdmissionTicket* other = bench.admitted(1);
  bench.admission.markBusy(arriving);
  bench.admission.markBusy(other);
  EXPECT_EQ(bench.admission.admit(2, 90).refusal, AdmissionRefusal::TOTAL);

  // A frame's bytes count against its uid as they arrive.
  bench.admission.charge(arriving, 60);
  EXPECT_EQ(bench.admission.allowance(other), 40u);
  EXPECT_EQ(bench.admission.allowanceOf(1), 40u);
  bench.admission.charge(arriving, 120);
  EXPECT_TRUE(bench.admission.overBudget(other));

  bench.admission.release(arriving);
  EXPECT_EQ(bench.admission.allowance(other), 100u);
  EXPECT_EQ(bench.admission.open(), 1u);
  EXPECT_NE(bench.admission.admit(2, 91).ticket, nullptr);
}

TEST(Admission, AConnectionStalledPastItsDeadlineIsNamedForClosing) {
  Bench bench;
  bench.admission.setRules(rules(8, 0, 8));  // a stall of 10 seconds
  std::vector<Clock::time_point> alarms;
  bench.admission.setAlarm([&](Clock::time_point at) { alarms.push_back(at); });
  AdmissionTicket* first = bench.admitted(1);
  AdmissionTicket* cleared = bench.admitted(2);
  const Clock::time_point start = bench.now;
  bench.admission.setDeadline(first);
  bench.admission.setDeadline(cleared);
  bench.now += seconds(4);
  // More of the frame does not push a running deadline back.
  bench.admission.setDeadline(first);
  bench.admission.clearDeadline(cleared);
  EXPECT_EQ(alarms, std::vector<Clock::time_point>{start + seconds(10)});
  bench.now = start + seconds(10) - milliseconds(1);
  EXPECT_EQ(bench.admission.expire(), std::vector<uint64_t>{});
  bench.now = start + seconds(10);
  EXPECT_EQ(bench.admission.expire(), std::vector<uint64_t>{first->key()});
  EXPECT_EQ(bench.admission.open(), 1u);
  EXPECT_EQ(bench.admission.nextDeadline(), std::nullopt);
}

TEST(Admission, APeerInMoreGroupsThanTheCapIsRefused) {
  TESTKIT_SKIP_UNLESS_ROOT();
  const struct {
    size_t groups;
    int32_t status;
  } cases[] = {{MAX_PEER_GROUPS, STATUS_OK}, {MAX_PEER_GROUPS + 1, STATUS_LIMIT_REACHED}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.groups);
    // The groups a socket pair records are those of the process that made
    // it: a child takes them on, makes one and reads its own end's peer.
    const pid_t child = ::fork();
    if (child == 0) {
      std::vector<gid_t> groups(c.groups);
      for (size_t i = 0; i < c.groups; ++i) groups[i] = static_cast<gid_t>(50000 + i);
      int pair[2];
      Credentials peer;
      if (::setgroups(groups.size(), groups.data()) != 0 ||
          ::socketpair(AF_UNIX, SOCK_STREAM, 0, pair) != 0) {
        ::_exit(100);
      }
      const int32_t status = readPeerCredentials(pair[0], &peer);
      ::_exit(status != STATUS_OK || peer.groups == groups ? -status : 101);
    }
    int result = 0;
    ASSERT_EQ(::waitpid(child, &result, 0), child);
    ASSERT_TRUE(WIFEXITED(result));
    EXPECT_EQ(WEXITSTATUS(result), -c.status);
  }
}

// Out of descriptors, accept() fails and the waiting connection would wake
// the loop for ever: the spare goes to accepting and closing it, and comes
// back.
TEST(Admission, ShedClosesTheWaitingConnectionAndKeepsTheSpare) {
  const std::string name = "admission-test-" + std::to_string(::getpid());
  UniqueFd listener, client;
  ASSERT_EQ(listenUnix(name.data(), name.size(), /*abstract=*/true, &listener), STATUS_OK);
  ASSERT_EQ(connectUnix(name.data(), name.size(), /*abstract=*/true, &client), STATUS_OK);
  Admission admission;
  ASSERT_TRUE(admission.keepSpare());
  bool closedOne = false;
  EXPECT_TRUE(admission.shed(listener.get(), &closedOne));
  EXPECT_TRUE(closedOne);
  EXPECT_TRUE(peerEnded(client.get()));
}

TEST(UidLogRate, ABurstThenTheRateAndTheCountOfWhatWasHeldBack) {
  const struct {
    size_t perMinute;
    std::vector<std::tuple<int, uid_t, bool, size_t>> lines;  // seconds, uid, out, held back
  } cases[] = {
      // clang-format off
      {3, {{0, 1, true, 0}, {0, 1, true, 0}, {0, 1, true, 0}, {0, 1, false, 0}, {1, 1, false, 0},
           {1, 2, true, 0}, {21, 1, true, 2}, {21, 1, false, 0}}},
      // A host's rate: one line, then none until a minute has passed since it.
      {1, {{0, 7, true, 0}, {59, 7, false, 0}, {60, 7, true, 1}, {100, 7, false, 0}}},
      // clang-format on
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.perMinute);
    UidLogRate rate(c.perMinute);
    const Clock::time_point start{seconds(1000)};
    for (const auto& [at, uid, out, heldBack] : c.lines) {
      size_t held = 99;
      EXPECT_EQ(rate.take(uid, start + seconds(at), &held), out) << at << "s uid " << uid;
      if (out) {
        EXPECT_EQ(held, heldBack) << at << "s uid " << uid;
      }
    }
  }
}

}  // namespace
}  // namespace platform
