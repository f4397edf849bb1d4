// The demo's capture read by tshark, as a Bluetooth developer would read it: every packet
// decoded, nothing malformed, no expert error, and the protocol exchanges the demo makes (the
// channel to the echo box on its PSM, the ping's echo requests, the SDP searches with their
// attribute lists both ways, the headset's eSCO link and its voice) on the air.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

namespace {

// Runs a command; its standard output, and its exit status in `status`.
std::string Shell(const std::string& command, int& status) {
  std::string out;
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) {
    status = -1;
    return out;
  }
  std::array<char, 4096> chunk;
  for (size_t n; (n = std::fread(chunk.data(), 1, chunk.size(), pipe)) > 0;) out.append(chunk.data(), n);
  int raw = pclose(pipe);
  status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  return out;
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) lines.push_back(line);
  return lines;
}

// A search for the application's service class, asking for every attribute.
constexpr const char* kSearchOfTheService =
    "btsdp.pdu == 0x06 && btsdp.data_element.value.custom_uuid == bb:55:4e:1c:e5:b9:4a:00:ae:89:6b:4e:f3:17:4b:88"
    " && btsdp.attribute_range.from == 0x0000 && btsdp.attribute_range.to == 0xffff";

class DemoCapture : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    int status;
    Shell("command -v tshark >/dev/null 2>&1", status);
    if (status != 0) return;
    hasTshark_ = true;
    capture_ = (std::filesystem::temp_directory_path() / ("ferrow-demo-" + std::to_string(getpid()) + ".btsnoop")).string();
    demoOutput_ = Shell(std::string(FERROW_DEMO_PATH) + " --capture " + capture_ + " 2>&1", status);
    demoStatus_ = status;
  }
  static void TearDownTestSuite() {
    if (!capture_.empty()) std::filesystem::remove(capture_);
  }
  void SetUp() override {
    if (!hasTshark_) GTEST_SKIP() << "tshark is not installed (scripts/setup installs it with apt)";
    ASSERT_EQ(demoStatus_, 0) << "the demo failed; its transcript:\n" << demoOutput_;
  }
  // tshark's fields of the packets the display filter selects, one line per packet.
  static std::vector<std::string> Fields(const std::string& filter, const std::string& fields) {
    int status;
    auto out = Shell("tshark -r " + capture_ + " -Y '" + filter + "' -T fields -E separator=/s " + fields + " 2>/dev/null", status);
    EXPECT_EQ(status, 0) << filter;
    return Lines(out);
  }

  static inline bool hasTshark_ = false;
  static inline int demoStatus_ = -1;
  static inline std::string demoOutput_;
  static inline std::string capture_;
};

TEST_F(DemoCapture, EveryPacketIsDecodedWithNoMalformedPacketOrExpertError) {
  auto all = Fields("frame", "-e frame.protocols");
  ASSERT_GT(all.size(), 100u) << "the demo's traffic is in the capture";
  // Every packet is a command, an event, ACL or SCO data; the ACL packets that end a frame carry L2CAP.
  size_t l2cap = 0;
  for (const auto& protocols : all) {
    bool decoded = protocols.find("bthci_cmd") != std::string::npos || protocols.find("bthci_evt") != std::string::npos ||
                   protocols.find("bthci_acl") != std::string::npos || protocols.find("bthci_sco") != std::string::npos;
    EXPECT_TRUE(decoded) << protocols;
    l2cap += protocols.find("btl2cap") != std::string::npos;
  }
  // The echo stream alone is 500 messages and their 500 echoes, each one reassembled frame.
  EXPECT_GE(l2cap, 1000u);
  EXPECT_EQ(Fields("_ws.malformed", "-e frame.number"), std::vector<std::string>{});
  EXPECT_EQ(Fields("_ws.expert.severity == error", "-e frame.number -e _ws.expert.message"), std::vector<std::string>{});
  int status;
  auto expert = Shell("tshark -r " + capture_ + " -q -z expert,error 2>/dev/null", status);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(expert.find("Errors ("), std::string::npos) << expert;
}

TEST_F(DemoCapture, ShowsTheChannelToTheEchoBoxOnItsPsm) {
  // The connection request and the echo box's successful response, matched by their identifier.
  auto requests = Fields("btl2cap.cmd_code == 0x02 && btl2cap.psm == 0x1003", "-e btl2cap.cmd_ident -e bthci_acl.dst.bd_addr");
  ASSERT_FALSE(requests.empty());
  EXPECT_NE(requests.front().find("00:1b:dc:0e:0c:40"), std::string::npos) << requests.front();
  EXPECT_FALSE(Fields("btl2cap.cmd_code == 0x03 && btl2cap.result == 0 && bthci_acl.src.bd_addr == 00:1b:dc:0e:0c:40",
                      "-e frame.number")
                   .empty());
  // Both sides configured the MTU: the echo box states 65535.
  EXPECT_FALSE(Fields("btl2cap.cmd_code == 0x04 && btl2cap.option_mtu == 65535", "-e frame.number").empty());
}

TEST_F(DemoCapture, ShowsThePingsEchoRequestsAndTheirResponses) {
  auto requests = Fields("btl2cap.cmd_code == 0x08", "-e frame.number");
  auto responses = Fields("btl2cap.cmd_code == 0x09", "-e frame.number");
  EXPECT_GE(requests.size(), 2u) << "the demo pings before and after the sleep";
  EXPECT_EQ(responses.size(), requests.size());
}

