// ferrowd and ferrowctl as separate processes on a temporary socket: a session from the shell
// end to end, clients that die or misbehave, the privilege, and the daemon's own stop. Every
// daemon is stopped with SIGTERM at the end and must report its verifier clean.
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "daemon_process.h"
#include "ferrow/client.h"
#include "ferrow/daemon.h"

namespace daemontest {
namespace {

using ferrow::FormatAddress;

constexpr BTH_ADDR kLocal = 0x00001A7DDA7110ULL;
constexpr BTH_ADDR kPhone = 0x00005CF370112233ULL;  // echoes what it receives
constexpr BTH_ADDR kEchoBox = 0x0000001BDC0E0C40ULL;

// The driver loaded at boot, a phone that opens channels and echoes, an echo box listening.
std::string Config(const std::string& managers = "") {
  return R"(
[radio]
address = "00:1A:7D:DA:71:10"
name = "TEST-HOST"
[registry]
RemDevTimeout = 1
[boot]
packages = ["ferrow.inf"]
local_service = true
[privilege]
groups = [)" + managers + R"(]
[[device]]
name = "Phone"
address = "5C:F3:70:11:22:33"
data = "echo"
[[device]]
name = "EchoBox"
address = "00:1B:DC:0E:0C:40"
data = "echo"
listen = [{ psm = 0x1003 }]
)";
}

class DaemonTest : public testing::Test {
 protected:
  // The daemon's verdict: SIGTERM, exit 0, verifier clean.
  void TearDown() override {
    if (!daemon) return;
    auto status = daemon->stop();
    ASSERT_TRUE(status) << "ferrowd did not stop";
    EXPECT_EQ(*status, 0) << daemon->process().output() << dir.read("ferrowd.log");
    EXPECT_NE(daemon->process().output().find("verifier clean, no pool left"), std::string::npos)
        << daemon->process().output();
  }
  void start(const std::string& config = Config()) { daemon = std::make_unique<Daemon>(dir, config); }
  Ran ctl(std::vector<std::string> args) { return RunToEnd(Ctl(*daemon, std::move(args))); }

