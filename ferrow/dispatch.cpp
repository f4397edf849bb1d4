// The device-control dispatch routine and the release of everything the application holds.
#include "ferrow.h"

// What the dispatch routine checks for a code before its operation, in this order, stopping at
// the first that fails: a stop in progress and an occupied slot (the parking codes), the input
// record, then the output record, so that a record coming back never runs past the caller's
// buffer. The write codes check their variable lengths in their own case.
typedef enum _DISPATCH_PARKING {
  // Skips the stop check in DispatchChecksF, so codes such as the disconnects and
  // IOCTL_RELEASE_ALL still work while the driver stops.
  NOT_PARKED,
  PARKED,          // refused while the driver stops
  PARKED_IN_SLOT,  // and while its single slot is occupied
} DISPATCH_PARKING;

// Both lengths are minimums, so a longer buffer passes. Many cases write their results into the
// input record and return its size as the information. That reaches the caller only when input and
// output are the same memory, as with buffered control codes, and the output length here is what
// ensures there is room for it.
typedef struct _DISPATCH_ROW {
  ULONG IoControlCode;
  DISPATCH_PARKING Parking;
  ULONG ulInputLength;   // the input record, retrieved with this minimum; 0: none
  ULONG ulOutputLength;  // the record that comes back, retrieved with this minimum; 0: none
  PCSTR pInputTrace;     // the message of a short input; NULL: the common one
} DISPATCH_ROW;

static constexpr DISPATCH_ROW DispatchTable[] = {
    {IOCTL_GET_LOCAL_ADDRESS, NOT_PARKED, 0, sizeof(LOCAL_ADDRESS_RECORD), NULL},
    {IOCTL_L2CAP_REGISTER_PSM, NOT_PARKED, sizeof(L2CAP_PSM_RECORD), sizeof(L2CAP_PSM_RECORD), NULL},
    {IOCTL_SDP_PUBLISH_RECORD, NOT_PARKED, sizeof(SDP_PUBLISH_RECORD), sizeof(SDP_PUBLISH_RECORD), NULL},
    {IOCTL_SDP_REMOVE_RECORD, NOT_PARKED, sizeof(SDP_REMOVE_RECORD), sizeof(SDP_REMOVE_RECORD), NULL},
    {IOCTL_SDP_RETRIEVE_SERVER_PSM, NOT_PARKED, sizeof(SERVER_PSM_RECORD), sizeof(SERVER_PSM_RECORD), NULL},
    {IOCTL_L2CAP_OPEN_REMOTE_CONNECTION, NOT_PARKED, sizeof(L2CAP_OPEN_REQUEST), sizeof(L2CAP_OPEN_REQUEST), NULL},
    {IOCTL_L2CAP_DISCONNECT_CHANNEL, NOT_PARKED, sizeof(L2CAP_CHANNEL_KEY), sizeof(L2CAP_CHANNEL_KEY), NULL},
    {IOCTL_GET_REMOTE_DEVICE_STATE, NOT_PARKED, 0, sizeof(REM_DEVICE_STATE), NULL},
    {IOCTL_L2CAP_SEND_CONNECT_RESPONSE, NOT_PARKED, sizeof(L2CAP_CONNECT_RESPONSE), 0,
     "WdfRequestRetrieveInputBufferF failed, for tmpTxd --- 96"},
    {IOCTL_WAIT_DRIVER_EXIT, PARKED, 0, 0, NULL},
    {IOCTL_L2CAP_PING, NOT_PARKED, sizeof(L2CAP_PING_RECORD), sizeof(L2CAP_PING_RECORD), NULL},
    {IOCTL_L2CAP_DISCONNECT_ALL, NOT_PARKED, 0, 0, NULL},
    {IOCTL_RELEASE_ALL, NOT_PARKED, 0, 0, NULL},
    {IOCTL_L2CAP_UNREGISTER_ALL_PSMS, NOT_PARKED, 0, 0, NULL},
    {IOCTL_GET_REMOTE_INFO, PARKED_IN_SLOT, 0, sizeof(REM_DEVICE_INFO), NULL},
    {IOCTL_GET_DELETED_DEVICE, PARKED_IN_SLOT, 0, sizeof(REM_DEVICE_INFO), NULL},
    {IOCTL_OBTAIN_DELETED_SERVICE, PARKED_IN_SLOT, 0, sizeof(DELETED_SERVICE_INFO), NULL},
    {IOCTL_L2CAP_WRITE_READ_CHANNEL, NOT_PARKED, 0, 0, NULL},
    {IOCTL_CONTINUED_READ, PARKED, sizeof(CONTI_READ_REQUEST), 0, "WdfRequestRetrieveInputBufferF failed "},
    {IOCTL_SCO_REGISTER_SERVER, NOT_PARKED, sizeof(SCO_SERVER_REGISTRATION), sizeof(SCO_SERVER_REGISTRATION), NULL},
    {IOCTL_SCO_UNREGISTER_SERVER, NOT_PARKED, sizeof(SCO_SERVER_REGISTRATION), sizeof(SCO_SERVER_REGISTRATION), NULL},
    {IOCTL_SCO_OPEN_REMOTE_CONNECTION, NOT_PARKED, sizeof(SCO_OPEN_REQUEST), sizeof(SCO_OPEN_REQUEST), NULL},
    {IOCTL_SCO_DISCONNECT_CHANNEL, NOT_PARKED, sizeof(SCO_LINK_KEY), sizeof(SCO_LINK_KEY), NULL},
    {IOCTL_SCO_SEND_CONNECT_RESPONSE, NOT_PARKED, sizeof(SCO_CONNECT_RESPONSE), 0, NULL},
    {IOCTL_SCO_DISCONNECT_ALL, NOT_PARKED, 0, 0, NULL},
    {IOCTL_SCO_UNREGISTER_ALL_SERVERS, NOT_PARKED, 0, 0, NULL},
    {IOCTL_SCO_WRITE_CHANNEL, NOT_PARKED, 0, 0, NULL},
};

