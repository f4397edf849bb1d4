// L2CAP and SCO throughput end to end: the application writes to a channel, the remote device echoes
// every packet, and the application takes the echo from its continuous reads and checks it.
// The baseline moves the same bytes along the same path shape (application thread -> peer ->
// application thread) through two bare mutex + condition-variable queues.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <deque>
#include <mutex>
#include <thread>

#include "baseline_table.h"
#include "echo_channel.h"
#include "bth/bthddi.h"
#include "ferrow/client.h"
#include "ferrow/daemon.h"
#include "machine/machine.h"

namespace {

using namespace bench;

// The same machine as ferrowd in another process; this process is its client over the socket.
class DaemonHost {
 public:
  DaemonHost() {
    char dir[] = "/tmp/ferrow-bench-XXXXXX";
    if (!mkdtemp(dir)) return;
    dir_ = dir;
    std::ofstream(dir_ + "/machine.toml")
        << "[radio]\naddress = \"A1:B2:C3:D4:E5:F6\"\n[boot]\npackages = [\"ferrow.inf\"]\nlocal_service = true\n"
           "[[device]]\nname = \"Echo\"\naddress = \"EC:40:00:00:00:01\"\ndata = \"echo\"\nmtu = 0xFFFF\n"
           "listen = [{ psm = 0x1001 }]\n";
    std::string socket = dir_ + "/ferrowd.sock";
    std::vector<std::string> argv{FERROWD_PATH, "--config", dir_ + "/machine.toml", "--socket", socket, "--log",
                                  dir_ + "/ferrowd.log"};
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    if (posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    // The daemon serves once its machine is up; give it a generous while.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    std::string why;
    while (pid_ > 0 && !connection_ && std::chrono::steady_clock::now() < deadline) {
      connection_ = ferrow::DaemonConnection::connect(socket, why);
      if (!connection_) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  ~DaemonHost() {
    connection_.reset();
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      int status = 0;
      waitpid(pid_, &status, 0);
    }
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }
  bool up() const { return connection_ != nullptr; }
  ferrow::Transport& transport() { return *connection_; }

 private:
  std::string dir_;
  pid_t pid_ = -1;
  std::unique_ptr<ferrow::DaemonConnection> connection_;
};

// Keeps kWindow messages in flight: each iteration sends one and, once the window is full,
// takes the oldest echo. Each message carries its sequence number, so an echo out of order fails.
template <class Path>
void RunWindowed(benchmark::State& state, Path& path, std::vector<uint8_t> message) {
  uint32_t sent = 0, received = 0;
  auto numbered = [&](uint32_t n) -> const std::vector<uint8_t>& {
    std::memcpy(message.data(), &n, sizeof n);
    return message;
  };
  for (auto _ : state) {
    if (!path.write(numbered(sent++))) {
      state.SkipWithError("write failed");
      return;
    }
    if (sent - received < kWindow) continue;
    if (!path.echoed(numbered(received++))) {
      state.SkipWithError("echo missing, wrong or out of order");
      return;
    }
  }
  while (received != sent) {
    if (!path.echoed(numbered(received++))) {
      state.SkipWithError("echo missing, wrong or out of order");
      return;
    }
  }
  state.SetBytesProcessed(int64_t(state.iterations() * message.size()));
  state.SetItemsProcessed(int64_t(state.iterations()));
}

template <class Host>
void L2capEcho(benchmark::State& state, size_t size, size_t channels) {
  auto message = Pattern(size);
  Host host;
  if (!host.up()) {
    state.SkipWithError("ferrowd did not start");
    return;
  }
  EchoChannel channel(host.transport(), message.size(), channels);
  if (!channel.ready()) {
    state.SkipWithError("channels did not open");
    return;
  }
  RunWindowed(state, channel, message);
  state.counters[bench::kCeilingCounter] = bench::kRadioCeilingBytesPerSecond;
}

// A bare queue of byte messages.
class Queue {
 public:
  void push(std::vector<uint8_t> message) {
    {
      std::lock_guard lock(mutex_);
      messages_.push_back(std::move(message));
    }
    ready_.notify_one();
  }
  std::vector<uint8_t> pop() {
    std::unique_lock lock(mutex_);
    ready_.wait(lock, [&] { return !messages_.empty(); });
    auto message = std::move(messages_.front());
    messages_.pop_front();
    return message;
  }

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::vector<uint8_t>> messages_;
};

// The peer runs on its own thread and echoes everything; an empty message ends it.
class BareEcho {
 public:
  BareEcho() : peer_([this] {
      for (auto message = out_.pop(); !message.empty(); message = out_.pop()) back_.push(std::move(message));
    }) {}
  ~BareEcho() {
    out_.push({});
    peer_.join();
  }
  bool write(const std::vector<uint8_t>& message) {
    out_.push(message);
    return true;
  }
  bool echoed(const std::vector<uint8_t>& message) { return back_.pop() == message; }

 private:
  Queue out_, back_;
  std::thread peer_;
};

// A 64 kb/s voice link carries a 60-byte packet each way every 7.5 ms: 133 packets/s. Each echo
// is a packet each way, and the remote side's work shares the core: a link takes two echoes'
// worth of the rate.
constexpr size_t kVoicePacket = 60;
constexpr double kVoicePacketsPerLink = 8000.0 / kVoicePacket;

void ScoEcho(benchmark::State& state) {
  auto packet = Pattern(kVoicePacket);
  InProcessHost host;
  ScoEchoLink link(host.transport(), packet.size());
  if (!link.ready()) {
    state.SkipWithError("voice link did not open");
    return;
  }
  RunWindowed(state, link, packet);
  state.counters[bench::kLinksCounter] =
      benchmark::Counter(double(state.iterations()) / 2 / kVoicePacketsPerLink, benchmark::Counter::kIsRate);
}

void BareEchoBaseline(benchmark::State& state, size_t size) {
  auto message = Pattern(size);
  BareEcho path;
  RunWindowed(state, path, message);
}

const bool kRegistered = [] {
  for (auto [size, label] : {std::pair<size_t, const char*>{64, "64 B"}, {1024, "1 KiB"}, {16384, "16 KiB"}}) {
    std::string name = std::string("L2CAP echo, ") + label + " messages";
    benchmark::RegisterBenchmark(name.c_str(), L2capEcho<InProcessHost>, size, size_t(1))->UseRealTime();
    benchmark::RegisterBenchmark((name + "/baseline").c_str(), BareEchoBaseline, size)->UseRealTime();
    // The same echo from another process through ferrowd's socket, against the in-process figure:
    // the ratio is what the socket costs per message.
    std::string socket = std::string("L2CAP echo via ferrowd, ") + label;
    benchmark::RegisterBenchmark(socket.c_str(), L2capEcho<DaemonHost>, size, size_t(1))->UseRealTime();
    benchmark::RegisterBenchmark((socket + "/baseline").c_str(), L2capEcho<InProcessHost>, size, size_t(1))->UseRealTime();
  }
  // Many channels open at once, each message going to the next channel in turn, against the same
  // echo over one channel: the ratio is what the number of open channels adds per message.
  benchmark::RegisterBenchmark("L2CAP echo, 1000 channels, 64 B", L2capEcho<InProcessHost>, size_t(64), size_t(1000))->UseRealTime();
  benchmark::RegisterBenchmark("L2CAP echo, 1000 channels, 64 B/baseline", L2capEcho<InProcessHost>, size_t(64), size_t(1))->UseRealTime();
  benchmark::RegisterBenchmark("SCO voice echo, 60 B packets", ScoEcho)->UseRealTime();
  benchmark::RegisterBenchmark("SCO voice echo, 60 B packets/baseline", BareEchoBaseline, kVoicePacket)->UseRealTime();
  return true;
}();

}  // namespace
