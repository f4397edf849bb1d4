// Device add: the framework device, its context, its connection to the stack, and the two kinds
// of node.
#include "ferrow.h"

// Both kinds of node get the framework device, the stack interface and SyncRequest; the address in
// the device info then parts them. Address 0 makes the server node, which goes on to its lists,
// device interface and queue. Any other address makes a remote node, which returns early. Once
// WdfDeviceCreate has succeeded, a failure is simply returned: the framework then deletes the
// device, which runs TarqEvtDeviceContextCleanupF and frees the device's child objects.
NTSTATUS TarqEvtDriverDeviceAddF(WDFDRIVER Driver, PWDFDEVICE_INIT DeviceInit) {
  WDF_PNPPOWER_EVENT_CALLBACKS pnpCallbacks;
  WDF_FILEOBJECT_CONFIG fileConfig;
  WDF_OBJECT_ATTRIBUTES attributes;
  WDF_IO_QUEUE_CONFIG queueConfig;
  WDFDEVICE device;
  WDFQUEUE queue;
  PTARQ_DEVICE_CNTXT pDevCtx;
  NTSTATUS status;
  UNREFERENCED_PARAMETER(Driver);

  WDF_PNPPOWER_EVENT_CALLBACKS_INIT(&pnpCallbacks);
  pnpCallbacks.EvtDeviceD0Entry = TarqEvtDeviceD0EntryF;
  pnpCallbacks.EvtDeviceD0Exit = TarqEvtDeviceD0ExitF;
  pnpCallbacks.EvtDeviceSelfManagedIoCleanup = TarqEvtDeviceSelfManagedIoCleanupF;
  pnpCallbacks.EvtDeviceSelfManagedIoFlush = TarqEvtDeviceSelfManagedIoFlushF;
  pnpCallbacks.EvtDeviceSelfManagedIoInit = TarqEvtDeviceSelfManagedIoInitF;
  pnpCallbacks.EvtDeviceSelfManagedIoSuspend = TarqEvtDeviceSelfManagedIoSuspendF;
  pnpCallbacks.EvtDeviceSelfManagedIoRestart = TarqEvtDeviceSelfManagedIoRestartF;
  pnpCallbacks.EvtDeviceSurpriseRemoval = TarqEvtDeviceSurpriseRemovalF;
  pnpCallbacks.EvtDeviceQueryRemove = TarqEvtDeviceQueryRemoveF;
  pnpCallbacks.EvtDeviceQueryStop = TarqEvtDeviceQueryStopF;
  // Everything set through DeviceInit has to be in place before WdfDeviceCreate, which takes the
  // structure over; a callback added later would have no effect.
  WdfDeviceInitSetPnpPowerEventCallbacks(DeviceInit, &pnpCallbacks);

  WDF_FILEOBJECT_CONFIG_INIT(&fileConfig, TarqEvtDeviceFileCreateF, TarqEvtFileCloseF, TarqEvtFileCleanupF);
  fileConfig.AutoForwardCleanupClose = WdfUseDefault;
  // The framework keeps its file object out of FsContext and FsContext2 and looks it up instead,
  // so code in this driver must not count on finding it in those fields.
  fileConfig.FileObjectClass = WdfFileObjectWdfCannotUseFsContexts;
  WdfDeviceInitSetFileObjectConfig(DeviceInit, &fileConfig, WDF_NO_OBJECT_ATTRIBUTES);

  // This context comes with the requests that arrive from the I/O manager. Requests the driver
  // creates itself, such as SyncRequest, take their own attributes and have no REQUEST_CONTEXT
  // unless those ask for one.
  WDF_OBJECT_ATTRIBUTES_INIT_CONTEXT_TYPE(&attributes, REQUEST_CONTEXT);
  WdfDeviceInitSetRequestAttributes(DeviceInit, &attributes);

  // This covers reads and writes only; how a device control's buffers are passed is part of its
  // control code.
  WdfDeviceInitSetIoType(DeviceInit, WdfDeviceIoBuffered);
  WdfDeviceInitSetPowerPageable(DeviceInit);

  WDF_OBJECT_ATTRIBUTES_INIT_CONTEXT_TYPE(&attributes, TARQ_DEVICE_CNTXT);
  // Releases the stack's interface reference when the device goes.
  attributes.EvtCleanupCallback = TarqEvtDeviceContextCleanupF;
  status = WdfDeviceCreate(&DeviceInit, &attributes, &device);
  if (!NT_SUCCESS(status)) {
    TarqPrint("TarqEvtDriverDeviceAddF fails, for WdfDeviceCreateF is on ERROR");
    return status;
  }

  pDevCtx = GetDeviceContext(device);
  RtlZeroMemory(pDevCtx, sizeof(TARQ_DEVICE_CNTXT));
  // An auto-reset event that starts signalled works as a lock: the first waiter gets through and
  // resets it, and the next one waits until the holder sets it again.
  KeInitializeEvent(&pDevCtx->SyncSubmitLock, SynchronizationEvent, TRUE);

  status = SharedDeviceContextHeaderInitF(pDevCtx, device);
  if (!NT_SUCCESS(status)) {
    TarqPrint("TarqEvtDriverDeviceAddF fails, for Wrong at SharedDeviceContextHeaderInitF");
    return status;
  }

  status = RetrieveServerBthDeviceInfoF(pDevCtx);
  if (!NT_SUCCESS(status)) {
    TarqPrint("TarqEvtDriverDeviceAddF fails, for RetrieveServerBthDeviceInfoF failed");
    return status;
  }

  // The address is meaningful only because the query above succeeded; its buffer is zeroed
  // beforehand, so a failed query would also read as 0 and look like the server node.
  if (pDevCtx->DeviceInfo.address == 0) {
    pDevCtx->bServer = TRUE;
    status = DeviceContextInitilizeF(pDevCtx, device);
    if (!NT_SUCCESS(status)) {
      TarqPrint("TarqEvtDriverDeviceAddF fails, for Wrong at DeviceContextInitilizeF");
      return status;
    }
  } else {
    pDevCtx->bServer = FALSE;
    // The remote node leaves here without DeviceContextInitilizeF, so this routine sets up no
    // connection lists, list locks, device interface or queue in its context. Code given a device
    // context has to check bServer before using them.
    TrackRemoteDeviceF(_gGlobalInfo, pDevCtx, device);
    return STATUS_SUCCESS;
  }

  // Registering the interface before the queue exists is fine: the framework enables it only when
  // the device starts, after this routine has returned.
  status = WdfDeviceCreateDeviceInterface(device, &GUID_FERROW_DEVICE_INTERFACE, NULL);
  if (!NT_SUCCESS(status)) {
    TarqPrint("WdfDeviceCreateDeviceInterfaceF fails");
    return status;
  }

  // Parallel dispatch runs TarqEvtIoDeviceControlF for several requests at once, so whatever the
  // cases share in the device context needs its own lock or interlocked access.
  WDF_IO_QUEUE_CONFIG_INIT(&queueConfig, WdfIoQueueDispatchParallel);
  queueConfig.PowerManaged = WdfUseDefault;
  // As this is not the default queue, it receives nothing until the dispatching call below routes
  // device controls to it. Reads and writes have no queue, and the framework fails them.
  queueConfig.DefaultQueue = FALSE;
  queueConfig.AllowZeroLengthRequests = FALSE;
  queueConfig.EvtIoDeviceControl = TarqEvtIoDeviceControlF;
  queueConfig.EvtIoStop = TarqEvtIoStopF;
  queueConfig.EvtIoResume = TarqEvtIoResumeF;
  status = WdfIoQueueCreate(device, &queueConfig, WDF_NO_OBJECT_ATTRIBUTES, &queue);
  if (!NT_SUCCESS(status)) {
    TarqPrint("TarqEvtDriverDeviceAddF fails, for WdfIoQueueCreate_DeviceControl is on ERROR");
    return status;
  }

  status = WdfDeviceConfigureRequestDispatching(device, queue, WdfRequestTypeDeviceControl);
  if (!NT_SUCCESS(status)) TarqPrint("WdfDeviceConfigureRequestDispatchingF for DeviceControl fails");
  return status;
}

