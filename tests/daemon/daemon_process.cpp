/*
 * Runs child programs for the tests and gathers the output of each through a pipe. The line,
 * lineWith and wait methods of Process all pull bytes through fill, which appends them to buffer_,
 * consumed line by line, and to output_, which keeps everything. RunToEnd drains one command to
 * its exit, while Daemon starts ferrowd and holds the test until its "serving" line appears. Once
 * wait has stored an exit status the child is reaped, and its pid is not used again.
 */
#include "daemon_process.h"

#include "ferrow/daemon.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace daemontest {

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "ferrowd-test-XXXXXX").string();
  // mkdtemp replaces the XXXXXX in place, so it needs the string's own writable buffer.
  if (!mkdtemp(pattern.data())) ADD_FAILURE() << "mkdtemp: " << std::strerror(errno);
  path_ = pattern;
}

TempDir::~TempDir() {
  // With an error code remove_all reports failure without throwing a filesystem error out of the
  // destructor.
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

void TempDir::write(const std::string& name, const std::string& text) const {
  std::ofstream(file(name)) << text;
}

// A file that cannot be opened reads as an empty string.
std::string TempDir::read(const std::string& name) const {
  std::ifstream in(file(name));
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

Process::Process(std::vector<std::string> argv, bool mergeErrors, Identity identity) {
  int pipe[2];
  // Close-on-exec keeps both pipe ends out of programs started later; the copies dup2 makes in the
  // child lack the flag and survive exec.
  if (::pipe2(pipe, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe: " << std::strerror(errno);
    return;
  }
  // Built before the fork, because allocating memory in the child is not async-signal-safe. The
  // pointers refer to the strings in argv, which outlive the exec.
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  pid_ = ::fork();
  if (pid_ == 0) {
    // The child: only async-signal-safe calls until exec.
    ::dup2(pipe[1], STDOUT_FILENO);
    if (mergeErrors) ::dup2(pipe[1], STDERR_FILENO);
    // Groups go before the user: after setuid to an ordinary user the child could no longer change
    // them.
    if (identity.gid && (::setgroups(0, nullptr) != 0 || ::setgid(*identity.gid) != 0)) ::_exit(126);
    if (identity.uid && ::setuid(*identity.uid) != 0) ::_exit(126);
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  ::close(pipe[1]);
  // The parent's write end is closed by now; held open, it would keep the read end from ever
  // reporting the end of output.
  out_ = pipe[0];
  if (pid_ < 0) ADD_FAILURE() << "fork: " << std::strerror(errno);
}

Process::~Process() {
  // A reaped pid may already belong to another process, so it is left alone once status_ is set.
  if (pid_ > 0 && !status_) {
    ::kill(pid_, SIGKILL);
    int status;
    ::waitpid(pid_, &status, 0);
  }
  if (out_ >= 0) ::close(out_);
}

// Reads what is there, waiting until the deadline for something; false at the end of output.
bool Process::fill(std::chrono::steady_clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  pollfd fd{out_, POLLIN, 0};
  if (left.count() <= 0 || ::poll(&fd, 1, int(left.count())) <= 0) return false;
  char chunk[4096];
  ssize_t n = ::read(out_, chunk, sizeof chunk);
  if (n <= 0) return false;
  buffer_.append(chunk, size_t(n));
  output_.append(chunk, size_t(n));
  return true;
}

std::optional<std::string> Process::line(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // Looked for before any reading, so a line already buffered is returned even after the
    // deadline. A last piece without a newline is never returned here but stays in output().
    if (auto end = buffer_.find('\n'); end != std::string::npos) {
      std::string line = buffer_.substr(0, end);
      buffer_.erase(0, end + 1);
      return line;
    }
    if (!fill(deadline)) return std::nullopt;
  }
}

std::optional<std::string> Process::lineWith(const std::string& fragment, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  // Each call gets only the time still left, and lines that do not match are consumed.
  while (auto next = line(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now())))
    if (next->find(fragment) != std::string::npos) return next;
  return std::nullopt;
}

std::optional<int> Process::wait(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  // The output first: a child blocked on a full pipe never exits.
  while (fill(deadline)) {
  }
  while (!status_) {
    int status = 0;
    pid_t done = ::waitpid(pid_, &status, WNOHANG);
    if (done == pid_) {
      // An exit code is kept as it is; a child killed by SIGKILL, signal 9, gives 128 + 9 = 137.
      status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      break;
    }
    if (std::chrono::steady_clock::now() > deadline) return std::nullopt;
    std::this_thread::sleep_for(5ms);
  }
  return status_;
}

void Process::signal(int number) {
  if (pid_ > 0 && !status_) ::kill(pid_, number);
}

Ran RunToEnd(std::vector<std::string> argv, Identity identity) {
  Process process(std::move(argv), true, identity);
  auto status = process.wait();
  EXPECT_TRUE(status) << "command did not end in time";
  // A command that overruns gives -1, and the destructor of process then kills it.
  return {status.value_or(-1), process.output()};
}

Daemon::Daemon(const TempDir& dir, const std::string& config, std::vector<std::string> extra) {
  dir.write("machine.toml", config);
  socket_ = dir.file("ferrowd.sock");
  std::vector<std::string> argv{FERROWD_PATH, "--config", dir.file("machine.toml"), "--socket", socket_,
                                "--log", dir.file("ferrowd.log")};
  argv.insert(argv.end(), extra.begin(), extra.end());
  process_ = std::make_unique<Process>(argv);
  auto ready = process_->lineWith("serving");
  EXPECT_TRUE(ready) << "ferrowd did not start:\n" << process_->output() << dir.read("ferrowd.log");
}

Daemon::~Daemon() {
  if (process_) stop();
}

std::unique_ptr<ferrow::DaemonConnection> Daemon::connect() {
  std::string why;
  auto connection = ferrow::DaemonConnection::connect(socket_, why);
  EXPECT_TRUE(connection) << why;
  return connection;
}

// May be called again after the daemon has ended: the signal is skipped and wait returns the
// stored status. The destructor relies on this after a test's own stop.
std::optional<int> Daemon::stop(std::chrono::milliseconds timeout) {
  process_->signal(SIGTERM);
  return process_->wait(timeout);
}

std::vector<std::string> Ctl(const Daemon& daemon, std::vector<std::string> args) {
  std::vector<std::string> argv{FERROWCTL_PATH, "--socket", daemon.socket()};
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

std::string Field(const std::string& json, const std::string& name) {
  auto at = json.find("\"" + name + "\":");
  if (at == std::string::npos) return {};
  // Skips the name, its two quotes and the colon: for psm that is 3 + 3 = 6 characters.
  at += name.size() + 3;
  if (json[at] == '"') return json.substr(at + 1, json.find('"', at + 1) - at - 1);
  // An unquoted value runs to the next comma or brace, so {"bytes":21} gives 21.
  return json.substr(at, json.find_first_of(",}", at) - at);
}

}  // namespace daemontest