static constexpr BOOLEAN DispatchTableInCodeOrderF() {
  for (ULONG i = 1; i < ARRAYSIZE(DispatchTable); i++) {
    if (DispatchTable[i - 1].IoControlCode >= DispatchTable[i].IoControlCode) return FALSE;
  }
  return TRUE;
}
static_assert(DispatchTableInCodeOrderF(), "DispatchRowF searches the rows in the order of their codes");

// The framework fails the retrieval when the buffer is shorter than MinimumLength, so on success
// the caller may read that many bytes without a check of its own.
static NTSTATUS RetrieveInputF(WDFREQUEST Request, size_t MinimumLength, PVOID* Buffer, PCSTR pTrace) {
  NTSTATUS status = WdfRequestRetrieveInputBuffer(Request, MinimumLength, Buffer, NULL);
  if (!NT_SUCCESS(status)) {
    // Printed through %s, so a percent sign in a row's message would not be taken as a format.
    if (pTrace != NULL) TarqPrint("%s", pTrace);
    else TarqPrint("WdfRequestRetrieveInputBufferF failed");
  }
  return status;
}

// The actual length is not handed back; callers may write no more than the minimum they asked for.
static NTSTATUS RetrieveOutputF(WDFREQUEST Request, size_t MinimumLength, PVOID* Buffer) {
  NTSTATUS status = WdfRequestRetrieveOutputBuffer(Request, MinimumLength, Buffer, NULL);
  if (!NT_SUCCESS(status)) TarqPrint("WdfRequestRetrieveOutputBufferF failed");
  return status;
}

// The parking codes are refused while the driver stops.
static NTSTATUS CheckNotStoppingF() {
  // The acquire read keeps the memory accesses that follow from being done ahead of the flag, so
  // what is read after it is at least as recent as the flag's value.
  if (ReadBooleanAcquire(&_gGlobalInfo->bStopping)) {
    TarqPrint("Failed for bStopping being TRUE");
    return STATUS_UNSUCCESSFUL;
  }
  return STATUS_SUCCESS;
}

