// Lookup of the PSM on which a remote device offers our service: an SDP connection to it, a
// service-attribute search for records of SDP_SERVICE_CLASS_GUID, and the PSM read from the first
// record's protocol descriptor list.
//
// At PASSIVE_LEVEL, on the lookup's own request: the device's shared request is not held across
// the remote exchange, and lookups on several threads share nothing. Everything in the response
// comes from the remote device and is checked before it is used.
#include "ferrow.h"

// The largest search response taken from a remote device. The size comes from the remote side,
// and a non-paged allocation is not sized on its word alone.
#define SDP_MAX_SEARCH_RESPONSE 0x10000

// The first probe asks for the response header and one byte, which brings back the whole size.
#define SDP_SEARCH_PROBE_LENGTH (FIELD_OFFSET(BTH_SDP_STREAM_RESPONSE, response) + 1)

// Sends one SDP control code on the lookup's request, prepared for reuse when it was sent before.
static NTSTATUS BthCliSdpSendF(PTARQ_DEVICE_CNTXT pDevCtx, WDFREQUEST Request, BOOLEAN bReuse, ULONG IoctlCode,
                               PVOID pInput, ULONG ulInput, PVOID pOutput, ULONG ulOutput, PULONG_PTR pBytesReturned) {
  WDF_REQUEST_REUSE_PARAMS reuseParams;
  WDF_MEMORY_DESCRIPTOR inputDescriptor;
  WDF_MEMORY_DESCRIPTOR outputDescriptor;

  if (bReuse) {
    WDF_REQUEST_REUSE_PARAMS_INIT(&reuseParams, WDF_REQUEST_REUSE_NO_FLAGS, STATUS_NOT_SUPPORTED);
    if (!NT_SUCCESS(WdfRequestReuse(Request, &reuseParams))) {
      TarqPrint("BthCliSdpAttributeSearchF failed, for WdfRequestReuseF failed");
      return STATUS_UNSUCCESSFUL;
    }
  }
  WDF_MEMORY_DESCRIPTOR_INIT_BUFFER(&inputDescriptor, pInput, ulInput);
  if (pOutput != NULL) WDF_MEMORY_DESCRIPTOR_INIT_BUFFER(&outputDescriptor, pOutput, ulOutput);
  return WdfIoTargetSendIoctlSynchronously(pDevCtx->IoTarget, Request, IoctlCode, &inputDescriptor,
                                           pOutput != NULL ? &outputDescriptor : NULL, NULL, pBytesReturned);
}

// Closes the SDP connection. Should the request not be reusable, the disconnect goes on a request
// of its own: a connection left open would stay at the stack and the remote device.
static NTSTATUS BthCliSdpDisconnectF(PTARQ_DEVICE_CNTXT pDevCtx, WDFREQUEST* pRequest, HANDLE_SDP hConnection) {
  BTH_SDP_DISCONNECT disconnect;
  WDF_REQUEST_REUSE_PARAMS reuseParams;
  NTSTATUS status;

  disconnect.hConnection = hConnection;
  WDF_REQUEST_REUSE_PARAMS_INIT(&reuseParams, WDF_REQUEST_REUSE_NO_FLAGS, STATUS_NOT_SUPPORTED);
  status = WdfRequestReuse(*pRequest, &reuseParams);
  if (!NT_SUCCESS(status)) {
    TarqPrint("BthCliSdpAttributeSearchF failed, for WdfRequestReuseF failed before the disconnect");
    WdfObjectDelete(*pRequest);
    *pRequest = NULL;
    if (!NT_SUCCESS(WdfRequestCreate(WDF_NO_OBJECT_ATTRIBUTES, pDevCtx->IoTarget, pRequest))) {
      TarqPrint("BthCliSdpAttributeSearchF failed, for WdfRequestCreateF failed: the SDP connection stays open");
      *pRequest = NULL;
      return STATUS_UNSUCCESSFUL;
    }
  }
  // The disconnect's own status is not used: the connection is gone either way.
  BthCliSdpSendF(pDevCtx, *pRequest, FALSE, IOCTL_BTH_SDP_DISCONNECT, &disconnect, sizeof(disconnect), NULL, 0, NULL);
  return NT_SUCCESS(status) ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
}