  TempDir dir;
  std::unique_ptr<Daemon> daemon;
};

TEST_F(DaemonTest, AChannelFromTheShellEndToEnd) {
  start();
  Process watch(Ctl(*daemon, {"--json", "watch"}));
  ASSERT_TRUE(watch.lineWith("watching"));

  auto registered = ctl({"--json", "psm", "register", "0x1001"});
  ASSERT_EQ(registered.status, 0) << registered.output;
  EXPECT_EQ(Field(registered.output, "psm"), "0x1001");
  auto connect = ctl({"device", "connect", FormatAddress(kPhone), "0x1001"});
  ASSERT_EQ(connect.status, 0) << connect.output;

  auto indication = watch.lineWith("UPSTREAM_L2CAP_CONNECT_INDICATION");
  ASSERT_TRUE(indication) << watch.output();
  EXPECT_EQ(Field(*indication, "address"), FormatAddress(kPhone));
  EXPECT_EQ(Field(*indication, "psm"), std::to_string(0x1001));
  const std::string channel = Field(*indication, "channel");

  auto accepted = ctl({"l2cap", "accept", FormatAddress(kPhone), "0x1001", channel});
  ASSERT_EQ(accepted.status, 0) << accepted.output;
  auto connected = watch.lineWith("UPSTREAM_L2CAP_CONNECTION_STATE");
  ASSERT_TRUE(connected);
  EXPECT_EQ(Field(*connected, "state"), "ConnectionStateConnected");
  const std::string key = Field(*connected, "channel");

  auto sent = ctl({"--json", "l2cap", "send", FormatAddress(kPhone), key, "hello over the socket"});
  ASSERT_EQ(sent.status, 0) << sent.output;
  EXPECT_EQ(Field(sent.output, "bytes"), "21");
  auto echoed = watch.lineWith("UPSTREAM_L2CAP_DATA");
  ASSERT_TRUE(echoed);
  EXPECT_EQ(Field(*echoed, "data"), "hello over the socket");

  auto closed = ctl({"l2cap", "close", FormatAddress(kPhone), key});
  ASSERT_EQ(closed.status, 0) << closed.output;
  auto disconnected = watch.lineWith("UPSTREAM_L2CAP_CONNECTION_STATE");
  ASSERT_TRUE(disconnected);
  EXPECT_EQ(Field(*disconnected, "state"), "ConnectionStateDisconnected");

  // A closed channel is refused by name, with a failing exit status.
  auto late = ctl({"l2cap", "send", FormatAddress(kPhone), key, "late"});
  EXPECT_EQ(late.status, 1);
  EXPECT_NE(late.output.find("STATUS_UNSUCCESSFUL"), std::string::npos) << late.output;

  auto status = ctl({"--json", "status"});
  ASSERT_EQ(status.status, 0) << status.output;
  EXPECT_EQ(Field(status.output, "driver_loaded"), "true");
  EXPECT_EQ(Field(status.output, "service"), "true");
  EXPECT_EQ(Field(status.output, "open_handles"), "1");  // the watch's
  EXPECT_NE(status.output.find(FormatAddress(kEchoBox)), std::string::npos);

  auto address = ctl({"--json", "address"});
  ASSERT_EQ(address.status, 0);
  EXPECT_EQ(Field(address.output, "address"), FormatAddress(kLocal));
  watch.signal(SIGINT);
  EXPECT_EQ(watch.wait(), 0);
}

// What a person gets wrong, and what the driver has not built yet: a clear message and a failing
// exit status; never a success.
TEST_F(DaemonTest, FailuresSayWhyAndExitNonZero) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    const char* says;
    bool daemonRunning;
  };
  const Case cases[] = {
      {"bad address", {"ping", "00:11:22:33:44"}, "bad address", true},
      {"bad PSM", {"psm", "register", "0x10000"}, "bad number", true},
      {"SDP lookup on a device that is not there", {"sdp", "lookup", "00:00:00:00:00:99"}, "STATUS_", true},
      {"unknown device", {"device", "pair", "00:00:00:00:00:99"}, "STATUS_DEVICE_DOES_NOT_EXIST", true},
      {"no daemon", {"status"}, "the daemon is not running", false},
  };
  start();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> argv{FERROWCTL_PATH, "--socket",
                                  c.daemonRunning ? daemon->socket() : dir.file("nobody-here.sock")};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    auto ran = RunToEnd(argv);
    EXPECT_NE(ran.status, 0) << ran.output;
    EXPECT_NE(ran.output.find(c.says), std::string::npos) << ran.output;
  }
}