// Runs the row's checks in order; on success *ppInput and *ppOutput hold the records asked for.
static NTSTATUS DispatchChecksF(const DISPATCH_ROW* pRow, WDFREQUEST Request, PVOID* ppInput, PVOID* ppOutput) {
  // Each step runs only while the status is still good, so the first failure is the one the caller
  // sees. For IOCTL_GET_REMOTE_INFO that means the stop flag, then the slot, no input because its
  // length is 0, then an output of at least sizeof(REM_DEVICE_INFO). A length of 0 leaves the
  // matching pointer as the caller set it, which is NULL.
  NTSTATUS status = STATUS_SUCCESS;
  if (pRow->Parking != NOT_PARKED) status = CheckNotStoppingF();
  if (NT_SUCCESS(status) && pRow->Parking == PARKED_IN_SLOT) status = CheckSlotFreeF(pRow->IoControlCode);
  if (NT_SUCCESS(status) && pRow->ulInputLength != 0)
    status = RetrieveInputF(Request, pRow->ulInputLength, ppInput, pRow->pInputTrace);
  // For codes with both records this is mainly a size check, since their cases answer through the
  // input record and leave pOut alone.
  if (NT_SUCCESS(status) && pRow->ulOutputLength != 0) status = RetrieveOutputF(Request, pRow->ulOutputLength, ppOutput);
  return status;
}

// The rows are in the order of their codes, so a code's row is found by halving the table.
static const DISPATCH_ROW* DispatchRowF(ULONG IoControlCode) {
  ULONG low = 0;
  ULONG high = ARRAYSIZE(DispatchTable);
  while (low < high) {
    ULONG middle = (low + high) / 2;
    if (DispatchTable[middle].IoControlCode < IoControlCode) low = middle + 1;
    else high = middle;
  }
  if (low < ARRAYSIZE(DispatchTable) && DispatchTable[low].IoControlCode == IoControlCode) return &DispatchTable[low];
  return NULL;
}

