// The stack's SDP server (the local database of records drivers submit) and its SDP client
// (connections to remote devices and the service-attribute search against their records).
#include <algorithm>
#include <cstring>
#include <span>

#include "data_element.h"
#include "sdp_library.h"
#include "stack_impl.h"

namespace bth {

namespace {

using sdp::DecodeHeader;
using sdp::ElementHeader;

constexpr ULONG kStackTag = POOL_TAG('B', 't', 'h', 'S');
constexpr int kMaxDepth = SDP_MAX_NESTING_DEPTH;

// The Bluetooth base UUID with a 16- or 32-bit value in its first field.
GUID FromShortUuid(ULONG value) {
  return {value, 0x0000, 0x1000, {0x80, 0x00, 0x00, 0x80, 0x5F, 0x9B, 0x34, 0xFB}};
}

// Every UUID anywhere in the element, as 128-bit values. Records come from our own devices or
// passed validation, but every length is still checked.
void CollectUuids(std::span<const UCHAR> bytes, std::vector<GUID>& out, int depth) {
  while (!bytes.empty() && depth < kMaxDepth) {
    ElementHeader h;
    if (!NT_SUCCESS(DecodeHeader(bytes, h))) return;
    const UCHAR* data = bytes.data() + h.headerSize;
    if (h.type == SDP_TYPE_UUID) {
      if (h.dataSize == 2) out.push_back(FromShortUuid((ULONG)sdp::ReadBigEndian(data, 2)));
      else if (h.dataSize == 4) out.push_back(FromShortUuid((ULONG)sdp::ReadBigEndian(data, 4)));
      else if (h.dataSize == 16) out.push_back(sdp::ReadUuid128(data));
    } else if (sdp::IsContainerType(h.type)) {
      CollectUuids(bytes.subspan(h.headerSize, h.dataSize), out, depth + 1);
    }
    bytes = bytes.subspan((size_t)h.totalSize());
  }
}

void AppendSequence(Bytes& out, const Bytes& content) {
  size_t n = content.size();
  if (n <= 0xFF) {
    out.push_back((SDP_TYPE_SEQUENCE << 3) | 5);
    out.push_back((UCHAR)n);
  } else if (n <= 0xFFFF) {
    out.push_back((SDP_TYPE_SEQUENCE << 3) | 6);
    out.push_back((UCHAR)(n >> 8));
    out.push_back((UCHAR)n);
  } else {
    out.push_back((SDP_TYPE_SEQUENCE << 3) | 7);
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back((UCHAR)(n >> shift));
  }
  out.insert(out.end(), content.begin(), content.end());
}

// The attribute list of a record that matches every UUID of the pattern: the pairs whose ID is
// in one of the ranges. Nothing when the record does not match or is not a record.
std::optional<Bytes> AttributeList(const Bytes& record, const std::vector<GUID>& pattern,
                                   const std::vector<SdpAttributeRange>& ranges) {
  std::span<const UCHAR> bytes(record);
  ElementHeader top;
  if (!NT_SUCCESS(DecodeHeader(bytes, top)) || top.type != SDP_TYPE_SEQUENCE) return std::nullopt;
  std::vector<GUID> uuids;
  CollectUuids(bytes.subspan(top.headerSize, top.dataSize), uuids, 1);
  for (const GUID& wanted : pattern)
    if (std::find(uuids.begin(), uuids.end(), wanted) == uuids.end()) return std::nullopt;
  Bytes content;
  auto rest = bytes.subspan(top.headerSize, top.dataSize);
  while (!rest.empty()) {
    ElementHeader id, value;
    if (!NT_SUCCESS(DecodeHeader(rest, id)) || id.type != SDP_TYPE_UINT || id.dataSize != 2) return std::nullopt;
    auto afterId = rest.subspan((size_t)id.totalSize());
    if (!NT_SUCCESS(DecodeHeader(afterId, value))) return std::nullopt;
    USHORT attribute = (USHORT)sdp::ReadBigEndian(rest.data() + id.headerSize, 2);
    size_t pair = (size_t)(id.totalSize() + value.totalSize());
    if (std::any_of(ranges.begin(), ranges.end(),
                    [&](auto& r) { return attribute >= r.minAttribute && attribute <= r.maxAttribute; }))
      content.insert(content.end(), rest.begin(), rest.begin() + pair);
    rest = rest.subspan(pair);
  }
  Bytes list;
  AppendSequence(list, content);
  return list;
}

}  // namespace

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
        Bytes stream(buffer, buffer + in);
        PSDP_TREE_ROOT_NODE tree = nullptr;
        // A record is accepted only when it is a well-formed record, not merely a valid stream.
        if (stream.empty() || !NT_SUCCESS(sdp::SdpValidateStream(stream.data(), (ULONG)stream.size(), nullptr)) ||
            !NT_SUCCESS(sdp::SdpConvertStreamToTree(stream.data(), (ULONG)stream.size(), &tree, kStackTag))) {
          outcome = {STATUS_INVALID_PARAMETER};
          break;
        }
        sdp::SdpFreeTree(tree);
        // Handles count up from the first one an SDP server gives to a service's record; they
        // fit in 32 bits, so a driver that keeps only the low half can still name them.
        HANDLE_SDP handle = nextRecord++;
        records[handle] = std::move(stream);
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
        if (!air->sdpRecords(request.bthAddress)) {
          outcome = {STATUS_DEVICE_NOT_CONNECTED, 0, BTH_ERROR_PAGE_TIMEOUT};
          break;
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
        if (in < sizeof(BTH_SDP_SERVICE_ATTRIBUTE_SEARCH_REQUEST)) {
          outcome = {STATUS_INVALID_PARAMETER};
          break;
        }
        if (outRoom < offsetof(BTH_SDP_STREAM_RESPONSE, response)) {
          outcome = {STATUS_BUFFER_TOO_SMALL};
          break;
        }
        BTH_SDP_SERVICE_ATTRIBUTE_SEARCH_REQUEST request;
        std::memcpy(&request, buffer, sizeof request);
        std::vector<SdpAttributeRange> ranges((in - fixed) / sizeof(SdpAttributeRange));
        std::memcpy(ranges.data(), buffer + fixed, ranges.size() * sizeof(SdpAttributeRange));
        std::vector<GUID> pattern;
        bool bad = false;
        for (const SdpQueryUuid& q : request.uuids) {
          if (q.uuidType == 0) break;
          if (q.uuidType == SDP_ST_UUID16) pattern.push_back(FromShortUuid(q.u.uuid16));
          else if (q.uuidType == SDP_ST_UUID32) pattern.push_back(FromShortUuid(q.u.uuid32));
          else if (q.uuidType == SDP_ST_UUID128) pattern.push_back(q.u.uuid128);
          else bad = true;
        }
        for (auto& r : ranges) bad |= r.minAttribute > r.maxAttribute;
        auto connection = sdpConnections.find(request.hConnection);
        if (bad || pattern.empty()) {
          outcome = {STATUS_INVALID_PARAMETER};
          break;
        }
        if (connection == sdpConnections.end()) {
          outcome = {STATUS_INVALID_HANDLE};
          break;
        }
        auto remote = air->sdpRecords(connection->second);
        if (!remote) {
          outcome = {STATUS_DEVICE_NOT_CONNECTED};
          break;
        }
        Bytes lists;
        for (const Bytes& record : *remote)
          if (auto list = AttributeList(record, pattern, ranges)) lists.insert(lists.end(), list->begin(), list->end());
        Bytes response;
        AppendSequence(response, lists);
        // The whole size always comes back; as much of the stream as fits follows it, so that a
        // caller can ask with a small buffer first and then with one of the right size.
        ULONG room = outRoom - (ULONG)offsetof(BTH_SDP_STREAM_RESPONSE, response);
        BTH_SDP_STREAM_RESPONSE header{};
        header.requiredSize = (ULONG)response.size();
        header.responseSize = std::min(room, header.requiredSize);
        std::memcpy(buffer, &header, offsetof(BTH_SDP_STREAM_RESPONSE, response));
        std::memcpy(buffer + offsetof(BTH_SDP_STREAM_RESPONSE, response), response.data(), header.responseSize);
        outcome.information = offsetof(BTH_SDP_STREAM_RESPONSE, response) + header.responseSize;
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