// On success *ppResponse is the search response (pool tag "ifg6", the caller frees it) and
// *pulResponseLength the bytes of it that the stack filled.
NTSTATUS BthCliSdpAttributeSearchF(PTARQ_DEVICE_CNTXT pDevCtx, BTH_ADDR RemoteAddress,
                                   PBTH_SDP_STREAM_RESPONSE* ppResponse, PULONG pulResponseLength) {
  WDFREQUEST request;
  BTH_SDP_CONNECT connect;
  BTH_SDP_SERVICE_ATTRIBUTE_SEARCH_REQUEST search;
  UCHAR probe[SDP_SEARCH_PROBE_LENGTH];
  PBTH_SDP_STREAM_RESPONSE pResponse = NULL;
  ULONG ulRequiredSize;
  ULONG ulLength = 0;
  ULONG_PTR bytesReturned = 0;
  NTSTATUS status;

  status = WdfRequestCreate(WDF_NO_OBJECT_ATTRIBUTES, pDevCtx->IoTarget, &request);
  if (!NT_SUCCESS(status)) {
    TarqPrint("BthCliSdpAttributeSearchF failed, for WdfRequestCreateF failed");
    return status;
  }

  RtlZeroMemory(&connect, sizeof(connect));
  connect.bthAddress = RemoteAddress;
  connect.fSdpConnect = 0;
  connect.requestTimeout = SDP_REQUEST_TO_DEFAULT;
  status = BthCliSdpSendF(pDevCtx, request, FALSE, IOCTL_BTH_SDP_CONNECT, &connect, sizeof(connect), &connect,
                          sizeof(connect), NULL);
  if (!NT_SUCCESS(status)) {
    TarqPrint("BthCliSdpAttributeSearchF failed, for IOCTL_BTH_SDP_CONNECT failed");
    WdfObjectDelete(request);
    return status;
  }

  RtlZeroMemory(&search, sizeof(search));
  search.hConnection = connect.hConnection;
  search.searchFlags = 0;
  search.uuids[0].u.uuid128 = SDP_SERVICE_CLASS_GUID;
  search.uuids[0].uuidType = SDP_ST_UUID128;
  search.range[0].minAttribute = 0x0000;
  search.range[0].maxAttribute = 0xFFFF;
  RtlZeroMemory(probe, sizeof(probe));
  status = BthCliSdpSendF(pDevCtx, request, TRUE, IOCTL_BTH_SDP_SERVICE_ATTRIBUTE_SEARCH, &search, sizeof(search),
                          probe, sizeof(probe), NULL);
  if (NT_SUCCESS(status)) {
    RtlCopyMemory(&ulRequiredSize, probe + FIELD_OFFSET(BTH_SDP_STREAM_RESPONSE, requiredSize), sizeof(ULONG));
    if (ulRequiredSize > MAXULONG - SDP_SEARCH_PROBE_LENGTH) {
      TarqPrint("BthCliSdpAttributeSearchF failed, for the required size %u overflows", ulRequiredSize);
      status = STATUS_INTEGER_OVERFLOW;
    } else if (ulRequiredSize > SDP_MAX_SEARCH_RESPONSE) {
      TarqPrint("BthCliSdpAttributeSearchF failed, for the required size %u is beyond any response", ulRequiredSize);
      status = STATUS_DEVICE_DATA_ERROR;
    } else {
      ulLength = ulRequiredSize + SDP_SEARCH_PROBE_LENGTH;
      pResponse = (PBTH_SDP_STREAM_RESPONSE)ExAllocatePoolWithTag(NonPagedPool, ulLength, TAG_SDPRESP);
      if (pResponse == NULL) {
        TarqPrint("BthCliSdpAttributeSearchF failed, for Allocating pResponse failed");
        status = STATUS_INSUFFICIENT_RESOURCES;
      }
    }
  } else {
    TarqPrint("BthCliSdpAttributeSearchF failed, for IOCTL_BTH_SDP_SERVICE_ATTRIBUTE_SEARCH failed");
  }
  if (NT_SUCCESS(status)) {
    status = BthCliSdpSendF(pDevCtx, request, TRUE, IOCTL_BTH_SDP_SERVICE_ATTRIBUTE_SEARCH, &search, sizeof(search),
                            pResponse, ulLength, &bytesReturned);
    if (!NT_SUCCESS(status)) TarqPrint("BthCliSdpAttributeSearchF failed, for IOCTL_BTH_SDP_SERVICE_ATTRIBUTE_SEARCH failed");
  }

  if (!NT_SUCCESS(BthCliSdpDisconnectF(pDevCtx, &request, connect.hConnection)) && NT_SUCCESS(status))
    status = STATUS_UNSUCCESSFUL;
  if (request != NULL) WdfObjectDelete(request);

  if (NT_SUCCESS(status)) {
    *ppResponse = pResponse;
    *pulResponseLength = (ULONG)bytesReturned;
  } else if (pResponse != NULL) {
    ExFreePoolWithTag(pResponse, TAG_SDPRESP);
  }
  return status;
}