// Each request has to be completed exactly once. A case that breaks leaves that to the common
// completion at the end; a case that returns has given the request away, and neither it nor its
// buffers may be touched afterwards. Several calls can run at once, as the queue dispatches in
// parallel.
VOID TarqEvtIoDeviceControlF(WDFQUEUE Queue, WDFREQUEST Request, size_t OutputBufferLength, size_t InputBufferLength,
                             ULONG IoControlCode) {
  PTARQ_DEVICE_CNTXT pDevCtx = GetDeviceContext(WdfIoQueueGetDevice(Queue));
  NTSTATUS status = STATUS_SUCCESS;
  ULONG_PTR information = 0;
  PVOID pBuffer = NULL;  // the input record
  PVOID pOut = NULL;     // the output record
  const DISPATCH_ROW* pRow = DispatchRowF(IoControlCode);

  status = pRow != NULL ? DispatchChecksF(pRow, Request, &pBuffer, &pOut) : STATUS_INVALID_DEVICE_REQUEST;
  if (!NT_SUCCESS(status)) {
    // No case has run yet, so nothing has to be undone and no bytes go back.
    WdfRequestCompleteWithInformation(Request, status, 0);
    return;
  }

  switch (IoControlCode) {
    case IOCTL_GET_LOCAL_ADDRESS:
      // The address is asked for once and kept; 0 stands for not yet known. After a failed
      // retrieval the next request tries again, provided the field is still 0.
      if (pDevCtx->LocalBthAddr == 0) {
        status = RetrieveLocalBthAddressF(pDevCtx);
        if (!NT_SUCCESS(status)) {
          TarqPrint("RetrieveLocalBthAddressF failed");
          break;
        }
      }
      RtlCopyMemory(pOut, &pDevCtx->LocalBthAddr, sizeof(BTH_ADDR));
      information = sizeof(BTH_ADDR);
      break;

    case IOCTL_CONTINUED_READ:
      // The read is completed or parked there; it is no longer ours to touch.
      ContinuedReadF(Request, (PCONTI_READ_REQUEST)pBuffer);
      return;

    case IOCTL_RELEASE_ALL:
      // Returns no result, so the request succeeds with the status left by the checks, whatever
      // became of the single closes and removals.
      ReleaseAllResourcesF(pDevCtx);
      break;

    case IOCTL_L2CAP_REGISTER_PSM: {
      PL2CAP_PSM_RECORD pRecord;
      pRecord = (PL2CAP_PSM_RECORD)pBuffer;
      // Any selector other than the register value is taken as an unregister.
      if (pRecord->Selector == L2CAP_PSM_SELECTOR_REGISTER) {
        // The PSM is passed by address, so a value the registration writes there goes back to the
        // application in the same record.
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
        // Taken off the list only after the unregistration succeeded; a failure breaks out above
        // and leaves the entry where it is.
        L2capPsmListRemoveF(pDevCtx, pRecord->Psm);
        // Clears bytes 4 to 7 of the record that goes back; the other bytes stay as they came in.
        // It has to follow the last use of pRecord->Psm. The offset is a plain number, so a change
        // to the layout of L2CAP_PSM_RECORD must be matched here.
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
      status = L2capPingF(pDevCtx, (PL2CAP_PING_RECORD)pBuffer);
      if (!NT_SUCCESS(status)) {
        TarqPrint("L2capPingF failed ");
        break;
      }
      // Set only on success. The failure path breaks out before this, so a failed ping returns no
      // bytes.
      information = sizeof(L2CAP_PING_RECORD);
      break;
    case IOCTL_SDP_PUBLISH_RECORD:
      status = BthCreatePublishSDPRecordF(pDevCtx, (PSDP_PUBLISH_RECORD)pBuffer);
      if (!NT_SUCCESS(status)) {
        TarqPrint("BthCreatePublishSDPRecordF failed ");
        break;
      }
      information = sizeof(SDP_PUBLISH_RECORD);
      break;
    case IOCTL_SDP_REMOVE_RECORD:
      status = BthSrvRemoveSdpRecordF(pDevCtx, (HANDLE_SDP)((PSDP_REMOVE_RECORD)pBuffer)->RecordHandle);
      if (!NT_SUCCESS(status)) {
        TarqPrint("BthSrvRemoveSdpRecordF failed");
        break;
      }
      information = sizeof(SDP_REMOVE_RECORD);
      break;
    case IOCTL_SDP_RETRIEVE_SERVER_PSM:
      status = BthCliRetrieveServerPSMF(pDevCtx, (PSERVER_PSM_RECORD)pBuffer);
      if (!NT_SUCCESS(status)) {
        TarqPrint("BthCliRetrieveServerPSMF failed");
        break;
      }
      information = sizeof(SERVER_PSM_RECORD);
      break;
    case IOCTL_SCO_REGISTER_SERVER:
      // The SCO helpers that take &information set the returned size themselves; a value left
      // behind by a failing one is cleared before the completion.
      status = ScoRegisterServerIoctlF(pDevCtx, (PSCO_SERVER_REGISTRATION)pBuffer, &information);
      break;
    case IOCTL_SCO_UNREGISTER_SERVER:
      status = ScoUnregisterServerIoctlF(pDevCtx, (PSCO_SERVER_REGISTRATION)pBuffer, &information);
      break;
    case IOCTL_L2CAP_OPEN_REMOTE_CONNECTION:
      // Success does not yet mean a connected channel. The open finishes in its completion
      // routine, and the application learns the outcome from the connection's state indication.
      status = L2capCliOpenRemoteConnectionF(pDevCtx, (PL2CAP_OPEN_REQUEST)pBuffer);
      if (!NT_SUCCESS(status)) {
        TarqPrint("L2capCliOpenRemoteConnectionF failed");
        break;
      }
      information = sizeof(L2CAP_OPEN_REQUEST);
      break;
    case IOCTL_L2CAP_DISCONNECT_CHANNEL: {
      PL2CAP_CONNECTION pConn;
      // Taking the connection off its list makes this caller the one that closes it: a second
      // disconnect with the same key finds nothing and fails. It also brings a hold on the
      // connection, which keeps the object alive through the calls below.
      pConn = L2capConnectionFindAndRemoveF(pDevCtx, (PL2CAP_CHANNEL_KEY)pBuffer);
      if (pConn == NULL) {
        TarqPrint("Disconnect L2CAP Channel Failed, for l2capConnection NOT found");
        status = STATUS_UNSUCCESSFUL;
        break;
      }
      // The readers are stopped before the close, so that they do not go on resubmitting transfers
      // on a channel that is being closed.
      ConnectionStopReadersF(&pConn->Hdr);
      // The result is not used. The application gets success once the close has been asked for,
      // which may be before the channel is gone.
      L2capConnectionObjectRemoteDisconnectF(pConn);
      // Gives back the hold and must come last: if it was the final one the object is deleted, so
      // pConn may not be used after this.
      ConnectionActivityReleaseF(&pConn->Hdr);
      status = STATUS_SUCCESS;
      information = sizeof(L2CAP_CHANNEL_KEY);
      break;
    }
    case IOCTL_SCO_DISCONNECT_CHANNEL:
      status = ScoDisconnectIoctlF(pDevCtx, (PSCO_LINK_KEY)pBuffer, &information);
      break;
    case IOCTL_GET_REMOTE_DEVICE_STATE:
      // This code has no input record, so the answer goes into pOut; pBuffer is NULL here.
      status = GetRemoteDeviceStateF((PREM_DEVICE_STATE)pOut);
      if (NT_SUCCESS(status)) information = sizeof(REM_DEVICE_STATE);
      break;
    case IOCTL_L2CAP_SEND_CONNECT_RESPONSE:
      // The row has no output record, so information stays 0 even on success.
      status = L2capSrvSendConnectResponseF(pDevCtx, (PL2CAP_CONNECT_RESPONSE)pBuffer);
      if (!NT_SUCCESS(status)) TarqPrint("L2capSrvSendConnectResponseF failed ");
      break;
    case IOCTL_SCO_OPEN_REMOTE_CONNECTION:
      status = ScoOpenIoctlF(pDevCtx, (PSCO_OPEN_REQUEST)pBuffer, &information);
      break;
    case IOCTL_SCO_SEND_CONNECT_RESPONSE:
      status = ScoConnectResponseIoctlF(pDevCtx, (PSCO_CONNECT_RESPONSE)pBuffer);
      break;
    case IOCTL_L2CAP_DISCONNECT_ALL:
      // Starts the closes without waiting for the links to go, so new state indications may still
      // follow this request's completion.
      L2capDisconnectAllF(pDevCtx);
      status = STATUS_SUCCESS;
      break;
    case IOCTL_SCO_DISCONNECT_ALL:
      ScoDisconnectAllF(pDevCtx);
      status = STATUS_SUCCESS;
      break;
    case IOCTL_SCO_UNREGISTER_ALL_SERVERS:
      ScoUnregisterAllServersF(pDevCtx);
      status = STATUS_SUCCESS;
      break;
    case IOCTL_WAIT_DRIVER_EXIT:
      ParkDriverExitF(Request);  // parked, or completed there
      return;
    // The slot was found free by DispatchChecksF, which also checked the output buffer, so whoever
    // completes a parked request later has room for the full record. Once parked, the request can
    // be completed on another thread at any moment, hence the return without another look at it.
    case IOCTL_GET_REMOTE_INFO:
    case IOCTL_GET_DELETED_DEVICE:
    case IOCTL_OBTAIN_DELETED_SERVICE:
      ParkSlotRequestF(Request, IoControlCode);  // parked, or completed there
      return;

    case IOCTL_L2CAP_WRITE_READ_CHANNEL: {
      ULONG bufLength;
      // The header must be there in full before bufLength can be read from it.
      if (InputBufferLength < L2CAP_WRITEREAD_HEAD_LEN) {
        TarqPrint("Failed for InputBufferLength %d < L2CAP_WRITEREAD_HEAD_LEN", (int)InputBufferLength);
        status = STATUS_UNSUCCESSFUL;
        break;
      }
      // Asks for the full length the request came with, as the row asked for nothing.
      status = RetrieveInputF(Request, InputBufferLength, &pBuffer, NULL);
      if (!NT_SUCCESS(status)) break;
      bufLength = ((PL2CAP_WRITEREAD_HEADER)pBuffer)->bufLength;
      // In 64 bits, so a huge bufLength cannot wrap around the check.
      if ((ULONGLONG)L2CAP_WRITEREAD_HEAD_LEN + bufLength > (ULONGLONG)InputBufferLength) {
        TarqPrint("Failed for pRdWrt->bufLength %d is wrong", (int)bufLength);
        status = STATUS_UNSUCCESSFUL;
        break;
      }
      // Only this code requires equal lengths: 64 bytes in and 0 out is refused even when the
      // header and bufLength fit, whereas the SCO write ignores the output length.
      if (InputBufferLength != OutputBufferLength) {
        TarqPrint("Failed for InputBufferLength %d is NOT identical to OutputBufferLength %d", (int)InputBufferLength,
                  (int)OutputBufferLength);
        status = STATUS_UNSUCCESSFUL;
        break;
      }
      // A failure status means the request is still ours, and the common completion finishes it.
      // The operation must therefore not return a failure for a request it has already completed
      // or left at the stack, or the request would be completed twice.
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
      bufLength = ((PSCO_WRITE_HEADER)pBuffer)->bufLength;
      // The sum is made in 64 bits here too. With bufLength 0xFFFFFFFF a 32-bit sum would wrap to
      // SCO_WRITE_HEADER_LEN - 1 and pass; in 64 bits it stays above 4 GB and is refused. Input
      // longer than header plus data is accepted.
      if ((ULONGLONG)SCO_WRITE_HEADER_LEN + bufLength > (ULONGLONG)InputBufferLength) {
        TarqPrint("Failed for pScoWrt->bufLength %d is wrong", (int)bufLength);
        status = STATUS_UNSUCCESSFUL;
        break;
      }
      // Ownership follows the same rule as for the L2CAP write: success gives the request away,
      // failure leaves it to be completed below.
      status = ScoWriteChannelF(pDevCtx, Request, (PSCO_WRITE_HEADER)pBuffer);
      if (!NT_SUCCESS(status)) {
        TarqPrint("ScoWriteChannelF failed");
        break;
      }
      // The write owns the request now.
      return;
    }

    default:  // a row without a case
      status = STATUS_INVALID_DEVICE_REQUEST;
      break;
  }

  // A helper may have set information before it failed. For buffered requests this is the number
  // of bytes copied back to the caller, so a failure reports none.
  if (!NT_SUCCESS(status)) information = 0;
  WdfRequestCompleteWithInformation(Request, status, information);
}

// Closes every link and withdraws every registration the application made; the results are not
// examined. The closes end on their own: only the stop paths wait for the links to be gone.
VOID ReleaseAllResourcesF(PTARQ_DEVICE_CNTXT pDevCtx) {
  HANDLE_SDP hRecord;
  L2capDisconnectAllF(pDevCtx);
  ScoDisconnectAllF(pDevCtx);
  // Read once into a local, so the handle compared with HANDLE_SDP_NULL is the very one that is
  // removed, even if the field changes in between. Without a published record the removal is
  // skipped.
  hRecord = (HANDLE_SDP)ReadULong64Acquire((ULONG64 const volatile*)&pDevCtx->SdpRecordHandle);
  if (hRecord != HANDLE_SDP_NULL) BthSrvRemoveSdpRecordF(pDevCtx, hRecord);
  L2capUnregisterAllPSMsF(pDevCtx);
  ScoUnregisterAllServersF(pDevCtx);
}
