// The emulated Bluetooth stack as the machine and tests see it: the local radio, the BRB engine,
// the SDP server and client, and the enumerator that creates the device nodes profile drivers
// load on. Drivers never include this header; they see bthddi.h and sdp.h only.
#pragma once

#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "air/air.h"
#include "bth/bthddi.h"
#include "bth/sdp.h"
#include "nt/host.h"
#include "nt/irp.h"

namespace bth {

// The local service the enumerator offers: "BthEchoSampleSrv".
inline constexpr GUID kLocalServiceClass = {0xba675d6a, 0x3011, 0x491b, {0x99, 0x26, 0x1a, 0xb7, 0x63, 0x61, 0x9c, 0xbe}};
inline constexpr const char* kLocalServiceName = "BthEchoSampleSrv";

struct StackOptions {
  BTH_ADDR localAddress = 0x0000A1B2C3D4E5F6ULL;  // masked to 48 bits; must not be 0
  std::string localName = "FERROW-HOST";
  // How long an open, a ping or an SDP connect waits for a peer that does not answer.
  std::chrono::milliseconds answerTimeout{5000};
};

// One BRB as the stack saw it at submission, and how it ended.
struct BrbRecord {
  USHORT type = 0;
  ULONG length = 0;  // Hdr.Length
  std::chrono::steady_clock::time_point submitted;
  std::vector<UCHAR> bytes;  // the BRB as submitted (its structure; the header alone when refused)
  NTSTATUS status = STATUS_PENDING;  // completion status, once completed
  // The submitted BRB as its structure, e.g. record.as<_BRB_L2CA_OPEN_CHANNEL>().Psm.
  template <class T>
  T as() const {
    T value{};
    std::memcpy(&value, bytes.data(), std::min(sizeof(T), bytes.size()));
    return value;
  }
};

// One SDP control request as the stack saw it on arrival, and how it ended.
struct SdpRequestRecord {
  ULONG code = 0;
  std::vector<UCHAR> input;
  ULONG outputLength = 0;
  NTSTATUS status = STATUS_PENDING;  // completion status, once completed
};

// A GUID as an SDP UUID, for describing and searching SDP records on the air.
air::Uuid ToUuid(const GUID& guid);

// "ba675d6a-3011-491b-9926-1ab763619cbe": lower case, no braces.
std::string GuidText(const GUID& guid);
const char* BrbTypeName(USHORT type);  // "BRB_L2CA_OPEN_CHANNEL"; "BRB_UNKNOWN" otherwise
// "BTHENUM\{0000111e-0000-1000-8000-00805f9b34fb}" for a 16-bit service class.
std::string ServiceHardwareId(uint16_t serviceClass);

// Where the enumerator reports its device nodes: the machine's PnP manager.
class NodeBus {
 public:
  virtual ~NodeBus() = default;
  virtual NTSTATUS addNode(std::string instanceId, std::vector<std::string> hardwareIds,
                           std::shared_ptr<nt::LowerDevice> lower) = 0;
  virtual NTSTATUS removeNode(std::string_view instanceId) = 0;  // orderly; the driver may veto
  virtual void surpriseRemoveNode(std::string_view instanceId) = 0;
};

class Stack {
 public:
  Stack(nt::Kernel& kernel, NodeBus& bus, std::shared_ptr<air::Air> air, StackOptions options = {});
  ~Stack();
  Stack(const Stack&) = delete;
  Stack& operator=(const Stack&) = delete;

  BTH_ADDR localAddress() const;

  // ---- Enumerator. Node changes happen on the caller's thread, which must be at PASSIVE_LEVEL.
  NTSTATUS enableLocalService();
  // Orderly removal by default (the driver can veto it); surprise removal when asked.
  NTSTATUS disableLocalService(bool surprise = false);
  bool localServiceEnabled() const;
  std::string localServiceInstanceId() const;
  std::string remoteServiceInstanceId(BTH_ADDR address, uint16_t serviceClass) const;
  // The device below a node, as a driver's I/O target sees it (for tests that play the driver).
  std::shared_ptr<nt::LowerDevice> localServiceDevice() const;
  std::shared_ptr<nt::LowerDevice> remoteServiceDevice(BTH_ADDR address, uint16_t serviceClass) const;

  // ---- Test hooks. The logs keep the latest thousand or so records; counts are kept whole.
  std::vector<BrbRecord> submissions() const;
  std::vector<BrbRecord> submissions(USHORT type) const;
  size_t count(USHORT type) const;  // submissions of the type since boot or the last clear
  bool waitForSubmissions(USHORT type, size_t count, std::chrono::milliseconds timeout = air::kWait) const;
  std::vector<SdpRequestRecord> sdpRequests() const;
  void clearSubmissions();  // and the SDP requests
  // Completions of the type wait at the stack until released (in the order they were ready).
  // The work is already done (a held close has closed the channel): to keep a request in flight,
  // hold its submission instead.
  void holdCompletions(USHORT type);
  void releaseCompletions(USHORT type);
  size_t held(USHORT type) const;
  bool waitForHeld(USHORT type, size_t count, std::chrono::milliseconds timeout = air::kWait) const;
  // Requests of the type wait at the stack before any of their work is done, as in a lower
  // driver's queue: the sender may cancel them (they complete with STATUS_CANCELLED and do
  // nothing) until they are released, in the order they arrived.
  void holdSubmissions(USHORT type);
  void releaseSubmissions(USHORT type);
  size_t heldSubmissions(USHORT type) const;
  bool waitForHeldSubmissions(USHORT type, size_t count, std::chrono::milliseconds timeout = air::kWait) const;
  // L2CAP indications made to drivers whose callback has returned, by code.
  size_t indications(INDICATION_CODE code) const;
  bool waitForIndications(INDICATION_CODE code, size_t count, std::chrono::milliseconds timeout = air::kWait) const;
  size_t pending() const;  // BRBs and requests at the stack, not completed
  size_t channels() const;  // L2CAP channels the stack knows (open, or disconnected and not closed)
  void setAnswerTimeout(std::chrono::milliseconds timeout);

  // The local SDP database.
  std::vector<std::pair<HANDLE_SDP, std::vector<UCHAR>>> localRecords() const;

  // Releases every hold and stops accepting work from the air. The machine calls it before its
  // devices go, so that no driver waits for a held completion during shutdown.
  void shutdown();
  // Requests still at the stack, described; the machine reports them once its drivers are gone.
  std::vector<std::string> leftovers() const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace bth
