// The stack's SDP server (the local database of records drivers submit, which the local radio
// answers remote devices' searches from on PSM 1) and its SDP client. The client runs as a real stack's does, on the air: a connect opens
// an L2CAP channel to the remote device's SDP server on PSM 1, a service-attribute search is one
// ServiceSearchAttributeRequest PDU after another, each repeating the request with the
// continuation state of the last response until the attribute lists are whole, and a disconnect
// closes the channel.
#include <algorithm>
#include <cstring>
#include <span>

#include "air/sdp.h"
#include "nt/host.h"
#include "sdp_library.h"
#include "sdp_records.h"
#include "stack_impl.h"

namespace bth {

namespace {

constexpr ULONG kStackTag = POOL_TAG('B', 't', 'h', 'S');

// The MTU the client states for what it receives on PSM 1, and the attribute byte count it asks
// for: as much as one response PDU of that size carries.
constexpr USHORT kSdpMtu = L2CAP_DEFAULT_MTU;
constexpr USHORT kMaximumByteCount = (USHORT)(kSdpMtu - air::sdp::kResponseOverhead);
// However a remote server cuts its answer, the client stops collecting past this: far beyond any
// real database, it bounds what a server that never ends its continuation can make it hold.
constexpr size_t kMaximumAttributeLists = 1 << 20;

// The remote server refused the request (an error response), or answered with a PDU that is not
// the response to it.
constexpr Outcome kRefusedByServer{STATUS_REQUEST_NOT_ACCEPTED};
constexpr Outcome kBadResponse{STATUS_INVALID_NETWORK_RESPONSE};

// The interfaces are counted: the query takes a reference for its caller, who drops it with
// InterfaceDereference. Context names the interface.
VOID ReferenceSdpInterface(PVOID Context) { nt::Kernel::current().interfaceReferenced((const char*)Context); }
VOID DereferenceSdpInterface(PVOID Context) { nt::Kernel::current().interfaceDereferenced((const char*)Context); }

// The search pattern of a request; nothing when a UUID type is not one or the pattern is empty.
std::optional<std::vector<air::Uuid>> Pattern(const BTH_SDP_SERVICE_ATTRIBUTE_SEARCH_REQUEST& request) {
  std::vector<air::Uuid> pattern;
  for (const SdpQueryUuid& q : request.uuids) {
    if (q.uuidType == 0) break;
    if (q.uuidType == SDP_ST_UUID16) pattern.push_back(air::Uuid::assigned(q.u.uuid16));
    else if (q.uuidType == SDP_ST_UUID32) pattern.push_back(air::Uuid::assigned(q.u.uuid32));
    else if (q.uuidType == SDP_ST_UUID128) pattern.push_back(sdp::AirUuid(q.u.uuid128));
    else return std::nullopt;
  }
  if (pattern.empty()) return std::nullopt;
  return pattern;
}

// How a search on the air ended, as the stack reports it: the whole attribute lists, no answer
// yet (timed out like a silent connect), or a failure.
struct Search {
  enum class End { Whole, NoAnswer, Failed } end = End::Whole;
  Outcome failure;
  Bytes lists;
};

// Runs one service-search-attribute transaction on the connection's channel (mutex held).
Search SearchOnTheAir(air::Air& air, SdpConnection& connection, air::sdp::SearchAttributeRequest request) {
  using End = air::sdp::Search::End;
  auto search = air::sdp::RunSearch(std::move(request), connection.transaction, connection.remoteMtu,
                                    kMaximumAttributeLists,
                                    [&](const Bytes& pdu) { return air.sdpRequest(connection.airId, pdu); });
  switch (search.end) {
    case End::Whole: return {Search::End::Whole, {}, std::move(search.lists)};
    case End::NoAnswer: return {Search::End::NoAnswer};
    case End::TooLong: return {Search::End::Failed, {STATUS_INVALID_PARAMETER}};
    case End::NotOpen: return {Search::End::Failed, kUnreachable};
    case End::Refused: return {Search::End::Failed, kRefusedByServer};
    case End::BadResponse: break;
  }
  return {Search::End::Failed, kBadResponse};
}

// The local records as the air's SDP server answers devices from them (mutex held).
void PublishRecords(air::Air& air, const std::map<HANDLE_SDP, Bytes>& records) {
  std::vector<Bytes> published;
  for (const auto& [handle, record] : records) published.push_back(record);
  air.setLocalSdpRecords(std::move(published));
}

}  // namespace

air::Uuid ToUuid(const GUID& guid) { return sdp::AirUuid(guid); }

void HandOutSdpInterface(INTERFACE& header, const char* name) {
  header.Context = (PVOID)name;
  header.InterfaceReference = ReferenceSdpInterface;
  header.InterfaceDereference = DereferenceSdpInterface;
  ReferenceSdpInterface(header.Context);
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
        PublishRecords(*air, records);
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
        else PublishRecords(*air, records);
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
        auto timeout = request.requestTimeout == SDP_REQUEST_TO_DEFAULT
                           ? options.answerTimeout
                           : std::chrono::milliseconds(std::chrono::seconds(request.requestTimeout));
        auto answer = air->connectSdp(request.bthAddress, {.mtu = kSdpMtu});
        switch (answer.outcome) {
          case air::Air::Outcome::Unreachable:
            // Paged until the page times out.
            op->peer = request.bthAddress;
            expireAfter(op, request.bthAddress, options.answerTimeout, kUnreachable);
            return;
          case air::Air::Outcome::NoAnswer: {
            // The device took the link but its server does not answer: given up after the
            // request's time-out.
            auto id = answer.id;
            op->peer = request.bthAddress;
            op->onCancel = [this, id] { air->abandon(id); };
            expireAfter(op, request.bthAddress, timeout, kNoAnswer);
            return;
          }
          case air::Air::Outcome::Refused:
            outcome = kRefusedByPeer;
            break;
          case air::Air::Outcome::Accepted:
            request.hConnection = newHandle();
            sdpConnections[request.hConnection] = {request.bthAddress, answer.id, answer.remote.mtu};
            std::memcpy(buffer, &request, sizeof request);
            outcome.information = sizeof request;
            break;
        }
        break;
      }
      case IOCTL_BTH_SDP_DISCONNECT: {
        HANDLE_SDP handle;
        if (in < sizeof handle) {
          outcome = {STATUS_INVALID_PARAMETER};
          break;
        }
        std::memcpy(&handle, buffer, sizeof handle);
        auto connection = sdpConnections.find(handle);
        if (connection == sdpConnections.end()) {
          outcome = {STATUS_INVALID_HANDLE};
          break;
        }
        air->close(connection->second.airId);
        sdpConnections.erase(connection);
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
        std::vector<SdpAttributeRange> given((in - fixed) / sizeof(SdpAttributeRange));
        std::memcpy(given.data(), buffer + fixed, given.size() * sizeof(SdpAttributeRange));
        auto pattern = Pattern(request);
        if (!pattern || std::any_of(given.begin(), given.end(), [](auto& r) { return r.minAttribute > r.maxAttribute; })) {
          outcome = {STATUS_INVALID_PARAMETER};
          break;
        }
        auto connection = sdpConnections.find(request.hConnection);
        if (connection == sdpConnections.end()) {
          outcome = {STATUS_INVALID_HANDLE};
          break;
        }
        air::sdp::SearchAttributeRequest query{*pattern, kMaximumByteCount, {}, {}};
        for (auto& r : given) query.attributes.push_back({r.minAttribute, r.maxAttribute});
        Search search = SearchOnTheAir(*air, connection->second, std::move(query));
        if (search.end == Search::End::NoAnswer) {
          op->peer = connection->second.peer;
          expireAfter(op, connection->second.peer, options.answerTimeout, kNoAnswer);
          return;
        }
        if (search.end == Search::End::Failed) {
          outcome = search.failure;
          break;
        }
        const Bytes& response = search.lists;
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