// The IoTarget has to be fetched before the request is created, since SyncRequest is made for that
// target.
NTSTATUS SharedDeviceContextHeaderInitF(PTARQ_DEVICE_CNTXT pDevCtx, WDFDEVICE Device) {
  WDF_OBJECT_ATTRIBUTES attributes;
  NTSTATUS status;

  pDevCtx->Device = Device;
  pDevCtx->IoTarget = WdfDeviceGetIoTarget(Device);

  WDF_OBJECT_ATTRIBUTES_INIT(&attributes);
  // With the device as parent, the request is deleted along with it, so no failure path here has
  // to free it.
  attributes.ParentObject = Device;
  status = WdfRequestCreate(&attributes, pDevCtx->IoTarget, &pDevCtx->SyncRequest);
  if (!NT_SUCCESS(status)) {
    TarqPrint("SharedDeviceContextHeaderInitF fails, for WdfRequestCreateF fails");
    return status;
  }

  status = WdfFdoQueryForInterface(Device, &GUID_BTHDDI_PROFILE_DRIVER_INTERFACE,
                                   (PINTERFACE)&pDevCtx->ProfileDrvInterface, sizeof(BTH_PROFILE_DRIVER_INTERFACE),
                                   BTHDDI_PROFILE_DRIVER_INTERFACE_VERSION_FOR_QI, NULL);
  if (!NT_SUCCESS(status)) {
    TarqPrint("SharedDeviceContextHeaderInitF fails, for Wrong at WdfFdoQueryForInterfaceF");
    return status;
  }
  // A successful query leaves a reference on the interface. The flag is set only then, so the
  // cleanup never calls through an interface that was not obtained.
  pDevCtx->bInterfaceReferenced = TRUE;
  return status;
}

