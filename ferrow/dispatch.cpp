// The device-control dispatch routine and the release of everything the application holds.
#include "ferrow.h"

#define L2CAP_WRITEREAD_HEAD_LEN 32
#define SCO_WRITE_HEADER_LEN 28

static NTSTATUS RetrieveInputF(WDFREQUEST Request, size_t MinimumLength, PVOID* Buffer, PCSTR pTrace) {
  NTSTATUS status = WdfRequestRetrieveInputBuffer(Request, MinimumLength, Buffer, NULL);
  if (!NT_SUCCESS(status)) {
    if (pTrace != NULL) TarqPrint("%s", pTrace);
    else TarqPrint("WdfRequestRetrieveInputBufferF failed");
  }
  return status;
}

static NTSTATUS RetrieveOutputF(WDFREQUEST Request, size_t MinimumLength, PVOID* Buffer) {
  NTSTATUS status = WdfRequestRetrieveOutputBuffer(Request, MinimumLength, Buffer, NULL);
  if (!NT_SUCCESS(status)) TarqPrint("WdfRequestRetrieveOutputBufferF failed");
  return status;
}

// The parking codes are refused while the driver stops.
static NTSTATUS CheckNotStoppingF() {
  if (ReadBooleanAcquire(&_gGlobalInfo->bStopping)) {
    TarqPrint("Failed for bStopping being TRUE");
    return STATUS_UNSUCCESSFUL;
  }
  return STATUS_SUCCESS;
}

