// A stand-in for Ferrow's upstream side, for testing FerrowDevice before the driver takes its
// place: it offers the driver's interface, parks continuous reads and one DriverExit request,
// and completes them when a test asks through its own control codes.
#pragma once

#include "wdf/wdf.h"

namespace standin {

extern const char* const kInf;
constexpr const char* kBinary = "standin.sys";
constexpr const char* kHardwareId = "STANDIN\\Upstream";
constexpr const char* kInstance = "STANDIN\\Upstream\\1&0&1";

constexpr ULONG Code(ULONG function) {
  return CTL_CODE(FILE_DEVICE_UNKNOWN, 0xA00 + function, METHOD_BUFFERED, FILE_ANY_ACCESS);
}
// Input: the bytes of one item. The oldest parked read receives them, cut to its BufferLength;
// with no read parked they wait for the next one.
constexpr ULONG kDeliver = Code(1);
// Completes the oldest parked read with the status given as a ULONG input.
constexpr ULONG kFailOldestRead = Code(2);
// Completes the parked DriverExit request as cancelled, as a stopping driver does.
constexpr ULONG kSignalExit = Code(3);
// Output: ULONG, the number of continuous reads parked.
constexpr ULONG kParkedReads = Code(4);
// Output: ULONG, the number of handles open.
constexpr ULONG kOpenHandles = Code(5);

DRIVER_INITIALIZE DriverEntry;

}  // namespace standin
