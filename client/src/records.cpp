// Records to and from bytes, names, address text and the catalogue of control codes.
#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>

#include "ferrow/client.h"

namespace ferrow {

namespace {

// The protocol's MTU bounds and default.
constexpr USHORT kMinMtu = 48;
// The default L2CAP MTU of the Bluetooth specification.
constexpr USHORT kDefaultMtu = 672;
// The largest value a USHORT can hold.
constexpr USHORT kMaxMtu = 0xFFFF;

template <FixedRecord Head>
void HeadAndData(const Head& head, std::span<const uint8_t> data, Bytes& into) {
  into.resize(sizeof(Head) + data.size());
  std::memcpy(into.data(), &head, sizeof(Head));
  if (!data.empty()) std::memcpy(into.data() + sizeof(Head), data.data(), data.size());
}

template <FixedRecord Head>
Bytes HeadAndData(const Head& head, std::span<const uint8_t> data) {
  Bytes bytes;
  HeadAndData(head, data, bytes);
  return bytes;
}

// A write record is its head, whose bufLength counts the data, and the data.
template <class Head, class Key>
void EncodeWrite(const Key& key, std::span<const uint8_t> data, Bytes& into) {
  Head head{};
  head.Key = key;
  head.bufLength = (ULONG)data.size();
  HeadAndData(head, data, into);
}

// A write record is a head whose bufLength counts the bytes behind it. The sum is taken in 64
// bits so that a huge bufLength cannot wrap.
template <class Write, FixedRecord Head>
std::optional<Write> DecodeWrite(std::span<const uint8_t> bytes) {
  auto head = decode<Head>(bytes);
  if (!head) return std::nullopt;
  // Only a shortfall is refused. Bytes beyond bufLength are tolerated and left out of the result.
  if (uint64_t{sizeof(Head)} + head->bufLength > bytes.size()) return std::nullopt;
  auto data = bytes.subspan(sizeof(Head), head->bufLength);
  return Write{head->Key, Bytes(data.begin(), data.end())};
}

// Builds the item for a type that is one fixed record. The decode result is dereferenced
// unchecked, so content must hold at least sizeof(R) bytes; DecodeUpstream makes sure of it
// through UpstreamRecordLength before calling.
template <FixedRecord R>
UpstreamItem Item(USHORT type, std::span<const uint8_t> content) {
  return UpstreamItem{type, *decode<R>(content)};
}

}  // namespace

// Compares field by field rather than as raw memory, so padding bytes cannot make two equal keys
// differ.
bool SameChannel(const L2CAP_CHANNEL_KEY& a, const L2CAP_CHANNEL_KEY& b) {
  return a.Role == b.Role && a.ChannelHandle == b.ChannelHandle && a.RemoteAddress == b.RemoteAddress;
}

// Stricter than SameChannel: two SCO keys that differ only in HciConnectionHandle are different
// links.
bool SameLink(const SCO_LINK_KEY& a, const SCO_LINK_KEY& b) {
  return a.Role == b.Role && a.ChannelHandle == b.ChannelHandle && a.RemoteAddress == b.RemoteAddress &&
         a.HciConnectionHandle == b.HciConnectionHandle;
}

// Takes the name up to its first NUL or up to NameLength, whichever comes first. With NameLength
// 10 and the bytes "Phone" followed by a NUL, the result is "Phone". A name without a terminator
// is still bounded.
std::string DeviceName(const REM_DEVICE_INFO& info) {
  // NameLength comes with the record, so it is capped before it limits the scan of Name.
  size_t length = std::min<size_t>(info.NameLength, REM_DEVICE_NAME_MAX_LENGTH);
  const auto* begin = reinterpret_cast<const char*>(info.Name);
  return std::string(begin, std::find(begin, begin + length, '\0'));
}

// Starts from a zeroed request, so each field not set here goes out as zero. The same MTU range is
// offered in both directions.
L2CAP_OPEN_REQUEST L2capOpenRequest(BTH_ADDR address, ULONG psm, ULONG readBufferSize) {
  L2CAP_OPEN_REQUEST request{};
  request.RemoteAddress = address;
  request.Psm = psm;
  request.ConfigOut.Mtu = {kMinMtu, kDefaultMtu, kMaxMtu, 0};
  request.ConfigIn.Mtu = {kMinMtu, kDefaultMtu, kMaxMtu, 0};
  request.ReadBufferSize = readBufferSize;
  return request;
}

// Answers an incoming connection. The address, PSM and channel handle are copied from the
// indication, so the response names the very channel that was indicated. The MTU ranges are filled
// in whatever the selector says.
L2CAP_CONNECT_RESPONSE L2capConnectResponse(const L2CAP_SERVER_INDICATION& indication, USHORT selector,
                                            ULONG readBufferSize) {
  L2CAP_CONNECT_RESPONSE response{};
  response.RemoteAddress = indication.RemoteAddress;
  response.Psm = indication.Psm;
  response.ChannelHandle = indication.ChannelHandle;
  response.ConfigOut.Mtu = {kMinMtu, kDefaultMtu, kMaxMtu, 0};
  response.ConfigIn.Mtu = {kMinMtu, kDefaultMtu, kMaxMtu, 0};
  response.ReadBufferSize = readBufferSize;
  response.ResponseSelector = selector;
  return response;
}

// The SCO counterpart of L2capConnectResponse: it echoes the address and channel handle of the
// indication, and has no PSM or MTU to set.
SCO_CONNECT_RESPONSE ScoConnectResponse(const SCO_CONNECT_INDICATION& indication, UCHAR responseCode,
                                        ULONG readBufferSize) {
  SCO_CONNECT_RESPONSE response{};
  response.RemoteAddress = indication.RemoteAddress;
  response.ChannelHandle = indication.ChannelHandle;
  response.ReadBufferSize = readBufferSize;
  response.ResponseCode = responseCode;
  return response;
}

// Echo data longer than L2CAP_PING_DATA_SIZE is cut without notice. EchoDataLength holds the
// number of bytes really copied, and the rest of EchoData stays zero.
L2CAP_PING_RECORD PingRecord(BTH_ADDR address, std::span<const uint8_t> echo) {
  L2CAP_PING_RECORD record{};
  record.RemoteAddress = address;
  record.EchoDataLength = (ULONG)std::min<size_t>(echo.size(), L2CAP_PING_DATA_SIZE);
  std::copy_n(echo.begin(), record.EchoDataLength, record.EchoData);
  return record;
}

// ---------------------------------------------------------------------------------------------

void EncodeL2capWrite(const L2CAP_CHANNEL_KEY& key, std::span<const uint8_t> data, Bytes& into) {
  EncodeWrite<L2CAP_WRITEREAD_HEADER>(key, data, into);
}

void EncodeScoWrite(const SCO_LINK_KEY& key, std::span<const uint8_t> data, Bytes& into) {
  EncodeWrite<SCO_WRITE_HEADER>(key, data, into);
}

Bytes EncodeL2capWrite(const L2CAP_CHANNEL_KEY& key, std::span<const uint8_t> data) {
  Bytes bytes;
  EncodeL2capWrite(key, data, bytes);
  return bytes;
}

Bytes EncodeScoWrite(const SCO_LINK_KEY& key, std::span<const uint8_t> data) {
  Bytes bytes;
  EncodeScoWrite(key, data, bytes);
  return bytes;
}

// Reverses EncodeL2capWrite. The result owns a copy of the data and does not depend on the input
// buffer afterwards.
std::optional<L2capWrite> DecodeL2capWrite(std::span<const uint8_t> bytes) {
  return DecodeWrite<L2capWrite, L2CAP_WRITEREAD_HEADER>(bytes);
}

std::optional<ScoWrite> DecodeScoWrite(std::span<const uint8_t> bytes) {
  return DecodeWrite<ScoWrite, SCO_WRITE_HEADER>(bytes);
}

// ---------------------------------------------------------------------------------------------

size_t UpstreamRecordLength(USHORT type) {
  // Gives the size of the fixed part of an item's content, without the upstream header.
  // DecodeUpstream relies on it before it decodes, so each size here must be that of the record
  // type its own switch decodes for the same type.
  switch (type) {
    // The key alone: the payload behind it has no fixed length.
    case UPSTREAM_L2CAP_DATA: return sizeof(L2CAP_CHANNEL_KEY);
    // Pairing and unpairing notices reuse the record of the connect indication, so these three
    // share one size.
    case UPSTREAM_L2CAP_CONNECT_INDICATION:
    case UPSTREAM_PAIR_DEVICE:
    case UPSTREAM_UNPAIR_DEVICE: return sizeof(L2CAP_SERVER_INDICATION);
    case UPSTREAM_L2CAP_CONNECTION_STATE: return sizeof(L2CAP_CONNECTION_STATE_RECORD);
    case UPSTREAM_L2CAP_CONFIG_REQUEST: return sizeof(L2CAP_CONFIG_REQUEST_RECORD);
    case UPSTREAM_L2CAP_CONFIG_RESPONSE: return sizeof(L2CAP_CONFIG_RESPONSE_RECORD);
    case UPSTREAM_SCO_DATA: return sizeof(SCO_LINK_KEY);
    case UPSTREAM_SCO_CONNECT_INDICATION: return sizeof(SCO_CONNECT_INDICATION);
    case UPSTREAM_SCO_CONNECTION_STATE: return sizeof(SCO_CONNECTION_STATE_RECORD);
    // Zero stands for an unknown type; no known type has an empty record.
    default: return 0;
  }
}

namespace {

// A well-formed item's parts: its type, its record and the data behind the record.
struct UpstreamParts {
  USHORT type;
  std::span<const uint8_t> record;
  std::span<const uint8_t> data;
};

std::optional<UpstreamParts> SplitUpstream(std::span<const uint8_t> bytes) {
  auto header = decode<UPSTREAM_HEADER>(bytes);
  if (!header || bytes.size() - sizeof(UPSTREAM_HEADER) < header->Length) return std::nullopt;
  const USHORT type = header->Type;
  const size_t recordLength = UpstreamRecordLength(type);
  auto content = bytes.subspan(sizeof(UPSTREAM_HEADER), header->Length);
  if (recordLength == 0 || content.size() < recordLength) return std::nullopt;
  auto data = content.subspan(recordLength);
  const bool carriesData = type == UPSTREAM_L2CAP_DATA || type == UPSTREAM_SCO_DATA;
  if (!carriesData && !data.empty()) return std::nullopt;
  return UpstreamParts{type, content.first(recordLength), data};
}

// `takeData` gives the data part as bytes of their own; it is called after the record is read.
template <class TakeData>
std::optional<UpstreamItem> ItemOf(const UpstreamParts& parts, TakeData takeData) {
  const USHORT type = parts.type;
  switch (type) {
    case UPSTREAM_L2CAP_DATA: {
      auto key = *decode<L2CAP_CHANNEL_KEY>(parts.record);
      return UpstreamItem{type, L2capData{key, takeData()}};
    }
    case UPSTREAM_SCO_DATA: {
      auto key = *decode<SCO_LINK_KEY>(parts.record);
      return UpstreamItem{type, ScoData{key, takeData()}};
    }
    case UPSTREAM_L2CAP_CONNECT_INDICATION:
    case UPSTREAM_PAIR_DEVICE:
    case UPSTREAM_UNPAIR_DEVICE: return Item<L2CAP_SERVER_INDICATION>(type, parts.record);
    case UPSTREAM_L2CAP_CONNECTION_STATE: return Item<L2CAP_CONNECTION_STATE_RECORD>(type, parts.record);
    case UPSTREAM_L2CAP_CONFIG_REQUEST: return Item<L2CAP_CONFIG_REQUEST_RECORD>(type, parts.record);
    case UPSTREAM_L2CAP_CONFIG_RESPONSE: return Item<L2CAP_CONFIG_RESPONSE_RECORD>(type, parts.record);
    case UPSTREAM_SCO_CONNECT_INDICATION: return Item<SCO_CONNECT_INDICATION>(type, parts.record);
    case UPSTREAM_SCO_CONNECTION_STATE: return Item<SCO_CONNECTION_STATE_RECORD>(type, parts.record);
  }
  return std::nullopt;
}

}  // namespace

std::optional<UpstreamItem> DecodeUpstream(std::span<const uint8_t> bytes) {
  auto parts = SplitUpstream(bytes);
  if (!parts) return std::nullopt;
  return ItemOf(*parts, [&] { return Bytes(parts->data.begin(), parts->data.end()); });
}

std::optional<UpstreamItem> DecodeUpstream(Bytes&& bytes) {
  auto parts = SplitUpstream(bytes);
  if (!parts) return std::nullopt;
  return ItemOf(*parts, [&] {
    // The data moves to the front of the buffer it arrived in, which the item then keeps.
    const size_t offset = size_t(parts->data.data() - bytes.data()), length = parts->data.size();
    if (length != 0) std::memmove(bytes.data(), bytes.data() + offset, length);
    bytes.resize(length);
    return std::move(bytes);
  });
}

namespace {

template <class Key>
std::optional<DataView<Key>> ViewData(std::span<const uint8_t> bytes, USHORT type) {
  auto parts = SplitUpstream(bytes);
  if (!parts || parts->type != type) return std::nullopt;
  return DataView<Key>{*decode<Key>(parts->record), parts->data};
}

}  // namespace

std::optional<DataView<L2CAP_CHANNEL_KEY>> ViewL2capData(std::span<const uint8_t> bytes) {
  return ViewData<L2CAP_CHANNEL_KEY>(bytes, UPSTREAM_L2CAP_DATA);
}

std::optional<DataView<SCO_LINK_KEY>> ViewScoData(std::span<const uint8_t> bytes) {
  return ViewData<SCO_LINK_KEY>(bytes, UPSTREAM_SCO_DATA);
}

// Reverses DecodeUpstream. An empty result means the item could not be encoded, so callers must
// check for it. The type is written as given and is not compared with the kind of body.
Bytes EncodeUpstream(const UpstreamItem& item) {
  // An undecoded item goes out as the bytes it holds, with no header put before them.
  if (const auto* undecoded = item.get<UndecodedItem>()) return undecoded->bytes;
  Bytes content = std::visit(
      [](const auto& body) -> Bytes {
        using T = std::decay_t<decltype(body)>;
        // Data items are a key followed by payload; the other records are encoded whole. The
        // UndecodedItem branch is not taken at run time, since that case has returned already, but
        // std::visit compiles the lambda for each alternative.
        if constexpr (std::is_same_v<T, L2capData> || std::is_same_v<T, ScoData>) return HeadAndData(body.key, body.data);
        else if constexpr (std::is_same_v<T, UndecodedItem>) return body.bytes;
        else return encode(body);
      },
      item.body);
  // The header's length is 16 bits; an item that does not fit cannot be sent.
  if (content.size() > 0xFFFF) return {};
  // The cast loses nothing after the check above: 65535 bytes of content still fit, while 65536
  // give an empty result.
  UPSTREAM_HEADER header{item.type, (USHORT)content.size()};
  return HeadAndData(header, content);
}

// ---------------------------------------------------------------------------------------------

namespace {

constexpr ULONG kBuffered = METHOD_BUFFERED;
constexpr ULONG kOutDirect = METHOD_OUT_DIRECT;
// Marks the rows whose last column has no single fixed number.
constexpr std::nullopt_t kVaries = std::nullopt;

// In the driver's catalogue order.
const CodeInfo kCatalogue[] = {
    {IOCTL_GET_LOCAL_ADDRESS, "IOCTL_GET_LOCAL_ADDRESS", kBuffered, 0, 8, false, false, 8},
    {IOCTL_L2CAP_REGISTER_PSM, "IOCTL_L2CAP_REGISTER_PSM", kBuffered, 8, 0, false, false, 8},
    {IOCTL_SDP_PUBLISH_RECORD, "IOCTL_SDP_PUBLISH_RECORD", kBuffered, 8, 8, false, false, 8},
    {IOCTL_SDP_REMOVE_RECORD, "IOCTL_SDP_REMOVE_RECORD", kBuffered, 4, 4, false, false, 4},
    {IOCTL_SDP_RETRIEVE_SERVER_PSM, "IOCTL_SDP_RETRIEVE_SERVER_PSM", kBuffered, 16, 16, false, false, 16},
    {IOCTL_L2CAP_OPEN_REMOTE_CONNECTION, "IOCTL_L2CAP_OPEN_REMOTE_CONNECTION", kBuffered, 80, 0, false, false, 80},
    {IOCTL_L2CAP_DISCONNECT_CHANNEL, "IOCTL_L2CAP_DISCONNECT_CHANNEL", kBuffered, 24, 0, false, false, 24},
    {IOCTL_GET_REMOTE_DEVICE_STATE, "IOCTL_GET_REMOTE_DEVICE_STATE", kBuffered, 0, 16, false, false, 16},
    {IOCTL_L2CAP_SEND_CONNECT_RESPONSE, "IOCTL_L2CAP_SEND_CONNECT_RESPONSE", kBuffered, 96, 0, false, false, 0},
    {IOCTL_WAIT_DRIVER_EXIT, "IOCTL_WAIT_DRIVER_EXIT", kBuffered, 0, 0, true, true, kVaries},
    {IOCTL_L2CAP_PING, "IOCTL_L2CAP_PING", kBuffered, 96, 0, false, false, 96},
    {IOCTL_L2CAP_DISCONNECT_ALL, "IOCTL_L2CAP_DISCONNECT_ALL", kBuffered, 0, 0, false, false, 0},
    {IOCTL_RELEASE_ALL, "IOCTL_RELEASE_ALL", kBuffered, 0, 0, false, false, 0},
    {IOCTL_L2CAP_UNREGISTER_ALL_PSMS, "IOCTL_L2CAP_UNREGISTER_ALL_PSMS", kBuffered, 0, 0, false, false, 0},
    {IOCTL_GET_REMOTE_INFO, "IOCTL_GET_REMOTE_INFO", kBuffered, 0, 272, true, true, 272},
    {IOCTL_GET_DELETED_DEVICE, "IOCTL_GET_DELETED_DEVICE", kBuffered, 0, 272, true, true, 272},
    {IOCTL_OBTAIN_DELETED_SERVICE, "IOCTL_OBTAIN_DELETED_SERVICE", kBuffered, 0, 16, true, true, 16},
    {IOCTL_L2CAP_WRITE_READ_CHANNEL, "IOCTL_L2CAP_WRITE_READ_CHANNEL", kOutDirect, L2CAP_WRITEREAD_HEAD_LEN, 0, false,
     true, kVaries},
    {IOCTL_CONTINUED_READ, "IOCTL_CONTINUED_READ", kOutDirect, 8, 0, true, true, kVaries},
    {IOCTL_SCO_REGISTER_SERVER, "IOCTL_SCO_REGISTER_SERVER", kBuffered, 16, 0, false, false, 16},
    {IOCTL_SCO_UNREGISTER_SERVER, "IOCTL_SCO_UNREGISTER_SERVER", kBuffered, 16, 0, false, false, 16},
    {IOCTL_SCO_OPEN_REMOTE_CONNECTION, "IOCTL_SCO_OPEN_REMOTE_CONNECTION", kBuffered, 32, 0, false, false, 32},
    {IOCTL_SCO_DISCONNECT_CHANNEL, "IOCTL_SCO_DISCONNECT_CHANNEL", kBuffered, 24, 0, false, false, 24},
    {IOCTL_SCO_SEND_CONNECT_RESPONSE, "IOCTL_SCO_SEND_CONNECT_RESPONSE", kBuffered, 48, 0, false, false, 0},
    {IOCTL_SCO_DISCONNECT_ALL, "IOCTL_SCO_DISCONNECT_ALL", kBuffered, 0, 0, false, false, 0},
    {IOCTL_SCO_UNREGISTER_ALL_SERVERS, "IOCTL_SCO_UNREGISTER_ALL_SERVERS", kBuffered, 0, 0, false, false, 0},
    {IOCTL_SCO_WRITE_CHANNEL, "IOCTL_SCO_WRITE_CHANNEL", kOutDirect, SCO_WRITE_HEADER_LEN, 0, false, true, kVaries},
};

}  // namespace

// A view of the static table, valid for the life of the program.
std::span<const CodeInfo> Catalogue() { return kCatalogue; }

// A linear search for the exact code. The pointer leads into the static table, so it must not be
// freed, and it is null for an unknown code.
const CodeInfo* FindCode(ULONG code) {
  for (const CodeInfo& info : kCatalogue)
    if (info.code == code) return &info;
  return nullptr;
}

// Unlike FindCode this never gives null, so the result can go straight into a message.
const char* CodeName(ULONG code) {
  const CodeInfo* info = FindCode(code);
  return info ? info->name : "unknown code";
}

// Values outside the known states get a fixed text, so a number taken from a record can be passed
// unchecked.
const char* StateName(ULONG state) {
  switch (state) {
    case ConnectionStateInitialized: return "ConnectionStateInitialized";
    case ConnectionStateConnecting: return "ConnectionStateConnecting";
    case ConnectionStateConnected: return "ConnectionStateConnected";
    case ConnectionStateConnectFailed: return "ConnectionStateConnectFailed";
    case ConnectionStateDisconnecting: return "ConnectionStateDisconnecting";
    case ConnectionStateDisconnected: return "ConnectionStateDisconnected";
    default: return "unknown state";
  }
}

const char* UpstreamTypeName(USHORT type) {
  switch (type) {
    case UPSTREAM_L2CAP_DATA: return "UPSTREAM_L2CAP_DATA";
    case UPSTREAM_L2CAP_CONNECT_INDICATION: return "UPSTREAM_L2CAP_CONNECT_INDICATION";
    case UPSTREAM_L2CAP_CONNECTION_STATE: return "UPSTREAM_L2CAP_CONNECTION_STATE";
    case UPSTREAM_L2CAP_CONFIG_REQUEST: return "UPSTREAM_L2CAP_CONFIG_REQUEST";
    case UPSTREAM_L2CAP_CONFIG_RESPONSE: return "UPSTREAM_L2CAP_CONFIG_RESPONSE";
    case UPSTREAM_PAIR_DEVICE: return "UPSTREAM_PAIR_DEVICE";
    case UPSTREAM_UNPAIR_DEVICE: return "UPSTREAM_UNPAIR_DEVICE";
    case UPSTREAM_SCO_DATA: return "UPSTREAM_SCO_DATA";
    case UPSTREAM_SCO_CONNECT_INDICATION: return "UPSTREAM_SCO_CONNECT_INDICATION";
    case UPSTREAM_SCO_CONNECTION_STATE: return "UPSTREAM_SCO_CONNECTION_STATE";
    default: return "unknown type";
  }
}

const char* RoleName(ULONG role) {
  switch (role) {
    case CONNECTION_ROLE_CLIENT: return "client";
    case CONNECTION_ROLE_SERVER: return "server";
    default: return "unknown role";
  }
}

std::string StatusName(NTSTATUS status) { return NtStatusName(status); }

// Joins the names of the set bits with '|', lowest bit first. A set bit beyond the
// RemoteServiceClasses table is shown by its number, as in "bit31", rather than dropped. A mask of
// 0 gives "-".
std::string ServiceMaskNames(ULONG mask) {
  std::string names;
  for (unsigned bit = 0; bit < 32; ++bit) {
    // The unsigned 1u keeps the shift well defined up to bit 31.
    if (!(mask & (1u << bit))) continue;
    if (!names.empty()) names += '|';
    names += bit < REMOTE_SERVICE_CLASS_COUNT ? RemoteServiceClasses[bit].Name : "bit" + std::to_string(bit);
  }
  return names.empty() ? "-" : names;
}

// ---------------------------------------------------------------------------------------------

std::string FormatAddress(BTH_ADDR address) {
  // Six pairs of digits, five colons and the closing NUL: 12 + 5 + 1 = 18.
  char text[18];
  // Most significant byte first: 0x001122AABBCC becomes "00:11:22:AA:BB:CC". Each byte is masked,
  // so bits above the 48 of an address do not show.
  std::snprintf(text, sizeof(text), "%02X:%02X:%02X:%02X:%02X:%02X", (unsigned)(address >> 40) & 0xFF,
                (unsigned)(address >> 32) & 0xFF, (unsigned)(address >> 24) & 0xFF, (unsigned)(address >> 16) & 0xFF,
                (unsigned)(address >> 8) & 0xFF, (unsigned)address & 0xFF);
  return text;
}

// Reverses FormatAddress and also accepts lower-case digits. The text must be exactly 17
// characters, with no surrounding spaces and no other separator than a colon.
std::optional<BTH_ADDR> ParseAddress(std::string_view text) {
  // This check also bounds the indexing below, where the last group reads positions 15 and 16.
  if (text.size() != 17) return std::nullopt;
  auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    // No hex digit has a negative value, so -1 can mark a bad character.
    return -1;
  };
  BTH_ADDR address = 0;
  for (size_t group = 0; group < 6; ++group) {
    // Groups start at 0, 3, 6, 9, 12 and 15; the character before each one but the first must be
    // the colon.
    const size_t at = group * 3;
    if (group > 0 && text[at - 1] != ':') return std::nullopt;
    int high = digit(text[at]), low = digit(text[at + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    // Moves the earlier bytes up and adds the new one: after "00:11:22" the group "AA" gives 10 *
    // 16 + 10 = 0xAA, and 0x001122 becomes 0x001122AA.
    address = (address << 8) | (BTH_ADDR)(high * 16 + low);
  }
  return address;
}

}  // namespace ferrow
