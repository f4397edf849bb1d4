// The framework as the I/O and PnP managers see it: loading a driver, adding its devices, driving
// their PnP and power sequences and handing them application I/O. Drivers never include this.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "nt/irp.h"
#include "wdf/wdf.h"

namespace wdf::host {

struct NodeInfo {
  std::string instanceId;  // e.g. "BTHENUM\{...}\7&1&0&000000000000"
  std::shared_ptr<nt::LowerDevice> lower;
};

// One open handle's file object, as the I/O manager keeps it.
struct FileRef {
  WDFFILEOBJECT handle = nullptr;
};

class DeviceHost {
 public:
  virtual ~DeviceHost() = default;

  // Sequences, each on the caller's thread at PASSIVE_LEVEL, in the framework's order.
  virtual NTSTATUS start() = 0;        // D0Entry(D3Final), SelfManagedIoInit, queues started
  virtual NTSTATUS sleep() = 0;        // queues stopped, SelfManagedIoSuspend, D0Exit(D3)
  virtual NTSTATUS wake() = 0;         // D0Entry(D3), SelfManagedIoRestart, queues restarted
  virtual NTSTATUS queryRemove() = 0;  // EvtDeviceQueryRemove
  // [SurpriseRemoval], queues purged, SelfManagedIoSuspend, D0Exit(D3Final), SelfManagedIoFlush,
  // SelfManagedIoCleanup; the device object is deleted once no file object is open.
  virtual void remove(bool surprise) = 0;
  virtual bool gone() const = 0;  // the device object has been deleted
  // For tests: a stop of the device's queues has called EvtIoStop for `count` requests that it
  // still waits for (neither acknowledged nor completed).
  virtual bool waitForStopCalls(size_t count, std::chrono::milliseconds timeout) = 0;

  virtual std::vector<std::string> interfacePaths() const = 0;
  virtual std::vector<std::pair<GUID, std::string>> interfaces() const = 0;

  // Application I/O. createFile runs EvtDeviceFileCreate and waits for the create request.
  virtual NTSTATUS createFile(FileRef& file) = 0;
  virtual void cleanupFile(const FileRef& file) = 0;
  virtual void closeFile(const FileRef& file) = 0;
  // The packet comes from an open file object of this device, and whoever holds the packet holds
  // the device (the application's handle does). The framework borrows the packet: the caller
  // keeps it until its completion routine has run, and the framework does not touch it after.
  virtual void deviceControl(nt::Irp& irp) = 0;
};

class DriverHost {
 public:
  virtual ~DriverHost() = default;
  // Creates the driver object and calls the entry point.
  static NTSTATUS load(const std::string& serviceName, PDRIVER_INITIALIZE entry, std::shared_ptr<DriverHost>& out);

  virtual NTSTATUS addDevice(const NodeInfo& node, std::shared_ptr<DeviceHost>& out) = 0;
  virtual size_t deviceCount() const = 0;
  // EvtDriverUnload, deletion of the driver object, then the verifier's end-of-driver checks.
  virtual void unload() = 0;
  virtual const std::string& name() const = 0;
};

// The number of framework objects alive (for leak checks in tests).
size_t LiveObjectCount();

}  // namespace wdf::host
