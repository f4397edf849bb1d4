// The computer Marlix's tests run on: ferrowd with no package installed and the local service
// off, and who holds the load-driver privilege on it.
//
// A privileged process is this test's own: root, or (for another user) a member of its primary
// group, which the description lists. An unprivileged one is `nobody` when the test runs as root
// (the socket is then given to nogroup), and otherwise this test's own user with a description
// that lists no group. No account is created.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "daemon_process.h"

namespace marlixtest {

using daemontest::Identity;

struct Computer {
  // Starts ferrowd; `privileged` decides whether the clients given by client() hold the privilege.
  Computer(const daemontest::TempDir& dir, bool privileged, bool driverInstalled = false);
  // SIGTERM: the daemon's exit status and verdict are checked.
  ~Computer();

  // Who the client runs as (empty: this process's user); nothing, with the reason, when the
  // machine lacks the account needed.
  std::optional<Identity> client;
  std::string missing;
  // A directory the client may write (its HOME).
  std::string home;

  std::string status(const std::string& field) const;

  std::unique_ptr<daemontest::Daemon> daemon;
};

}  // namespace marlixtest
