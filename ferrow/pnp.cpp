// Start, power, stop and removal callbacks, and the file objects.
#include "ferrow.h"

NTSTATUS TarqEvtDeviceD0EntryF(WDFDEVICE Device, WDF_POWER_DEVICE_STATE PreviousState) {
  UNREFERENCED_PARAMETER(PreviousState);
  if (GetDeviceContext(Device)->bServer) WriteULongRelease((ULONG*)&_gGlobalInfo->DevicePowerState, WdfPowerDeviceD0);
  return STATUS_SUCCESS;
}

NTSTATUS TarqEvtDeviceD0ExitF(WDFDEVICE Device, WDF_POWER_DEVICE_STATE TargetState) {
  if (!GetDeviceContext(Device)->bServer) return STATUS_SUCCESS;
  WriteULongRelease((ULONG*)&_gGlobalInfo->DevicePowerState, TargetState);
  if (TargetState < WdfPowerDeviceD0 || TargetState > WdfPowerDeviceMaximum) return STATUS_UNSUCCESSFUL;
  return STATUS_SUCCESS;
}

NTSTATUS CommonFuncForManagedIoInit_RestartF(PTARQ_DEVICE_CNTXT pDevCtx) {
  NTSTATUS status = RetrieveLocalBthAddressF(pDevCtx);
  if (!NT_SUCCESS(status)) {
    TarqPrint("Failed, for Error on getting local bth address");
    return status;
  }
  status = L2capRegisterServerF(pDevCtx);
  if (!NT_SUCCESS(status)) {
    TarqPrint("TarqEvtDeviceSelfManagedIoInitF failed, for Error on Registering L2CAP Server");
    return status;
  }
  return STATUS_SUCCESS;
}

// Init and restart differ only in the filter's start notification, which only init sends.
static NTSTATUS StartSelfManagedIoF(WDFDEVICE Device, BOOLEAN bNotifyFilter) {
  PTARQ_DEVICE_CNTXT pDevCtx = GetDeviceContext(Device);
  NTSTATUS status;
  if (!pDevCtx->bServer) {
    pDevCtx->DeviceState = DEV_STATE_RUNNING;
    return STATUS_SUCCESS;
  }
  WriteBooleanRelease(&_gGlobalInfo->bStopping, FALSE);
  SetParkingStoppedF(FALSE);
  ConnectionWritesStoppedF(pDevCtx, FALSE);
  status = CommonFuncForManagedIoInit_RestartF(pDevCtx);
  if (!NT_SUCCESS(status)) {
    TarqPrint("Error on CommonFuncForManagedIoInit_RestartF");
    return status;
  }
  if (bNotifyFilter) Notify2FltDrvF(TRUE);
  pDevCtx->DeviceState = DEV_STATE_RUNNING;
  return status;
}

NTSTATUS TarqEvtDeviceSelfManagedIoInitF(WDFDEVICE Device) { return StartSelfManagedIoF(Device, TRUE); }

NTSTATUS TarqEvtDeviceSelfManagedIoRestartF(WDFDEVICE Device) { return StartSelfManagedIoF(Device, FALSE); }

VOID TarqEvtDeviceSelfManagedIoFlushF(WDFDEVICE Device) { UNREFERENCED_PARAMETER(Device); }

NTSTATUS TarqEvtDeviceQueryStopF(WDFDEVICE Device) {
  UNREFERENCED_PARAMETER(Device);
  return STATUS_SUCCESS;
}

NTSTATUS TarqEvtDeviceSelfManagedIoSuspendF(WDFDEVICE Device) {
  PTARQ_DEVICE_CNTXT pDevCtx = GetDeviceContext(Device);
  if (pDevCtx->DeviceState != DEV_STATE_RUNNING) return STATUS_UNSUCCESSFUL;
  pDevCtx->DeviceState = DEV_STATE_SUSPENDED;
  if (pDevCtx->bServer) {
    DriverStopCleanupF(_gGlobalInfo);
    ReleaseAllResourcesF(pDevCtx);
    // Nothing of a channel stays at the stack across the sleep.
    L2capWaitAllConnectionsGoneF(pDevCtx);
    ConnectionWaitAllGoneF(&pDevCtx->ScoConnections);
    L2capUnregisterServerF(pDevCtx);
  }
  return STATUS_SUCCESS;
}

