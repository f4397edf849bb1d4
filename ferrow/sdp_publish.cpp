// Publication of the application's SDP record: built node by node with the stack's SDP node
// interface, turned into a validated stream with its parse interface, submitted to the local SDP
// database, and withdrawn again by its handle.
//
// The interfaces are queried for each use and released before the routine returns, so no
// reference outlives the call. SdpRecordHandle is read and written with interlocked operations:
// publications and removals run on several dispatch threads at once.
#include "ferrow.h"

// The name the record announces, as ServiceName and as ServiceDescription.
static const UNICODE_STRING SdpServiceName = RTL_CONSTANT_STRING(u"Orvasel");

NTSTATUS BthQuerySdpParseInterfaceF(PTARQ_DEVICE_CNTXT pDevCtx, PBTHDDI_SDP_PARSE_INTERFACE pInterface) {
  return WdfFdoQueryForInterface(pDevCtx->Device, &GUID_BTHDDI_SDP_PARSE_INTERFACE, (PINTERFACE)pInterface,
                                 sizeof(BTHDDI_SDP_PARSE_INTERFACE), BTHDDI_SDP_PARSE_INTERFACE_VERSION_FOR_QI, NULL);
}

VOID BthReleaseInterfaceF(PINTERFACE pInterface) {
  if (pInterface->InterfaceDereference != NULL) pInterface->InterfaceDereference(pInterface->Context);
}

// Adds a node to the tree as an attribute, or appends it to a container. A node that did not go
// in is freed here, and a node whose creation failed (NULL) fails the step.
static NTSTATUS BthSdpAddAttributeF(PBTHDDI_SDP_NODE_INTERFACE pNodeIf, PSDP_TREE_ROOT_NODE pTree, USHORT usId,
                                    PSDP_NODE pValue) {
  NTSTATUS status;
  if (pValue == NULL) return STATUS_INSUFFICIENT_RESOURCES;
  status = pNodeIf->SdpAddAttributeToTree(pTree, usId, pValue, TAG_WHAT);
  if (!NT_SUCCESS(status)) pNodeIf->SdpFreeTree((PSDP_TREE_ROOT_NODE)pValue);
  return status;
}

static NTSTATUS BthSdpAppendF(PBTHDDI_SDP_NODE_INTERFACE pNodeIf, PSDP_NODE pContainer, PSDP_NODE pNode) {
  NTSTATUS status;
  if (pNode == NULL) return STATUS_INSUFFICIENT_RESOURCES;
  status = pNodeIf->SdpAppendNodeToContainerNode(pContainer, pNode);
  if (!NT_SUCCESS(status)) pNodeIf->SdpFreeTree((PSDP_TREE_ROOT_NODE)pNode);
  return status;
}

