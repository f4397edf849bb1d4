// The stack's SDP server (the local database of records drivers submit, which remote devices
// search) and its SDP client (connections to remote devices and the service-attribute search
// against their databases).
#include <algorithm>
#include <cstring>
#include <span>

#include "nt/host.h"
#include "sdp_library.h"
#include "sdp_records.h"
#include "stack_impl.h"

namespace bth {

namespace {

constexpr ULONG kStackTag = POOL_TAG('B', 't', 'h', 'S');
// The handle of a remote device's first record: SDP servers count up from here (0 is the
// server's own record).
constexpr ULONG kFirstRemoteRecordHandle = 0x00010000;

// Statuses this stack reports; chosen as a real stack would report the situation.
constexpr Outcome kUnreachable{STATUS_DEVICE_NOT_CONNECTED, 0, BTH_ERROR_PAGE_TIMEOUT};
constexpr Outcome kNoAnswer{STATUS_IO_TIMEOUT, 0, BTH_ERROR_HOST_TIMEOUT};

// The interfaces are counted: the query takes a reference for its caller, who drops it with
// InterfaceDereference. Context names the interface.
VOID ReferenceSdpInterface(PVOID Context) { nt::Kernel::current().interfaceReferenced((const char*)Context); }
VOID DereferenceSdpInterface(PVOID Context) { nt::Kernel::current().interfaceDereferenced((const char*)Context); }

// The search pattern of a request; nothing when a UUID type is not one or the pattern is empty.
std::optional<std::vector<GUID>> Pattern(const BTH_SDP_SERVICE_ATTRIBUTE_SEARCH_REQUEST& request) {
  std::vector<GUID> pattern;
  for (const SdpQueryUuid& q : request.uuids) {
    if (q.uuidType == 0) break;
    if (q.uuidType == SDP_ST_UUID16) pattern.push_back(sdp::ShortUuid(q.u.uuid16));
    else if (q.uuidType == SDP_ST_UUID32) pattern.push_back(sdp::ShortUuid(q.u.uuid32));
    else if (q.uuidType == SDP_ST_UUID128) pattern.push_back(q.u.uuid128);
    else return std::nullopt;
  }
  if (pattern.empty()) return std::nullopt;
  return pattern;
}

// What a remote device's SDP server answers to a search: the sequence of the attribute lists of
// its matching records, in its own order, or whatever the device is scripted to send instead.
Bytes SearchResponse(const air::Air::SdpServer& server, const std::vector<GUID>& pattern,
                     const std::vector<SdpAttributeRange>& ranges) {
  if (server.response) return *server.response;
  Bytes lists;
  for (size_t i = 0; i < server.services.size(); ++i) {
    Bytes record = sdp::EncodeRecord(server.services[i], (ULONG)(kFirstRemoteRecordHandle + i));
    if (auto list = sdp::AttributeList(record, pattern, ranges)) lists.insert(lists.end(), list->begin(), list->end());
  }
  Bytes response;
  sdp::AppendSequence(response, lists);
  return response;
}

}  // namespace

air::Uuid ToUuid(const GUID& guid) { return sdp::AirUuid(guid); }

void HandOutSdpInterface(INTERFACE& header, const char* name) {
  header.Context = (PVOID)name;
  header.InterfaceReference = ReferenceSdpInterface;
  header.InterfaceDereference = DereferenceSdpInterface;
  ReferenceSdpInterface(header.Context);
}

std::vector<air::SdpFoundRecord> Stack::Impl::onSdpSearch(air::Address, const air::Uuid& uuid) {
  std::lock_guard lock(mutex);
  std::vector<air::SdpFoundRecord> found;
  for (const auto& [handle, record] : records)
    if (auto list = sdp::AttributeList(record, {sdp::GuidOf(uuid)}, {{0x0000, 0xFFFF}}))
      found.push_back(sdp::ReadRecord(*list, (ULONG)handle));
  return found;
}

void Stack::Impl::processSdp(const std::shared_ptr<Op>& op) {
  nt::Irp& irp = *op->irp;
  auto* buffer = static_cast<PUCHAR>(irp.systemBuffer);
  ULONG in = buffer ? irp.inputLength : 0;
  ULONG outRoom = buffer ? irp.outputLength : 0;
  Outcome outcome;
  {
    std::lock_guard lock(mutex);
    if (!isPending(op)) return;
    switch (irp.ioControlCode) {
      case IOCTL_BTH_SDP_SUBMIT_RECORD: {
        if (outRoom < sizeof(HANDLE_SDP)) {
          outcome = {STATUS_BUFFER_TOO_SMALL};
          break;
        }
        // A record is accepted only when it is a well-formed record, not merely a valid stream;
        // the server gives it its handle, so one that brings its own is refused.
        PSDP_TREE_ROOT_NODE tree = nullptr;
        if (!in || !NT_SUCCESS(sdp::SdpConvertStreamToTree(buffer, in, &tree, kStackTag))) {
          outcome = {STATUS_INVALID_PARAMETER};
          break;
        }
        sdp::SdpFreeTree(tree);
        HANDLE_SDP handle = nextRecord;
        auto stored = sdp::WithRecordHandle({buffer, in}, (ULONG)handle);
        if (!stored) {
          outcome = {STATUS_INVALID_PARAMETER};
          break;
        }
        nextRecord = handle + 1;
        records[handle] = std::move(*stored);
        std::memcpy(buffer, &handle, sizeof handle);
        outcome.information = sizeof handle;
        break;
      }
      case IOCTL_BTH_SDP_REMOVE_RECORD: {
        HANDLE_SDP handle;
        if (in < sizeof handle) {
          outcome = {STATUS_INVALID_PARAMETER};
          break;
        }
        std::memcpy(&handle, buffer, sizeof handle);
        if (!records.erase(handle)) outcome = {STATUS_NOT_FOUND};
        break;
      }
      case IOCTL_BTH_SDP_CONNECT: {
        BTH_SDP_CONNECT request;
        if (in < sizeof request) {
          outcome = {STATUS_INVALID_PARAMETER};
          break;
        }
        if (outRoom < sizeof request) {
          outcome = {STATUS_BUFFER_TOO_SMALL};
          break;
        }
        std::memcpy(&request, buffer, sizeof request);
        if (!request.bthAddress || (request.requestTimeout != SDP_REQUEST_TO_DEFAULT &&
                                    (request.requestTimeout < SDP_REQUEST_TO_MIN || request.requestTimeout > SDP_REQUEST_TO_MAX))) {
          outcome = {STATUS_INVALID_PARAMETER};
          break;
        }
        auto server = air->sdpServer(request.bthAddress);
        // A device out of range is paged until the page times out; one that takes the link but
        // never answers is given up after the request's time-out.
        if (!server) {
          op->peer = request.bthAddress;
          expireAfter(op, request.bthAddress, options.answerTimeout, kUnreachable);
          return;
        }
        if (!server->answers) {
          op->peer = request.bthAddress;
          auto timeout = request.requestTimeout == SDP_REQUEST_TO_DEFAULT
                             ? options.answerTimeout
                             : std::chrono::milliseconds(std::chrono::seconds(request.requestTimeout));
          expireAfter(op, request.bthAddress, timeout, kNoAnswer);
          return;
        }
        request.hConnection = newHandle();
        sdpConnections[request.hConnection] = request.bthAddress;
        std::memcpy(buffer, &request, sizeof request);
        outcome.information = sizeof request;
        break;
      }
      case IOCTL_BTH_SDP_DISCONNECT: {
        HANDLE_SDP handle;
        if (in < sizeof handle) {
          outcome = {STATUS_INVALID_PARAMETER};
          break;
        }
        std::memcpy(&handle, buffer, sizeof handle);
        if (!sdpConnections.erase(handle)) outcome = {STATUS_INVALID_HANDLE};
        break;
      }
      case IOCTL_BTH_SDP_SERVICE_ATTRIBUTE_SEARCH: {
        constexpr ULONG fixed = offsetof(BTH_SDP_SERVICE_ATTRIBUTE_SEARCH_REQUEST, range);
        constexpr ULONG header = offsetof(BTH_SDP_STREAM_RESPONSE, response);
        if (in < sizeof(BTH_SDP_SERVICE_ATTRIBUTE_SEARCH_REQUEST)) {
          outcome = {STATUS_INVALID_PARAMETER};
          break;
        }
        if (outRoom < header) {
          outcome = {STATUS_BUFFER_TOO_SMALL};
          break;
        }
        BTH_SDP_SERVICE_ATTRIBUTE_SEARCH_REQUEST request;
        std::memcpy(&request, buffer, sizeof request);
        std::vector<SdpAttributeRange> ranges((in - fixed) / sizeof(SdpAttributeRange));
        std::memcpy(ranges.data(), buffer + fixed, ranges.size() * sizeof(SdpAttributeRange));
        auto pattern = Pattern(request);
        if (!pattern || std::any_of(ranges.begin(), ranges.end(), [](auto& r) { return r.minAttribute > r.maxAttribute; })) {
          outcome = {STATUS_INVALID_PARAMETER};
          break;
        }
        auto connection = sdpConnections.find(request.hConnection);
        if (connection == sdpConnections.end()) {
          outcome = {STATUS_INVALID_HANDLE};
          break;
        }
        auto server = air->sdpServer(connection->second);
        if (!server) {
          outcome = kUnreachable;
          break;
        }
        if (!server->answers) {
          op->peer = connection->second;
          expireAfter(op, connection->second, options.answerTimeout, kNoAnswer);
          return;
        }
        Bytes response = SearchResponse(*server, *pattern, ranges);
        // The whole size always comes back; as much of the stream as fits follows it, so that a
        // caller can ask with a small buffer first and then with one of the right size.
        BTH_SDP_STREAM_RESPONSE head{};
        head.requiredSize = (ULONG)response.size();
        head.responseSize = std::min(outRoom - header, head.requiredSize);
        std::memcpy(buffer, &head, header);
        if (head.responseSize) std::memcpy(buffer + header, response.data(), head.responseSize);
        outcome.information = header + head.responseSize;
        break;
      }
      default:
        // The plain service search and attribute search are not offered by this stack.
        outcome = {STATUS_NOT_SUPPORTED};
        break;
    }
    if (!take(op)) return;
  }
  finish(op, outcome);
}

}  // namespace bth