TEST_F(DemoCapture, ShowsTheSdpSearchWithItsAttributeLists) {
  // The lookup of the echo box's PSM opens a channel to its SDP server on PSM 1.
  EXPECT_FALSE(Fields("btl2cap.cmd_code == 0x02 && btl2cap.psm == 0x0001 && bthci_acl.dst.bd_addr == 00:1b:dc:0e:0c:40",
                      "-e frame.number")
                   .empty());
  // Each search asks for the application's service class and every attribute; each response, of
  // the same transaction, carries the echo box's record: its attributes, its PSM and its name.
  auto requests = Fields(std::string(kSearchOfTheService) + " && hci_h4.direction == 0", "-e btsdp.tid");
  auto responses = Fields("btsdp.pdu == 0x07 && btsdp.attribute_lists && hci_h4.direction == 1",
                          "-e btsdp.tid -e btsdp.service.attribute -e btsdp.protocol.psm -e btsdp.service_name");
  ASSERT_FALSE(requests.empty());
  ASSERT_EQ(responses.size(), requests.size());
  for (size_t i = 0; i < responses.size(); ++i)
    EXPECT_EQ(responses[i], requests[i] + " 0x0000,0x0001,0x0004,0x0006,0x0100 4099 EchoBox");
  EXPECT_EQ(Fields("btsdp.pdu == 0x01", "-e frame.number"), std::vector<std::string>{}) << "no error response";
}

TEST_F(DemoCapture, ShowsThePhoneSearchingTheLocalRecordsOnItsOwnChannel) {
  // The phone opens a channel to the local PSM 1 and searches for the application's service
  // class twice: while the record is published (its attributes, PSM and name come back) and
  // after it was withdrawn (an empty list).
  EXPECT_EQ(Fields("btl2cap.cmd_code == 0x02 && btl2cap.psm == 0x0001 && hci_h4.direction == 1", "-e bthci_acl.src.bd_addr"),
            (std::vector<std::string>{"5c:f3:70:11:22:33", "5c:f3:70:11:22:33"}));
  auto requests = Fields(std::string(kSearchOfTheService) + " && hci_h4.direction == 1", "-e btsdp.tid");
  auto responses = Fields("btsdp.pdu == 0x07 && hci_h4.direction == 0",
                          "-e btsdp.tid -e btsdp.service.attribute -e btsdp.protocol.psm -e btsdp.service_name");
  ASSERT_EQ(requests.size(), 2u);
  ASSERT_EQ(responses.size(), 2u);
  EXPECT_EQ(responses[0], requests[0] + " 0x0000,0x0001,0x0004,0x0006,0x0100,0x0101 4097 Orvasel");
  EXPECT_EQ(responses[1], requests[1] + "   ");
}

TEST_F(DemoCapture, ShowsTheHeadsetsEscoLinkAndOneSecondOfToneEachWayInScoPackets) {
  // The headset asks for an eSCO link; the local host accepts it and its controller reports it up.
  EXPECT_EQ(Fields("bthci_evt.code == 0x04 && bthci_evt.link_type == 0x02", "-e bthci_evt.bd_addr"),
            std::vector<std::string>{"00:0d:18:a0:b0:c1"});
  EXPECT_EQ(Fields("bthci_cmd.opcode == 0x0429", "-e frame.number").size(), 1u);
  auto up = Fields("bthci_evt.code == 0x2c && bthci_evt.status == 0 && bthci_evt.sync_link_type == 0x02",
                   "-e bthci_evt.connection_handle -e bthci_evt.sync_tx_interval -e bthci_evt.air_mode");
  ASSERT_EQ(up.size(), 1u);
  std::istringstream fields(up.front());
  std::string handle, interval, airMode;
  fields >> handle >> interval >> airMode;
  EXPECT_EQ(interval, "6") << "EV3 every 6 slots";
  EXPECT_EQ(airMode, "2") << "CVSD";
  // 16,000 octets of tone (8 kHz, 16 bits) each way in 60-octet SCO packets on that handle, the
  // last one shorter.
  for (const char* direction : {"0", "1"}) {
    SCOPED_TRACE(std::string("direction ") + direction);
    auto lengths = Fields("bthci_sco.chandle == " + handle + " && hci_h4.direction == " + direction, "-e bthci_sco.length");
    ASSERT_EQ(lengths.size(), 267u);
    size_t octets = 0;
    for (size_t i = 0; i < lengths.size(); ++i) {
      if (i + 1 < lengths.size()) {
        EXPECT_EQ(lengths[i], "60");
      }
      octets += std::stoul(lengths[i]);
    }
    EXPECT_EQ(octets, 16000u);
  }
  // The link ends on its own handle; the application's SCO link to the phone comes up over HV3.
  EXPECT_EQ(Fields("bthci_cmd.opcode == 0x0406 && bthci_cmd.connection_handle == " + handle, "-e frame.number").size(), 1u);
  EXPECT_EQ(Fields("bthci_evt.code == 0x2c && bthci_evt.status == 0 && bthci_evt.sync_link_type == 0x00",
                   "-e bthci_evt.bd_addr").size(),
            1u);
}

}  // namespace
