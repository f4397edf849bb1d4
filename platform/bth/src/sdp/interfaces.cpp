// The interface instances the stack hands out on query-interface.
#include "sdp_library.h"

namespace {

// Fills both reference slots, so a holder can call either one without testing for NULL.
VOID NoInterfaceReference(PVOID) {}

// size is that of the whole interface structure, not of the INTERFACE header embedded at its
// start.
void FillHeader(INTERFACE& header, USHORT size, USHORT version) {
  header.Size = size;
  header.Version = version;
  header.Context = NULL;
  header.InterfaceReference = NoInterfaceReference;
  header.InterfaceDereference = NoInterfaceReference;
}

}  // namespace

// Overwrites the whole structure, so a Context or reference routine of the caller's own has to be
// set after this call.
void SdpFillNodeInterface(BTHDDI_SDP_NODE_INTERFACE* Interface) {
  using namespace bth::sdp;
  *Interface = {};
  // Must follow the clearing above, which would otherwise wipe the header.
  FillHeader(Interface->Interface, sizeof(*Interface), BTHDDI_SDP_NODE_INTERFACE_VERSION_FOR_QI);
  Interface->SdpCreateNodeTree = SdpCreateNodeTree;
  Interface->SdpFreeTree = SdpFreeTree;
  // The creators return an unlinked node, or NULL when allocation fails. The 128-bit ones take a
  // pointer and also return NULL for a NULL argument.
  Interface->SdpCreateNodeNil = SdpCreateNodeNil;
  Interface->SdpCreateNodeBoolean = SdpCreateNodeBoolean;
  Interface->SdpCreateNodeUint8 = SdpCreateNodeUint8;
  Interface->SdpCreateNodeUint16 = SdpCreateNodeUint16;
  Interface->SdpCreateNodeUint32 = SdpCreateNodeUint32;
  Interface->SdpCreateNodeUint64 = SdpCreateNodeUint64;
  Interface->SdpCreateNodeUint128 = SdpCreateNodeUint128;
  Interface->SdpCreateNodeInt8 = SdpCreateNodeInt8;
  Interface->SdpCreateNodeInt16 = SdpCreateNodeInt16;
  Interface->SdpCreateNodeInt32 = SdpCreateNodeInt32;
  Interface->SdpCreateNodeInt64 = SdpCreateNodeInt64;
  Interface->SdpCreateNodeInt128 = SdpCreateNodeInt128;
  Interface->SdpCreateNodeUuid16 = SdpCreateNodeUuid16;
  Interface->SdpCreateNodeUuid32 = SdpCreateNodeUuid32;
  Interface->SdpCreateNodeUuid128 = SdpCreateNodeUuid128;
  Interface->SdpCreateNodeString = SdpCreateNodeString;
  Interface->SdpCreateNodeUrl = SdpCreateNodeUrl;
  Interface->SdpCreateNodeAlternative = SdpCreateNodeAlternative;
  Interface->SdpCreateNodeSequence = SdpCreateNodeSequence;
  // Keeps attribute IDs ascending and refuses duplicates, whereas SdpAppendNodeToContainerNode
  // links at the tail without looking at IDs. Both link the node itself, so SdpFreeTree on the
  // tree frees it too.
  Interface->SdpAddAttributeToTree = SdpAddAttributeToTree;
  Interface->SdpAppendNodeToContainerNode = SdpAppendNodeToContainerNode;
}

void SdpFillParseInterface(BTHDDI_SDP_PARSE_INTERFACE* Interface) {
  using namespace bth::sdp;
  *Interface = {};
  FillHeader(Interface->Interface, sizeof(*Interface), BTHDDI_SDP_PARSE_INTERFACE_VERSION_FOR_QI);
  Interface->SdpValidateStream = SdpValidateStream;
  Interface->SdpConvertStreamToTree = SdpConvertStreamToTree;
  Interface->SdpConvertTreeToStream = SdpConvertTreeToStream;
  // Also in the node interface; repeated here so that a client holding only this table can free
  // what SdpConvertStreamToTree returns.
  Interface->SdpFreeTree = SdpFreeTree;
  Interface->SdpByteSwapUuid128 = SdpByteSwapUuid128;
  Interface->SdpByteSwapUint128 = SdpByteSwapUint128;
  Interface->SdpByteSwapUint64 = SdpByteSwapUint64;
  Interface->SdpRetrieveUuid128 = SdpRetrieveUuid128;
  Interface->SdpRetrieveUint128 = SdpRetrieveUint128;
  Interface->SdpRetrieveUint64 = SdpRetrieveUint64;
  // The node it yields is still linked in the tree and must not be freed separately.
  Interface->SdpFindAttributeInTree = SdpFindAttributeInTree;
  // Walks the encoded bytes directly and allocates nothing; passing NULL as CurrentElement starts
  // at the first element.
  Interface->SdpGetNextElement = SdpGetNextElement;
}
