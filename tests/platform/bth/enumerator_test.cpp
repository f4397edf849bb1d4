// The enumerator: nodes for the local service and for paired devices' services, and their
// device information.
#include "stack_client.h"

namespace bth_test {
namespace {

class EnumeratorTest : public StackTest {
 protected:
  // Fetches the node list anew on each call, so a test can ask before and after a change without
  // holding a stale list.
  bool hasNode(const std::string& id) {
    auto nodes = machine().pnp().nodes();
    return std::any_of(nodes.begin(), nodes.end(), [&](auto& n) { return n.instanceId == id; });
  }
  std::string remoteId(uint16_t service) { return stack().remoteServiceInstanceId(kPeer, service); }
};

// Comparing rfind(prefix, 0) with 0 means "starts with". The tail of the local ID stays unchecked,
// while the remote ID must also contain the peer's address in hex.
TEST_F(EnumeratorTest, NodeIdsNameTheServiceAndTheDevice) {
  EXPECT_EQ(stack().localServiceInstanceId().rfind(
                "BTHENUM\\{ba675d6a-3011-491b-9926-1ab763619cbe}_LOCALMFG&0000\\7&", 0),
            0u);
  std::string remote = remoteId(0x111E);
  EXPECT_EQ(remote.rfind("BTHENUM\\{0000111e-0000-1000-8000-00805f9b34fb}_VID&0001005D_PID&0001\\8&", 0), 0u);
  EXPECT_NE(remote.find("&0&001122334455_C00000000"), std::string::npos);
  auto nodes = machine().pnp().nodes();
  auto it = std::find_if(nodes.begin(), nodes.end(), [&](auto& n) { return n.instanceId == remote; });
  ASSERT_NE(it, nodes.end());
  // The hardware ID stops after the service UUID, so it is the same for any device offering that
  // service; vendor, product and address appear in the instance ID alone.
  EXPECT_EQ(it->hardwareIds, (std::vector<std::string>{"BTHENUM\\{0000111e-0000-1000-8000-00805f9b34fb}"}));
  EXPECT_TRUE(hasNode(stack().localServiceInstanceId()));
}

TEST_F(EnumeratorTest, DeviceInformationForBothKindsOfNode) {
  auto local = client->control(IOCTL_INTERNAL_BTHENUM_GET_DEVINFO, {}, sizeof(BTH_DEVICE_INFO));
  ASSERT_EQ(local.status, STATUS_SUCCESS);
  ASSERT_EQ(local.information, sizeof(BTH_DEVICE_INFO));
  BTH_DEVICE_INFO info;
  std::memcpy(&info, local.output.data(), sizeof info);
  // The local service belongs to no remote device, so its address is zero.
  EXPECT_EQ(info.address, 0u);

  Client remote(stack().remoteServiceDevice(kPeer, 0x111E));
  auto r = remote.control(IOCTL_INTERNAL_BTHENUM_GET_DEVINFO, {}, sizeof(BTH_DEVICE_INFO));
  ASSERT_EQ(r.status, STATUS_SUCCESS);
  std::memcpy(&info, r.output.data(), sizeof info);
  EXPECT_EQ(info.address, kPeer);
  EXPECT_EQ(info.classOfDevice, 0x5A020Cu);
  EXPECT_STREQ(info.name, "Echo Phone");
  EXPECT_EQ(info.flags, (ULONG)(BDIF_ADDRESS | BDIF_COD | BDIF_NAME | BDIF_PAIRED | BDIF_PERSONAL));

  // 271 is one byte short of the structure and is refused for its size. The next request has the
  // full 272 bytes, so the status it returns is that of the armed fault.
  EXPECT_EQ(remote.control(IOCTL_INTERNAL_BTHENUM_GET_DEVINFO, {}, 271).status, STATUS_BUFFER_TOO_SMALL);
  machine().faults().arm("IOCTL_INTERNAL_BTHENUM_GET_DEVINFO", {.status = STATUS_DEVICE_NOT_READY});
  EXPECT_EQ(remote.control(IOCTL_INTERNAL_BTHENUM_GET_DEVINFO, {}, 272).status, STATUS_DEVICE_NOT_READY);
}

// Services outlive the pairing: 0x1105 is added once, loses its node on unpair and gets it back on
// pair without a second addService. Removing 0x111E leaves its neighbour's node in place.
TEST_F(EnumeratorTest, NodesFollowServicesPairingAndTheLocalService) {
  peer->addService(0x1105);
  EXPECT_TRUE(hasNode(remoteId(0x1105)));
  peer->removeService(0x111E);
  EXPECT_FALSE(hasNode(remoteId(0x111E)));
  EXPECT_TRUE(hasNode(remoteId(0x1105)));
  peer->unpair();
  EXPECT_FALSE(hasNode(remoteId(0x1105)));
  peer->pair();
  EXPECT_TRUE(hasNode(remoteId(0x1105)));

  EXPECT_EQ(stack().disableLocalService(), STATUS_SUCCESS);
  EXPECT_FALSE(hasNode(stack().localServiceInstanceId()));
  // While the service is disabled there is no device to open either, so callers must expect null
  // here.
  EXPECT_EQ(stack().localServiceDevice(), nullptr);
  EXPECT_EQ(stack().enableLocalService(), STATUS_SUCCESS);
  EXPECT_TRUE(hasNode(stack().localServiceInstanceId()));
}

}  // namespace
}  // namespace bth_test
