/*
 * Checks formatRegistryView() against whole expected texts. The first view has every section
 * filled and holds a name that needs escaping. The second uses a default RegistryUse and compares
 * only its first 72 characters, enough to show the policy placeholder followed directly by the
 * connections line with no pid line between them.
 */
#include "registry_command.h"

#include <gtest/gtest.h>

namespace platform {
namespace {

TEST(RegistryView, ShowsHoldersUsesAndRefusalsInColumns) {
  RegistryUse use;
  use.connectionsPerUser = 256;
  use.namesPerUser = 1024;
  use.queuedBytesPerUser = 4194304;
  use.connections = 4096;
  use.names = 65536;
  use.reservedForRoot = 64;
  use.policy = "/etc/pelquin/registry.policy";
  use.openConnections = 3;
  use.namesHeld = 2;
  // As the UID table shows, each entry reads as uid, connections, names and unread bytes: {1000,
  // 1, 1, 512} becomes "1000\t1\t1\t512".
  use.uids = {{0, 2, 1, 0}, {1000, 1, 1, 512}};
  use.refusals = {{12, 1000, 4250, "register \"settings\": PERMISSION_DENIED"}};
  use.daemonPid = 4000;
  const std::vector<NameHolder> holders{{String16("clock"), 4242, 0},
                                        {String16(u"a\\b\u0085"), 4243, 1000}};
  EXPECT_EQ(formatRegistryView(holders, use),
            "policy: /etc/pelquin/registry.policy\n"
            "service manager: pid 4000\n"
            "connections: 3 of 4096, names: 2 of 65536 (64 of each kept for root)\n"
            "each other user: 256 connections, 1024 names, 4194304 bytes unread\n"
            "\n"
            "NAME\tPID\tUID\n"
            "clock\t4242\t0\n"
            "a\\\\b\\u0085\t4243\t1000\n"
            "\n"
            "UID\tCONNECTIONS\tNAMES\tUNREAD BYTES\n"
            "0\t2\t1\t0\n"
            "1000\t1\t1\t512\n"
            "\n"
            "SECONDS AGO\tUID\tPID\tREFUSED\n"
            "12\t1000\t4250\tregister \"settings\": PERMISSION_DENIED\n");

  // An older service manager sends an empty policy when anyone may
  // register, and no pid.
  EXPECT_EQ(formatRegistryView({}, RegistryUse()).substr(0, 72),
            "policy: none (an older service manager: anyone may register)\nconnections");
}

}  // namespace
}  // namespace platform