// The client process dies with a parked read, a DriverExit and writes on their way: the daemon
// cancels its requests and closes its handle as for any process that exits; the driver goes on
// serving others and ends clean.
TEST_F(DaemonTest, AClientKilledMidRequestIsAnExitingProcess) {
  start();
  Process client({TEST_CLIENT_PATH, daemon->socket(), "stream"});
  ASSERT_TRUE(client.lineWith("streaming")) << client.output();
  auto observer = daemon->connect();
  auto status = [&] {
    auto reply = observer->manage({ferrow::frames::Op::Status});
    return ferrow::frames::DecodeStatus(reply.data);
  };
  ASSERT_EQ(status()->openHandles, 1u);
  client.signal(SIGKILL);
  EXPECT_EQ(client.wait(), 128 + SIGKILL);

  // The exit is asynchronous to us; wait for it with a generous bound.
  auto deadline = std::chrono::steady_clock::now() + 30s;
  auto gone = [&] {
    auto s = status();
    return s->openHandles == 0 && s->clients == 1;
  };
  while (!gone() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(status()->openHandles, 0u);
  EXPECT_EQ(status()->clients, 1u);

  ferrow::FerrowDevice device(*observer);
  ASSERT_EQ(device.open(), STATUS_SUCCESS);
  ASSERT_EQ(device.startReads(), STATUS_SUCCESS);
  auto open = device.openL2cap(ferrow::L2capOpenRequest(kEchoBox, 0x1003, 4096));
  ASSERT_EQ(open.status, STATUS_SUCCESS);
  // The configuration exchange (items 4 and 5) comes before the state record.
  auto item = device.next();
  while (item && item->type != UPSTREAM_L2CAP_CONNECTION_STATE) item = device.next();
  auto state = item ? item->get<L2CAP_CONNECTION_STATE_RECORD>() : nullptr;
  ASSERT_TRUE(state);
  EXPECT_EQ(state->State, (ULONG)ConnectionStateConnected);
  EXPECT_EQ(device.disconnectL2cap(state->Key).status, STATUS_SUCCESS);
}

TEST_F(DaemonTest, TwoClientsAtOnceEachWithItsOwnRequests) {
  start();
  auto first = daemon->connect(), second = daemon->connect();
  ferrow::FerrowDevice a(*first), b(*second);
  ASSERT_EQ(a.open(), STATUS_SUCCESS);
  ASSERT_EQ(b.open(), STATUS_SUCCESS);
  ASSERT_EQ(a.startReads(), STATUS_SUCCESS);
  // Requests of both, interleaved from two threads.
  std::thread other([&] {
    for (int i = 0; i < 50; ++i) EXPECT_EQ(b.getLocalAddress().record, kLocal);
  });
  for (int i = 0; i < 50; ++i) EXPECT_EQ(a.getLocalAddress().record, kLocal);
  other.join();

  auto registered = b.registerPsm(0x1001);
  ASSERT_TRUE(registered.record);
  auto remote = first->manage({ferrow::frames::Op::Connect, 0x1001, 0, 0, 0, kPhone});
  ASSERT_EQ(remote.status, STATUS_SUCCESS);
  // The driver's items go to the reads that are parked: the first client's.
  auto indication = a.next<L2CAP_SERVER_INDICATION>();
  ASSERT_TRUE(indication);
  EXPECT_EQ(indication->RemoteAddress, kPhone);
  EXPECT_EQ(b.sendL2capConnectResponse(ferrow::L2capConnectResponse(*indication, L2CAP_RESPONSE_NO_RESOURCES, 4096))
                .status,
            STATUS_SUCCESS);

  // One client leaving changes nothing for the other.
  b.close();
  second.reset();
  EXPECT_EQ(a.getLocalAddress().record, kLocal);
  EXPECT_EQ(a.unregisterPsm(0x1001).status, STATUS_SUCCESS);
}

// A bad frame gets one Error answer and its connection is closed; the daemon and the other
// clients go on.
TEST_F(DaemonTest, ABadFrameClosesOnlyItsConnection) {
  using namespace ferrow::frames;
  auto head = [](uint32_t length, uint16_t version, uint16_t type, uint32_t id) {
    Bytes b;
    for (int i = 0; i < 4; ++i) b.push_back(uint8_t(length >> (8 * i)));
    b.push_back(uint8_t(version)), b.push_back(uint8_t(version >> 8));
    b.push_back(uint8_t(type)), b.push_back(uint8_t(type >> 8));
    for (int i = 0; i < 4; ++i) b.push_back(uint8_t(id >> (8 * i)));
    return b;
  };
  struct Case {
    const char* name;
    Bytes bytes;
  };
  Bytes closeTooLong = head(5, 1, 4, 7);
  closeTooLong.insert(closeTooLong.end(), {1, 0, 0, 0, 0});
  Bytes replyFromClient = head(16, 1, 0x81, 8);
  replyFromClient.resize(replyFromClient.size() + 16);
  const Case cases[] = {
      {"version 2", head(0, 2, 1, 1)},
      {"body over the limit", head(kMaxBody + 1, 1, 2, 2)},
      {"unknown type", head(0, 1, 0x33, 3)},
      {"Close body of 5 bytes", closeTooLong},
      {"a Reply sent by a client", replyFromClient},
  };
  start();
  auto good = daemon->connect();
  ferrow::FerrowDevice device(*good);
  ASSERT_EQ(device.open(), STATUS_SUCCESS);
  ASSERT_EQ(device.startReads(), STATUS_SUCCESS);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto bad = daemon->connect();
    ASSERT_TRUE(bad->sendRaw(c.bytes));
    auto deadline = std::chrono::steady_clock::now() + 30s;
    while (bad->connected() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
    EXPECT_FALSE(bad->connected());
    EXPECT_FALSE(bad->lastError().empty());
    io::Handle handle = 0;
    EXPECT_EQ(bad->open(handle), STATUS_CONNECTION_DISCONNECTED);
    EXPECT_EQ(device.getLocalAddress().record, kLocal);
  }
  EXPECT_EQ(device.parkedReads(), 2u);
  EXPECT_EQ(device.lastReadFailure(), STATUS_SUCCESS);
}

// A client without the load-driver privilege is refused management and nothing changes; its
// application requests are served.
TEST_F(DaemonTest, AnUnprivilegedClientMayUseTheDriverButNotManageIt) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run a client as another user";
  passwd* nobody = getpwnam("nobody");
  group* nogroup = getgrnam("nogroup");
  if (!nobody || !nogroup) GTEST_SKIP() << "no user nobody or group nogroup on this machine";
  // nobody must reach the socket (group nogroup) through the directory.
  ASSERT_EQ(chmod(dir.path().c_str(), 0711), 0);
  daemon = std::make_unique<Daemon>(dir, Config(), std::vector<std::string>{"--socket-group", "nogroup"});
  const Identity asNobody{nobody->pw_uid, nogroup->gr_gid};

  for (const auto& args : std::vector<std::vector<std::string>>{
           {"uninstall"}, {"service", "off"}, {"sleep"}, {"device", "pair", FormatAddress(kPhone)},
           {"fault", "arm", "WdfRequestCreate"}}) {
    SCOPED_TRACE(args.front());
    auto refused = RunToEnd(Ctl(*daemon, args), asNobody);
    EXPECT_EQ(refused.status, 1) << refused.output;
    EXPECT_NE(refused.output.find("access denied"), std::string::npos) << refused.output;
  }
  auto status = ctl({"--json", "status"});
  EXPECT_EQ(Field(status.output, "driver_loaded"), "true");
  EXPECT_EQ(Field(status.output, "service"), "true");

  auto address = RunToEnd(Ctl(*daemon, {"--json", "address"}), asNobody);
  EXPECT_EQ(address.status, 0) << address.output;
  EXPECT_EQ(Field(address.output, "address"), FormatAddress(kLocal));
  auto ping = RunToEnd(Ctl(*daemon, {"ping", FormatAddress(kEchoBox), "hi"}), asNobody);
  EXPECT_EQ(ping.status, 0) << ping.output;
}

