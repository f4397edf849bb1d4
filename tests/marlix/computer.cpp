/*
 * Builds a ferrowd description as text, works out which identity the client takes, and starts the
 * daemon on it. The group list and the socket option are settled first, because the daemon
 * receives both when it is created. The destructor stops the daemon and turns its exit status and
 * output into test expectations.
 */
#include "computer.h"

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace marlixtest {

namespace {

// managers is pasted between the brackets as it stands, so the caller passes names already quoted,
// or nothing for an empty list.
std::string Description(bool driverInstalled, const std::string& managers) {
  return std::string(R"(
[radio]
address = "00:1A:7D:DA:71:10"
name = "MARLIX-HOST"
[boot]
packages = [)") + (driverInstalled ? "\"ferrow.inf\"" : "") + R"(]
local_service = )" + (driverInstalled ? "true" : "false") + R"(
[privilege]
groups = [)" + managers + "]\n";
}

}  // namespace

Computer::Computer(const daemontest::TempDir& dir, bool privileged, bool driverInstalled) {
  home = dir.file("home");
  ::mkdir(home.c_str(), 0700);
  std::string managers;
  std::vector<std::string> extra;
  const bool root = geteuid() == 0;
  if (privileged) {
    client = Identity{};
    // As root the list stays empty; another user whose primary group is staff gets groups =
    // ["staff"].
    if (!root)
      if (group* own = getgrgid(getegid())) managers = "\"" + std::string(own->gr_name) + "\"";
  } else if (!root) {
    client = Identity{};
  } else {
    passwd* nobody = getpwnam("nobody");
    group* nogroup = getgrnam("nogroup");
    if (!nobody || !nogroup) {
      // client stays empty, but the daemon below still starts, so the destructor has one to stop.
      missing = "no user nobody or group nogroup to run an unprivileged client as";
    } else {
      client = Identity{nobody->pw_uid, nogroup->gr_gid};
      // nobody reaches the socket (group nogroup) through the directory, and owns its HOME.
      EXPECT_EQ(::chmod(dir.path().c_str(), 0711), 0);
      EXPECT_EQ(::chown(home.c_str(), nobody->pw_uid, nogroup->gr_gid), 0);
      extra = {"--socket-group", "nogroup"};
    }
  }
  daemon = std::make_unique<daemontest::Daemon>(dir, Description(driverInstalled, managers), extra);
}

Computer::~Computer() {
  auto status = daemon->stop();
  EXPECT_EQ(status, 0) << "ferrowd did not stop clean:\n" << daemon->process().output();
  EXPECT_NE(daemon->process().output().find("verifier clean, no pool left"), std::string::npos)
      << daemon->process().output();
}

std::string Computer::status(const std::string& field) const {
  auto ran = daemontest::RunToEnd(daemontest::Ctl(*daemon, {"--json", "status"}));
  return daemontest::Field(ran.output, field);
}

}  // namespace marlixtest