VOID TarqEvtDeviceSelfManagedIoCleanupF(WDFDEVICE Device) {
  PTARQ_DEVICE_CNTXT pDevCtx = GetDeviceContext(Device);
  if (pDevCtx->bServer) {
    ReleaseAllResourcesF(pDevCtx);
    L2capWaitAllConnectionsGoneF(pDevCtx);
    ConnectionWaitAllGoneF(&pDevCtx->ScoConnections);
    L2capUnregisterServerF(pDevCtx);
  } else {
    RemoteServiceRemovedF(_gGlobalInfo, pDevCtx);
  }
}

NTSTATUS TarqEvtDeviceQueryRemoveF(WDFDEVICE Device) {
  PTARQ_DEVICE_CNTXT pDevCtx = GetDeviceContext(Device);
  if (pDevCtx->bServer) {
    L2capDisconnectAllAndWaitF(pDevCtx);
    ConnectionDisconnectAllF(&pDevCtx->ScoConnections, TRUE);
    DriverStopCleanupF(_gGlobalInfo);
  }
  pDevCtx->DeviceState = DEV_STATE_REMOVING;
  return STATUS_SUCCESS;
}

VOID TarqEvtDeviceSurpriseRemovalF(WDFDEVICE Device) {
  PTARQ_DEVICE_CNTXT pDevCtx = GetDeviceContext(Device);
  if (pDevCtx->bServer) DriverStopCleanupF(_gGlobalInfo);
  pDevCtx->DeviceState = DEV_STATE_REMOVING;
}

// Across a sleep a parked continuous read is completed as cancelled here, before the stop
// handshake runs: held over the sleep it could not be cancelled, and its handle could not
// close, while the handshake waits for both. DriverExit and slot requests stay cancelable:
// the handshake completes DriverExit requests, the application may cancel the rest, and the
// resume completes what is left. At removal every parked request is completed here.
//
// Only a request found in its list or slot is touched, and under that list's lock: there
// nobody else can be completing it. A read is taken out and unmarked in one step, as every
// other party does; unmarked first, it could be taken meanwhile by a delivery that would then
// leave it to a cancel routine that never comes. A write the driver has at the stack is found
// on its own list the same way, acknowledged where it is at a power-down (the suspend closes its
// channel) and cancelled through the stack at a purge (connection.cpp). Any other request (one
// being completed right now) completes on its own and the framework waits.
VOID TarqEvtIoStopF(WDFQUEUE Queue, WDFREQUEST Request, ULONG ActionFlags) {
  // A request not found below may still be on its way to a list: the marks turn it back there.
  SetParkingStoppedF(TRUE);
  if (ConnectionWriteStopF(GetDeviceContext(WdfIoQueueGetDevice(Queue)), Request, ActionFlags)) return;
  if ((ActionFlags & WdfRequestStopActionSuspend) && AcknowledgeParkedRequestF(Request)) return;
  if (TakeParkedRequestF(Request, TRUE) == PARKED_TAKEN) WdfRequestCompleteWithInformation(Request, STATUS_CANCELLED, 0);
}

VOID TarqEvtIoResumeF(WDFQUEUE Queue, WDFREQUEST Request) {
  UNREFERENCED_PARAMETER(Queue);
  // Only a request still parked is ours to complete; its list or slot lets go of it first.
  if (TakeParkedRequestF(Request, TRUE) == PARKED_TAKEN) WdfRequestCompleteWithInformation(Request, STATUS_CANCELLED, 0);
}

VOID TarqEvtDeviceFileCreateF(WDFDEVICE Device, WDFREQUEST Request, WDFFILEOBJECT FileObject) {
  UNREFERENCED_PARAMETER(Device);
  UNREFERENCED_PARAMETER(FileObject);
  WdfRequestComplete(Request, STATUS_SUCCESS);
  if (InterlockedIncrement(&_gGlobalInfo->lOpenHandleCnt) == 1) {
    // Data saved for an earlier holder of a handle is not this application's.
    MoreDataListFlushF();
  }
}

VOID TarqEvtFileCloseF(WDFFILEOBJECT FileObject) {
  UNREFERENCED_PARAMETER(FileObject);
  if (InterlockedDecrement(&_gGlobalInfo->lOpenHandleCnt) == 0) KeSetEvent(&_gGlobalInfo->AllHandlesClosedEvent, 0, FALSE);
}

VOID TarqEvtFileCleanupF(WDFFILEOBJECT FileObject) { CompleteParkedForFileF(FileObject); }