// A protocol descriptor list whose first descriptor is { UUID, UINT16 PSM, ... }. Every element
// looked at must be there: an empty list or descriptor has no first element to read.
static NTSTATUS BthCliPsmFromProtocolListF(PSDP_NODE pList, PUSHORT pPsm) {
  PSDP_NODE pDescriptor;
  PSDP_NODE pProtocol;
  PSDP_NODE pParameter;

  if (pList->hdr.Type != SDP_TYPE_SEQUENCE || IsListEmpty(&pList->u.sequence)) return STATUS_DEVICE_DATA_ERROR;
  pDescriptor = CONTAINING_RECORD(pList->u.sequence.Flink, SDP_NODE, hdr.Link);
  if (pDescriptor->hdr.Type != SDP_TYPE_SEQUENCE || IsListEmpty(&pDescriptor->u.sequence))
    return STATUS_DEVICE_DATA_ERROR;
  pProtocol = CONTAINING_RECORD(pDescriptor->u.sequence.Flink, SDP_NODE, hdr.Link);
  if (pProtocol->hdr.Type != SDP_TYPE_UUID || pProtocol->hdr.Link.Flink == &pDescriptor->u.sequence)
    return STATUS_DEVICE_DATA_ERROR;
  pParameter = CONTAINING_RECORD(pProtocol->hdr.Link.Flink, SDP_NODE, hdr.Link);
  if (pParameter->hdr.Type != SDP_TYPE_UINT || pParameter->hdr.SpecificType != SDP_ST_UINT16)
    return STATUS_DEVICE_DATA_ERROR;
  *pPsm = pParameter->u.uint16;
  return STATUS_SUCCESS;
}

// ulResponseLength: the bytes of the response the stack filled. *pPsm is written on success only.
NTSTATUS BthCliParseServerPSMF(PBTHDDI_SDP_PARSE_INTERFACE pParseIf, PBTH_SDP_STREAM_RESPONSE pResponse,
                               ULONG ulResponseLength, PUSHORT pPsm) {
  PUCHAR pElement = NULL;
  ULONG ulElementSize = 0;
  PSDP_TREE_ROOT_NODE pTree = NULL;
  PSDP_NODE pAttribute = NULL;
  NTSTATUS status;

  // The stream is walked only within the bytes that came back (the second search's sizes rule,
  // whatever the first one said).
  if (ulResponseLength < FIELD_OFFSET(BTH_SDP_STREAM_RESPONSE, response) ||
      pResponse->responseSize > ulResponseLength - FIELD_OFFSET(BTH_SDP_STREAM_RESPONSE, response)) {
    TarqPrint("BthCliParseServerPSMF failed, for the response size %u is beyond the response", pResponse->responseSize);
    return STATUS_DEVICE_DATA_ERROR;
  }
  pParseIf->SdpGetNextElement(pResponse->response, pResponse->responseSize, NULL, &pElement, &ulElementSize, NULL,
                              NULL);
  if (ulElementSize == 0) {
    TarqPrint("BthCliParseServerPSMF failed, for no record of the service came back");
    return STATUS_DEVICE_DATA_ERROR;
  }
  status = pParseIf->SdpConvertStreamToTree(pElement, ulElementSize, &pTree, TAG_WHAT);
  if (!NT_SUCCESS(status)) {
    TarqPrint("BthCliParseServerPSMF failed, for SdpConvertStreamToTreeF failed");
    return status;
  }
  status = pParseIf->SdpFindAttributeInTree(pTree, SDP_ATTRIB_PROTOCOL_DESCRIPTOR_LIST, &pAttribute);
  if (!NT_SUCCESS(status)) {
    TarqPrint("BthCliParseServerPSMF failed, for SdpFindAttributeInTreeF failed");
  } else {
    status = BthCliPsmFromProtocolListF(pAttribute, pPsm);
    if (!NT_SUCCESS(status)) TarqPrint("BthCliParseServerPSMF failed, for the protocol descriptor list has no PSM");
  }
  pParseIf->SdpFreeTree(pTree);
  return status;
}

NTSTATUS BthCliRetrieveServerPSMF(PTARQ_DEVICE_CNTXT pDevCtx, PSERVER_PSM_RECORD pRecord) {
  BTHDDI_SDP_PARSE_INTERFACE sdpParseInterface;
  PBTH_SDP_STREAM_RESPONSE pResponse = NULL;
  ULONG ulResponseLength = 0;
  NTSTATUS status;

  status = BthCliSdpAttributeSearchF(pDevCtx, pRecord->RemoteAddress, &pResponse, &ulResponseLength);
  if (!NT_SUCCESS(status)) {
    TarqPrint("BthCliRetrieveServerPSMF failed, for BthCliSdpAttributeSearchF failed");
    return status;
  }
  status = BthQuerySdpParseInterfaceF(pDevCtx, &sdpParseInterface);
  if (!NT_SUCCESS(status)) {
    TarqPrint("BthCliRetrieveServerPSMF failed, for WdfFdoQueryForInterfaceF GUID_BTHDDI_SDP_PARSE_INTERFACE failed");
  } else {
    status = BthCliParseServerPSMF(&sdpParseInterface, pResponse, ulResponseLength, &pRecord->Psm);
    BthReleaseInterfaceF(&sdpParseInterface.Interface);
  }
  ExFreePoolWithTag(pResponse, TAG_SDPRESP);
  return status;
}