// SIGTERM with a client's requests in flight: the daemon cancels them, closes the handle, stops
// the machine clean and exits 0 (TearDown checks); the client sees its requests end.
TEST_F(DaemonTest, SigtermWithRequestsInFlightStopsClean) {
  start();
  auto connection = daemon->connect();
  ferrow::FerrowDevice device(*connection);
  ASSERT_EQ(device.open(), STATUS_SUCCESS);
  ASSERT_EQ(device.startReads(), STATUS_SUCCESS);
  ASSERT_EQ(device.parkDriverExit(false), STATUS_PENDING);
  auto report = device.parkRemoteInfo();
  auto status = daemon->stop();
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, 0) << daemon->process().output();
  auto ended = report.wait(30s);
  ASSERT_TRUE(ended);
  EXPECT_FALSE(NT_SUCCESS(ended->status));
  EXPECT_EQ(device.waitDriverExit(30s).value_or(STATUS_PENDING), STATUS_CONNECTION_DISCONNECTED);
  EXPECT_NE(daemon->process().output().find("verifier clean, no pool left"), std::string::npos);
  daemon.reset();
}

TEST_F(DaemonTest, TheCExampleTalksToTheDriver) {
  start();
  auto ran = RunToEnd({C_EXAMPLE_PATH, daemon->socket()});
  EXPECT_EQ(ran.status, 0) << ran.output;
  EXPECT_NE(ran.output.find(FormatAddress(kLocal)), std::string::npos) << ran.output;
}

}  // namespace
}  // namespace daemontest
