// SDP records as byte streams at the stack's server: the ServiceRecordHandle it adds to a
// submitted record. Pure byte work: nothing here allocates pool.
#pragma once

#include <optional>
#include <span>
#include <vector>

#include "air/air.h"
#include "bth/sdp.h"

namespace bth::sdp {

using Bytes = std::vector<UCHAR>;

air::Uuid AirUuid(const GUID& guid);

// The record with a ServiceRecordHandle attribute in front of its other attributes; nothing when
// the record is not one (it was validated before) or carries a handle of its own.
std::optional<Bytes> WithRecordHandle(std::span<const UCHAR> record, ULONG handle);

}  // namespace bth::sdp