// Each container goes into the tree before anything goes into it, so that freeing the tree frees
// whatever was built when a later step fails.
NTSTATUS BthSdpBuildRecordStreamF(PBTHDDI_SDP_NODE_INTERFACE pNodeIf, PBTHDDI_SDP_PARSE_INTERFACE pParseIf, USHORT Psm,
                                  PUCHAR* ppStream, PULONG pulStreamSize) {
  ANSI_STRING ansiName;
  PSDP_TREE_ROOT_NODE pTree;
  PSDP_NODE pList = NULL;
  PSDP_NODE pDescriptor = NULL;
  PUCHAR pStream = NULL;
  ULONG ulStreamSize = 0;
  ULONG_PTR errorByte = 0;
  NTSTATUS status;

  status = RtlUnicodeStringToAnsiString(&ansiName, &SdpServiceName, TRUE);
  if (!NT_SUCCESS(status)) {
    TarqPrint("BthSdpBuildRecordStreamF failed, for RtlUnicodeStringToAnsiStringF failed");
    return status;
  }
  pTree = pNodeIf->SdpCreateNodeTree(TAG_WHAT);
  if (pTree == NULL) {
    TarqPrint("BthSdpBuildRecordStreamF failed, for SdpCreateNodeTreeF failed");
    RtlFreeAnsiString(&ansiName);
    return STATUS_INSUFFICIENT_RESOURCES;
  }

  // ServiceClassIDList: { UUID128 SDP_SERVICE_CLASS_GUID }
  pList = pNodeIf->SdpCreateNodeSequence(TAG_WHAT);
  status = BthSdpAddAttributeF(pNodeIf, pTree, SDP_ATTRIB_CLASS_ID_LIST, pList);
  if (NT_SUCCESS(status))
    status = BthSdpAppendF(pNodeIf, pList, pNodeIf->SdpCreateNodeUuid128(&SDP_SERVICE_CLASS_GUID, TAG_WHAT));

  // ProtocolDescriptorList: { { UUID16 L2CAP, UINT16 Psm }, { UUID16 SDP } }
  if (NT_SUCCESS(status)) {
    pList = pNodeIf->SdpCreateNodeSequence(TAG_WHAT);
    status = BthSdpAddAttributeF(pNodeIf, pTree, SDP_ATTRIB_PROTOCOL_DESCRIPTOR_LIST, pList);
  }
  if (NT_SUCCESS(status)) {
    pDescriptor = pNodeIf->SdpCreateNodeSequence(TAG_WHAT);
    status = BthSdpAppendF(pNodeIf, pList, pDescriptor);
  }
  if (NT_SUCCESS(status))
    status = BthSdpAppendF(pNodeIf, pDescriptor, pNodeIf->SdpCreateNodeUuid16(L2CAP_PROTOCOL_UUID16, TAG_WHAT));
  if (NT_SUCCESS(status)) status = BthSdpAppendF(pNodeIf, pDescriptor, pNodeIf->SdpCreateNodeUint16(Psm, TAG_WHAT));
  if (NT_SUCCESS(status)) {
    pDescriptor = pNodeIf->SdpCreateNodeSequence(TAG_WHAT);
    status = BthSdpAppendF(pNodeIf, pList, pDescriptor);
  }
  if (NT_SUCCESS(status))
    status = BthSdpAppendF(pNodeIf, pDescriptor, pNodeIf->SdpCreateNodeUuid16(SDP_PROTOCOL_UUID16, TAG_WHAT));

  // LanguageBaseAttributeIDList: { "en", UTF-8, base of the text attributes }
  if (NT_SUCCESS(status)) {
    pList = pNodeIf->SdpCreateNodeSequence(TAG_WHAT);
    status = BthSdpAddAttributeF(pNodeIf, pTree, SDP_ATTRIB_LANG_BASE_ATTRIB_ID_LIST, pList);
  }
  if (NT_SUCCESS(status)) status = BthSdpAppendF(pNodeIf, pList, pNodeIf->SdpCreateNodeUint16(LANGUAGE_EN_US, TAG_WHAT));
  if (NT_SUCCESS(status))
    status = BthSdpAppendF(pNodeIf, pList, pNodeIf->SdpCreateNodeUint16(CHARACTER_ENCODING_UTF_8, TAG_WHAT));
  if (NT_SUCCESS(status)) status = BthSdpAppendF(pNodeIf, pList, pNodeIf->SdpCreateNodeUint16(LANG_DEFAULT_ID, TAG_WHAT));

  // ServiceName and ServiceDescription: the name's bytes, no terminator.
  if (NT_SUCCESS(status))
    status = BthSdpAddAttributeF(pNodeIf, pTree, LANG_DEFAULT_ID + STRING_NAME_OFFSET,
                                 pNodeIf->SdpCreateNodeString(ansiName.Buffer, ansiName.Length, TAG_WHAT));
  if (NT_SUCCESS(status))
    status = BthSdpAddAttributeF(pNodeIf, pTree, LANG_DEFAULT_ID + STRING_DESCRIPTION_OFFSET,
                                 pNodeIf->SdpCreateNodeString(ansiName.Buffer, ansiName.Length, TAG_WHAT));
  if (!NT_SUCCESS(status)) TarqPrint("BthSdpBuildRecordStreamF failed, for building the record's nodes failed");

  if (NT_SUCCESS(status)) {
    status = pParseIf->SdpConvertTreeToStream(pTree, &pStream, &ulStreamSize, TAG_WHAT);
    if (!NT_SUCCESS(status)) TarqPrint("BthSdpBuildRecordStreamF failed, for SdpConvertTreeToStreamF failed");
  }
  if (NT_SUCCESS(status)) {
    status = pParseIf->SdpValidateStream(pStream, ulStreamSize, &errorByte);
    if (!NT_SUCCESS(status)) {
      TarqPrint("BthSdpBuildRecordStreamF failed, for SdpValidateStreamF failed at byte %d", (int)errorByte);
      ExFreePool(pStream);
    } else {
      *ppStream = pStream;
      *pulStreamSize = ulStreamSize;
    }
  }
  pNodeIf->SdpFreeTree(pTree);
  RtlFreeAnsiString(&ansiName);
  return status;
}

NTSTATUS BthSrvSubmitSdpRecordF(PTARQ_DEVICE_CNTXT pDevCtx, PUCHAR pStream, ULONG ulStreamSize,
                                PSDP_PUBLISH_RECORD pRecord) {
  WDF_REQUEST_REUSE_PARAMS reuseParams;
  WDF_MEMORY_DESCRIPTOR inputDescriptor;
  WDF_MEMORY_DESCRIPTOR outputDescriptor;
  HANDLE_SDP hRecord = HANDLE_SDP_NULL;
  NTSTATUS status;

  SyncSubmitAcquireF(pDevCtx);
  WDF_REQUEST_REUSE_PARAMS_INIT(&reuseParams, WDF_REQUEST_REUSE_NO_FLAGS, STATUS_NOT_SUPPORTED);
  status = WdfRequestReuse(pDevCtx->SyncRequest, &reuseParams);
  if (NT_SUCCESS(status)) {
    WDF_MEMORY_DESCRIPTOR_INIT_BUFFER(&inputDescriptor, pStream, ulStreamSize);
    WDF_MEMORY_DESCRIPTOR_INIT_BUFFER(&outputDescriptor, &hRecord, sizeof(HANDLE_SDP));
    status = WdfIoTargetSendIoctlSynchronously(pDevCtx->IoTarget, pDevCtx->SyncRequest, IOCTL_BTH_SDP_SUBMIT_RECORD,
                                               &inputDescriptor, &outputDescriptor, NULL, NULL);
    if (!NT_SUCCESS(status)) TarqPrint("BthSrvSubmitSdpRecordF failed, for WdfIoTargetSendIoctlSynchronouslyF failed");
  } else {
    TarqPrint("BthSrvSubmitSdpRecordF failed, for WdfRequestReuseF failed");
  }
  if (NT_SUCCESS(status)) {
    pRecord->RecordHandle = (ULONG)hRecord;
    InterlockedExchange64((LONG64 volatile*)&pDevCtx->SdpRecordHandle, (LONG64)hRecord);
  }
  SyncSubmitReleaseF(pDevCtx);
  return status;
}

