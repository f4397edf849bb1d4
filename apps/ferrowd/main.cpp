// ferrowd: one emulated computer with Ferrow, as a service. It boots the machine a description
// file gives, serves the application interface and the management operations on a Unix socket,
// and on SIGTERM or SIGINT lets every client go (their requests cancelled, handles closed), stops
// the machine and reports the verifier's verdict: exit status 0 only when it is clean.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <cstdio>

#include "computer.h"
#include "ferrow/daemon.h"
#include "service.h"

int main(int argc, char** argv) {
  CLI::App cli{"ferrowd: an emulated computer with the Ferrow driver, served on a Unix socket"};
  std::string config = FERROWD_DEFAULT_CONFIG;
  std::string socketPath = ferrow::DefaultSocketPath();
  std::string socketGroup;
  std::string logPath;
  std::string packages = FERROWD_PACKAGE_DIR;
  bool verbose = false;
  cli.add_option("--config", config, "machine description (TOML)")->capture_default_str();
  cli.add_option("--socket", socketPath, "the socket to serve (created 0660)")->capture_default_str();
  cli.add_option("--socket-group", socketGroup, "group of the socket, for clients that are not its owner");
  cli.add_option("--log", logPath, "file for the driver's debug log and the verifier's findings (default: stderr)");
  cli.add_option("--packages", packages, "directory of driver packages")->capture_default_str();
  cli.add_flag("--verbose", verbose, "also write the driver's debug log to stderr when there is no --log");
  CLI11_PARSE(cli, argc, argv);

  std::string error;
  auto description = world::Load(config, error);
  if (!description) {
    std::fprintf(stderr, "ferrowd: %s\n", error.c_str());
    return 2;
  }
  if (!logPath.empty()) {
    // The machine writes its debug log and findings to stderr; the file takes its place.
    int fd = ::open(logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0640);
    if (fd < 0 || ::dup2(fd, STDERR_FILENO) < 0) {
      std::perror(("ferrowd: " + logPath).c_str());
      return 2;
    }
    ::close(fd);
  }
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  std::setvbuf(stderr, nullptr, _IOLBF, 0);

  // The signals are taken by sigwait below; every thread started from here on blocks them.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  ferrowd::Computer computer(*description, packages, verbose || !logPath.empty());
  if (!computer.boot(error)) {
    std::fprintf(stderr, "ferrowd: %s\n", error.c_str());
    computer.shutdown();
    return 1;
  }
  ferrowd::Server server(computer.machine(), &computer, {socketPath, description->managers, socketGroup});
  if (!server.start(error)) {
    std::fprintf(stderr, "ferrowd: %s\n", error.c_str());
    computer.shutdown();
    return 1;
  }
  std::printf("ferrowd: serving %s (machine from %s)\n", socketPath.c_str(), config.c_str());

  int signal = 0;
  sigwait(&stop, &signal);
  std::printf("ferrowd: %s: letting the clients go and stopping the machine\n", strsignal(signal));
  server.stop();
  auto findings = computer.shutdown();
  for (const auto& finding : findings) std::printf("ferrowd: verifier: %s\n", finding.c_str());
  if (findings.empty()) std::printf("ferrowd: machine stopped: verifier clean, no pool left\n");
  return findings.empty() ? 0 : 1;
}