VOID TarqEvtIoDeviceControlF(WDFQUEUE Queue, WDFREQUEST Request, size_t OutputBufferLength, size_t InputBufferLength,
                             ULONG IoControlCode) {
  PTARQ_DEVICE_CNTXT pDevCtx = GetDeviceContext(WdfIoQueueGetDevice(Queue));
  NTSTATUS status = STATUS_SUCCESS;
  ULONG_PTR information = 0;
  PVOID pBuffer = NULL;

  switch (IoControlCode) {
    case IOCTL_GET_LOCAL_ADDRESS:
      status = RetrieveOutputF(Request, sizeof(BTH_ADDR), &pBuffer);
      if (!NT_SUCCESS(status)) break;
      if (pDevCtx->LocalBthAddr == 0) {
        status = RetrieveLocalBthAddressF(pDevCtx);
        if (!NT_SUCCESS(status)) {
          TarqPrint("RetrieveLocalBthAddressF failed");
          break;
        }
      }
      RtlCopyMemory(pBuffer, &pDevCtx->LocalBthAddr, sizeof(BTH_ADDR));
      information = sizeof(BTH_ADDR);
      break;

    case IOCTL_CONTINUED_READ:
      status = CheckNotStoppingF();
      if (!NT_SUCCESS(status)) break;
      status = RetrieveInputF(Request, sizeof(CONTI_READ_REQUEST), &pBuffer, "WdfRequestRetrieveInputBufferF failed ");
      if (!NT_SUCCESS(status)) break;
      // The read is completed or parked there; it is no longer ours to touch.
      ContinuedReadF(Request, (PCONTI_READ_REQUEST)pBuffer);
      return;

    case IOCTL_RELEASE_ALL:
      ReleaseAllResourcesF(pDevCtx);
      break;

    // Codes whose operations belong to areas not built yet pass their checks and then report
    // that the operation is missing.
    case IOCTL_L2CAP_REGISTER_PSM: {
      PL2CAP_PSM_RECORD pRecord;
      status = RetrieveInputF(Request, sizeof(L2CAP_PSM_RECORD), &pBuffer, NULL);
      if (!NT_SUCCESS(status)) break;
      pRecord = (PL2CAP_PSM_RECORD)pBuffer;
      if (pRecord->Selector == L2CAP_PSM_SELECTOR_REGISTER) {
        status = L2capRegisterPSMF(pDevCtx, &pRecord->Psm);
        if (!NT_SUCCESS(status)) {
          TarqPrint("L2capRegisterPSMF failed");
          break;
        }
      } else {
        status = L2capUnregisterPSMF(pDevCtx, pRecord->Psm);
        if (!NT_SUCCESS(status)) {
          TarqPrint("L2capUnregisterPSMF failed");
          break;
        }
        L2capPsmListRemoveF(pDevCtx, pRecord->Psm);
        RtlZeroMemory((PUCHAR)pRecord + 4, 4);
      }
      information = sizeof(L2CAP_PSM_RECORD);
      break;
    }
    case IOCTL_L2CAP_UNREGISTER_ALL_PSMS:
      L2capUnregisterAllPSMsF(pDevCtx);
      status = STATUS_SUCCESS;
      break;
    case IOCTL_L2CAP_PING:
      status = RetrieveInputF(Request, sizeof(L2CAP_PING_RECORD), &pBuffer, NULL);
      if (!NT_SUCCESS(status)) break;
      status = L2capPingF(pDevCtx, (PL2CAP_PING_RECORD)pBuffer);
      if (!NT_SUCCESS(status)) {
        TarqPrint("L2capPingF failed ");
        break;
      }
      information = sizeof(L2CAP_PING_RECORD);
      break;
    case IOCTL_SDP_PUBLISH_RECORD:
      status = RetrieveInputF(Request, sizeof(SDP_PUBLISH_RECORD), &pBuffer, NULL);
      if (NT_SUCCESS(status)) status = RetrieveOutputF(Request, sizeof(SDP_PUBLISH_RECORD), &pBuffer);
      if (!NT_SUCCESS(status)) break;
      status = BthCreatePublishSDPRecordF(pDevCtx, (PSDP_PUBLISH_RECORD)pBuffer);
      if (!NT_SUCCESS(status)) {
        TarqPrint("BthCreatePublishSDPRecordF failed ");
        break;
      }
      information = sizeof(SDP_PUBLISH_RECORD);
      break;
    case IOCTL_SDP_REMOVE_RECORD:
      status = RetrieveInputF(Request, sizeof(SDP_REMOVE_RECORD), &pBuffer, NULL);
      if (NT_SUCCESS(status)) status = RetrieveOutputF(Request, sizeof(SDP_REMOVE_RECORD), &pBuffer);
      if (!NT_SUCCESS(status)) break;
      status = BthSrvRemoveSdpRecordF(pDevCtx, (HANDLE_SDP)((PSDP_REMOVE_RECORD)pBuffer)->RecordHandle);
      if (!NT_SUCCESS(status)) {
        TarqPrint("BthSrvRemoveSdpRecordF failed");
        break;
      }
      information = sizeof(SDP_REMOVE_RECORD);
      break;
    case IOCTL_SDP_RETRIEVE_SERVER_PSM:
      status = RetrieveInputF(Request, sizeof(SERVER_PSM_RECORD), &pBuffer, NULL);
      if (NT_SUCCESS(status)) status = RetrieveOutputF(Request, sizeof(SERVER_PSM_RECORD), &pBuffer);
      if (!NT_SUCCESS(status)) break;
      status = BthCliRetrieveServerPSMF(pDevCtx, (PSERVER_PSM_RECORD)pBuffer);
      if (!NT_SUCCESS(status)) {
        TarqPrint("BthCliRetrieveServerPSMF failed");
        break;
      }
      information = sizeof(SERVER_PSM_RECORD);
      break;
    case IOCTL_SCO_REGISTER_SERVER:
    case IOCTL_SCO_UNREGISTER_SERVER:
      status = RetrieveInputF(Request, 16, &pBuffer, NULL);
      if (NT_SUCCESS(status)) status = STATUS_NOT_IMPLEMENTED;
      break;
    case IOCTL_L2CAP_OPEN_REMOTE_CONNECTION:
      status = RetrieveInputF(Request, sizeof(L2CAP_OPEN_REQUEST), &pBuffer, NULL);
      if (!NT_SUCCESS(status)) break;
      status = L2capCliOpenRemoteConnectionF(pDevCtx, (PL2CAP_OPEN_REQUEST)pBuffer);
      if (!NT_SUCCESS(status)) {
        TarqPrint("L2capCliOpenRemoteConnectionF failed");
        break;
      }
      information = sizeof(L2CAP_OPEN_REQUEST);
      break;
    case IOCTL_L2CAP_DISCONNECT_CHANNEL: {
      PL2CAP_CONNECTION pConn;
      status = RetrieveInputF(Request, sizeof(L2CAP_CHANNEL_KEY), &pBuffer, NULL);
      if (!NT_SUCCESS(status)) break;
      pConn = L2capConnectionFindAndRemoveF(pDevCtx, (PL2CAP_CHANNEL_KEY)pBuffer);
      if (pConn == NULL) {
        TarqPrint("Disconnect L2CAP Channel Failed, for l2capConnection NOT found");
        status = STATUS_UNSUCCESSFUL;
        break;
      }
      L2capStopContinuousReadF(pConn);
      L2capConnectionObjectRemoteDisconnectF(pConn);
      ConnectionActivityReleaseF(&pConn->Hdr);
      status = STATUS_SUCCESS;
      information = sizeof(L2CAP_CHANNEL_KEY);
      break;
    }
    case IOCTL_SCO_DISCONNECT_CHANNEL:
      status = RetrieveInputF(Request, 24, &pBuffer, NULL);
      if (NT_SUCCESS(status)) status = STATUS_NOT_IMPLEMENTED;
      break;
    case IOCTL_GET_REMOTE_DEVICE_STATE:
      status = RetrieveOutputF(Request, sizeof(REM_DEVICE_STATE), &pBuffer);
      if (!NT_SUCCESS(status)) break;
      status = GetRemoteDeviceStateF((PREM_DEVICE_STATE)pBuffer);
      if (NT_SUCCESS(status)) information = sizeof(REM_DEVICE_STATE);
      break;
    case IOCTL_L2CAP_SEND_CONNECT_RESPONSE:
      status = WdfRequestRetrieveInputBuffer(Request, 96, &pBuffer, NULL);
      if (!NT_SUCCESS(status)) {
        TarqPrint("WdfRequestRetrieveInputBufferF failed, for tmpTxd --- %d", 96);
        break;
      }
      status = L2capSrvSendConnectResponseF(pDevCtx, (PL2CAP_CONNECT_RESPONSE)pBuffer);
      if (!NT_SUCCESS(status)) TarqPrint("L2capSrvSendConnectResponseF failed ");
      break;
    case IOCTL_SCO_OPEN_REMOTE_CONNECTION:
      status = RetrieveInputF(Request, 32, &pBuffer, NULL);
      if (NT_SUCCESS(status)) status = STATUS_NOT_IMPLEMENTED;
      break;
    case IOCTL_SCO_SEND_CONNECT_RESPONSE:
      status = RetrieveInputF(Request, 48, &pBuffer, NULL);
      if (NT_SUCCESS(status)) status = STATUS_NOT_IMPLEMENTED;
      break;
    case IOCTL_L2CAP_DISCONNECT_ALL:
      L2capDisconnectAllF(pDevCtx);
      status = STATUS_SUCCESS;
      break;
    case IOCTL_SCO_DISCONNECT_ALL:
    case IOCTL_SCO_UNREGISTER_ALL_SERVERS:
      status = STATUS_NOT_IMPLEMENTED;
      break;
    case IOCTL_WAIT_DRIVER_EXIT:
      status = CheckNotStoppingF();
      if (!NT_SUCCESS(status)) break;
      ParkDriverExitF(Request);  // parked, or completed there
      return;
    case IOCTL_GET_REMOTE_INFO:
    case IOCTL_GET_DELETED_DEVICE:
    case IOCTL_OBTAIN_DELETED_SERVICE:
      status = CheckNotStoppingF();
      if (NT_SUCCESS(status)) status = CheckSlotFreeF(IoControlCode);
      if (NT_SUCCESS(status))
        status = RetrieveOutputF(Request, IoControlCode == IOCTL_OBTAIN_DELETED_SERVICE ? sizeof(DELETED_SERVICE_INFO)
                                                                                      : sizeof(REM_DEVICE_INFO),
                                 &pBuffer);
      if (!NT_SUCCESS(status)) break;
      ParkSlotRequestF(Request, IoControlCode);  // parked, or completed there
      return;

    case IOCTL_L2CAP_WRITE_READ_CHANNEL: {
      ULONG bufLength;
      if (InputBufferLength < L2CAP_WRITEREAD_HEAD_LEN) {
        TarqPrint("Failed for InputBufferLength %d < L2CAP_WRITEREAD_HEAD_LEN", (int)InputBufferLength);
        status = STATUS_UNSUCCESSFUL;
        break;
      }
      status = RetrieveInputF(Request, InputBufferLength, &pBuffer, NULL);
      if (!NT_SUCCESS(status)) break;
      RtlCopyMemory(&bufLength, (PUCHAR)pBuffer + 28, sizeof(ULONG));
      // In 64 bits, so a huge bufLength cannot wrap around the check.
      if ((ULONGLONG)L2CAP_WRITEREAD_HEAD_LEN + bufLength > (ULONGLONG)InputBufferLength) {
        TarqPrint("Failed for pRdWrt->bufLength %d is wrong", (int)bufLength);
        status = STATUS_UNSUCCESSFUL;
        break;
      }
      if (InputBufferLength != OutputBufferLength) {
        TarqPrint("Failed for InputBufferLength %d is NOT identical to OutputBufferLength %d", (int)InputBufferLength,
                  (int)OutputBufferLength);
        status = STATUS_UNSUCCESSFUL;
        break;
      }
      status = L2capWriteReadChannelF(pDevCtx, Request, (PL2CAP_WRITEREAD_HEADER)pBuffer);
      if (!NT_SUCCESS(status)) {
        TarqPrint("L2capWriteReadChannelF failed");
        break;
      }
      // The operation owns the request now.
      return;
    }

    case IOCTL_SCO_WRITE_CHANNEL: {
      ULONG bufLength;
      if (InputBufferLength < SCO_WRITE_HEADER_LEN) {
        TarqPrint("Failed for InputBufferLength %d < SCO_WRITE_HEADER_LEN", (int)InputBufferLength);
        status = STATUS_UNSUCCESSFUL;
        break;
      }
      status = RetrieveInputF(Request, InputBufferLength, &pBuffer, NULL);
      if (!NT_SUCCESS(status)) break;
      RtlCopyMemory(&bufLength, (PUCHAR)pBuffer + 24, sizeof(ULONG));
      if ((ULONGLONG)SCO_WRITE_HEADER_LEN + bufLength > (ULONGLONG)InputBufferLength) {
        TarqPrint("Failed for pScoWrt->bufLength %d is wrong", (int)bufLength);
        status = STATUS_UNSUCCESSFUL;
        break;
      }
      status = STATUS_NOT_IMPLEMENTED;
      break;
    }

    default:
      status = STATUS_INVALID_DEVICE_REQUEST;
      break;
  }

  if (!NT_SUCCESS(status)) information = 0;
  WdfRequestCompleteWithInformation(Request, status, information);
}

// Closes every link and withdraws every registration the application made; the results are not
// examined. SCO links and SCO servers join as their area is built.
VOID ReleaseAllResourcesF(PTARQ_DEVICE_CNTXT pDevCtx) {
  HANDLE_SDP hRecord;
  L2capDisconnectAllF(pDevCtx);
  hRecord = (HANDLE_SDP)ReadULong64Acquire((ULONG64 const volatile*)&pDevCtx->SdpRecordHandle);
  if (hRecord != HANDLE_SDP_NULL) BthSrvRemoveSdpRecordF(pDevCtx, hRecord);
  L2capUnregisterAllPSMsF(pDevCtx);
}
