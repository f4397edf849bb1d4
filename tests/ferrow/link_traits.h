// What a test application needs to know of a link type to drive it and read its records.
#pragma once

#include "ferrow_fixture.h"

namespace ferrowtest {

// LinkCollector takes this as its Link parameter and files records by the Role, ChannelHandle and
// RemoteAddress of Key, so data and configuration bodies must begin with a Key.
struct L2capTraffic {
  using Key = L2CAP_CHANNEL_KEY;
  using State = L2CAP_CONNECTION_STATE_RECORD;
  using WriteHeader = L2CAP_WRITEREAD_HEADER;
  using Indication = L2CAP_SERVER_INDICATION;
  static constexpr USHORT kStateItem = UPSTREAM_L2CAP_CONNECTION_STATE, kDataItem = UPSTREAM_L2CAP_DATA,
                          kIndicationItem = UPSTREAM_L2CAP_CONNECT_INDICATION;
  static constexpr ULONG kWrite = IOCTL_L2CAP_WRITE_READ_CHANNEL;
  // The output length follows the input: 40 bytes in give 40 out.
  static size_t WriteOutput(size_t inputLength) { return inputLength; }
  static bool IsConfiguration(USHORT type) {
    // Both types raise one counter in LinkCollector, so a request and its response count as 2.
    return type == UPSTREAM_L2CAP_CONFIG_REQUEST || type == UPSTREAM_L2CAP_CONFIG_RESPONSE;
  }
};

struct ScoTraffic {
  using Key = SCO_LINK_KEY;
  using State = SCO_CONNECTION_STATE_RECORD;
  using WriteHeader = SCO_WRITE_HEADER;
  using Indication = SCO_CONNECT_INDICATION;
  static constexpr USHORT kStateItem = UPSTREAM_SCO_CONNECTION_STATE, kDataItem = UPSTREAM_SCO_DATA,
                          kIndicationItem = UPSTREAM_SCO_CONNECT_INDICATION;
  static constexpr ULONG kWrite = IOCTL_SCO_WRITE_CHANNEL;
  static size_t WriteOutput(size_t) { return 0; }
  // With no configuration types, an item outside the three kinds above becomes the collector's
  // marker, or stray once a marker is set.
  static bool IsConfiguration(USHORT) { return false; }
};

}  // namespace ferrowtest