// Uses the shared SyncRequest without waiting on SyncSubmitLock. It is called during device add,
// before the queue exists, so no device control of this device can be using the request.
NTSTATUS RetrieveServerBthDeviceInfoF(PTARQ_DEVICE_CNTXT pDevCtx) {
  WDF_REQUEST_REUSE_PARAMS reuseParams;
  WDF_MEMORY_DESCRIPTOR outputDescriptor;
  NTSTATUS status;

  WDF_REQUEST_REUSE_PARAMS_INIT(&reuseParams, WDF_REQUEST_REUSE_NO_FLAGS, STATUS_NOT_SUPPORTED);
  // A request that has been sent once must be reinitialised before it is sent again, so each use
  // of SyncRequest starts with this.
  WdfRequestReuse(pDevCtx->SyncRequest, &reuseParams);
  RtlZeroMemory(&pDevCtx->DeviceInfo, sizeof(BTH_DEVICE_INFO));
  WDF_MEMORY_DESCRIPTOR_INIT_BUFFER(&outputDescriptor, &pDevCtx->DeviceInfo, sizeof(BTH_DEVICE_INFO));
  status = WdfIoTargetSendInternalIoctlSynchronously(pDevCtx->IoTarget, pDevCtx->SyncRequest,
                                                     IOCTL_INTERNAL_BTHENUM_GET_DEVINFO, NULL, &outputDescriptor,
                                                     NULL, NULL);
  if (!NT_SUCCESS(status)) {
    TarqPrint("RetrieveServerBthDeviceInfoF Failed, for WdfIoTargetSendInternalIoctlSynchronouslyF failed");
  }
  return status;
}

// Prepares what only the server node has. Each lock is a child of the device, so when a later step
// fails the earlier ones are left for the device's deletion.
NTSTATUS DeviceContextInitilizeF(PTARQ_DEVICE_CNTXT pDevCtx, WDFDEVICE Device) {
  WDF_OBJECT_ATTRIBUTES attributes;
  NTSTATUS status;

  WDF_OBJECT_ATTRIBUTES_INIT(&attributes);
  // The same attributes serve the three spin locks created below; the connection lists get the
  // device itself and make their own.
  attributes.ParentObject = Device;

  status = ConnectionListInitializeF(&pDevCtx->L2capConnections, Device);
  if (!NT_SUCCESS(status)) {
    TarqPrint("DeviceContextInitilizeF fails, for Wrong at WdfSpinLockCreateF L2capConnectionListLock");
    return status;
  }
  status = ConnectionListInitializeF(&pDevCtx->ScoConnections, Device);
  if (!NT_SUCCESS(status)) return status;

  status = WdfSpinLockCreate(&attributes, &pDevCtx->psmListLock);
  if (!NT_SUCCESS(status)) {
    TarqPrint("DeviceContextInitilizeF fails, for Wrong at WdfSpinLockCreateF psmListLock");
    return status;
  }
  InitializeListHead(&pDevCtx->PsmList);

  status = WdfSpinLockCreate(&attributes, &pDevCtx->ScoServerListLock);
  if (!NT_SUCCESS(status)) {
    TarqPrint("DeviceContextInitilizeF fails, for Wrong at WdfSpinLockCreateF ScoServerListLock");
    return status;
  }
  InitializeListHead(&pDevCtx->ScoServerList);

  status = WdfSpinLockCreate(&attributes, &pDevCtx->WriteListLock);
  if (!NT_SUCCESS(status)) {
    TarqPrint("DeviceContextInitilizeF fails, for Wrong at WdfSpinLockCreateF WriteListLock");
    return status;
  }
  InitializeListHead(&pDevCtx->WriteList);
  pDevCtx->bWritesStopped = FALSE;
  return status;
}

VOID TarqEvtDeviceContextCleanupF(WDFOBJECT Device) {
  PTARQ_DEVICE_CNTXT pDevCtx = GetDeviceContext(Device);
  PINTERFACE pInterface = (PINTERFACE)&pDevCtx->ProfileDrvInterface;
  // This also runs for a device whose add failed partway, where the interface may not have been
  // queried yet; the flag tells the two apart.
  if (pDevCtx->bInterfaceReferenced && pInterface->InterfaceDereference != NULL) {
    pInterface->InterfaceDereference(pInterface->Context);
  }
  // Clearing the flag keeps the reference from being dropped twice.
  pDevCtx->bInterfaceReferenced = FALSE;
}
