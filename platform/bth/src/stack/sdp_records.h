// SDP records as byte streams at the stack: the records of a remote device's database, encoded
// from the air's descriptions; attribute lists cut from records for a search; the
// ServiceRecordHandle the local server adds; and reading a record back for a device that
// searched the local database. Pure byte work: nothing here allocates pool.
#pragma once

#include <optional>
#include <span>
#include <vector>

#include "air/air.h"
#include "bth/sdp.h"

namespace bth::sdp {

using Bytes = std::vector<UCHAR>;

GUID GuidOf(const air::Uuid& uuid);
air::Uuid AirUuid(const GUID& guid);
// The Bluetooth base UUID with a 16- or 32-bit value in its first field.
GUID ShortUuid(ULONG value);

// The record for a described service, with its handle: ServiceRecordHandle, ServiceClassIDList,
// ProtocolDescriptorList {{L2CAP, PSM}}, LanguageBaseAttributeIDList and ServiceName, each only
// when the description has what it needs.
Bytes EncodeRecord(const air::SdpService& service, ULONG handle);

// The record with a ServiceRecordHandle attribute in front of its other attributes; nothing when
// the record is not one (it was validated before) or carries a handle of its own.
std::optional<Bytes> WithRecordHandle(std::span<const UCHAR> record, ULONG handle);

// The attribute list of a record whose UUIDs include every UUID of the pattern: the pairs whose
// ID lies in one of the ranges. Nothing when the record does not match or is not a record.
std::optional<Bytes> AttributeList(std::span<const UCHAR> record, const std::vector<GUID>& pattern,
                                   const std::vector<SdpAttributeRange>& ranges);

// A sequence element holding content.
void AppendSequence(Bytes& out, std::span<const UCHAR> content);

// What an attribute list announces, and every attribute written out.
air::SdpFoundRecord ReadRecord(std::span<const UCHAR> attributeList, ULONG handle);

}  // namespace bth::sdp