NTSTATUS BthCreatePublishSDPRecordF(PTARQ_DEVICE_CNTXT pDevCtx, PSDP_PUBLISH_RECORD pRecord) {
  BTHDDI_SDP_PARSE_INTERFACE sdpParseInterface;
  BTHDDI_SDP_NODE_INTERFACE sdpNodeInterface;
  PUCHAR pStream = NULL;
  ULONG ulStreamSize = 0;
  NTSTATUS status;

  status = BthQuerySdpParseInterfaceF(pDevCtx, &sdpParseInterface);
  if (!NT_SUCCESS(status)) {
    TarqPrint("BthCreatePublishSDPRecordF failed, for WdfFdoQueryForInterfaceF GUID_BTHDDI_SDP_PARSE_INTERFACE failed");
    return status;
  }
  status = WdfFdoQueryForInterface(pDevCtx->Device, &GUID_BTHDDI_SDP_NODE_INTERFACE, (PINTERFACE)&sdpNodeInterface,
                                   sizeof(BTHDDI_SDP_NODE_INTERFACE), BTHDDI_SDP_NODE_INTERFACE_VERSION_FOR_QI, NULL);
  if (!NT_SUCCESS(status)) {
    TarqPrint("BthCreatePublishSDPRecordF failed, for WdfFdoQueryForInterfaceF GUID_BTHDDI_SDP_NODE_INTERFACE failed");
    BthReleaseInterfaceF(&sdpParseInterface.Interface);
    return status;
  }

  status = BthSdpBuildRecordStreamF(&sdpNodeInterface, &sdpParseInterface, pRecord->Psm, &pStream, &ulStreamSize);
  if (!NT_SUCCESS(status)) {
    TarqPrint("BthCreatePublishSDPRecordF failed, for BthSdpBuildRecordStreamF failed");
  } else {
    status = BthSrvSubmitSdpRecordF(pDevCtx, pStream, ulStreamSize, pRecord);
    if (!NT_SUCCESS(status)) TarqPrint("BthCreatePublishSDPRecordF failed, for BthSrvSubmitSdpRecordF failed");
    // The parse interface allocated the stream; the pool's own free routine takes it back.
    ExFreePool(pStream);
  }
  BthReleaseInterfaceF(&sdpNodeInterface.Interface);
  BthReleaseInterfaceF(&sdpParseInterface.Interface);
  return status;
}

NTSTATUS BthSrvRemoveSdpRecordF(PTARQ_DEVICE_CNTXT pDevCtx, HANDLE_SDP hRecord) {
  WDF_REQUEST_REUSE_PARAMS reuseParams;
  WDF_MEMORY_DESCRIPTOR inputDescriptor;
  NTSTATUS status;

  if (hRecord == HANDLE_SDP_NULL) {
    TarqPrint("BthSrvRemoveSdpRecordF failed, for the record handle being 0");
    return STATUS_UNSUCCESSFUL;
  }
  SyncSubmitAcquireF(pDevCtx);
  WDF_REQUEST_REUSE_PARAMS_INIT(&reuseParams, WDF_REQUEST_REUSE_NO_FLAGS, STATUS_NOT_SUPPORTED);
  status = WdfRequestReuse(pDevCtx->SyncRequest, &reuseParams);
  if (NT_SUCCESS(status)) {
    WDF_MEMORY_DESCRIPTOR_INIT_BUFFER(&inputDescriptor, &hRecord, sizeof(HANDLE_SDP));
    status = WdfIoTargetSendIoctlSynchronously(pDevCtx->IoTarget, pDevCtx->SyncRequest, IOCTL_BTH_SDP_REMOVE_RECORD,
                                               &inputDescriptor, NULL, NULL, NULL);
    if (!NT_SUCCESS(status)) TarqPrint("BthSrvRemoveSdpRecordF failed, for WdfIoTargetSendIoctlSynchronouslyF failed");
  } else {
    TarqPrint("BthSrvRemoveSdpRecordF failed, for WdfRequestReuseF failed");
  }
  // The record kept for the release is forgotten only when it is the one removed.
  if (NT_SUCCESS(status))
    InterlockedCompareExchange64((LONG64 volatile*)&pDevCtx->SdpRecordHandle, (LONG64)HANDLE_SDP_NULL, (LONG64)hRecord);
  SyncSubmitReleaseF(pDevCtx);
  return status;
}
