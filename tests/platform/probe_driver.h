// A tiny framework driver the platform tests load in place of a real one. Its control codes
// exercise one framework behaviour each; what it sees is recorded for the tests to read.
#pragma once

#include <string>
#include <vector>

#include "wdf/wdf.h"

namespace probe {

// The package text that binds the probe to nodes with hardware id "PROBE\Node".
extern const char* const kInf;
constexpr const char* kBinary = "probe.sys";
constexpr const char* kHardwareId = "PROBE\\Node";

DEFINE_GUID(kInterface, 0x6c1f3a10, 0x2b7e, 0x4d58, 0x9a, 0x11, 0x3e, 0x55, 0x0f, 0x72, 0xa4, 0x01);

constexpr ULONG Code(ULONG function, ULONG method = METHOD_BUFFERED) {
  return CTL_CODE(FILE_DEVICE_UNKNOWN, 0x900 + function, method, FILE_ANY_ACCESS);
}
// Input: ULONG information; output: the whole output buffer filled with 0xAB.
constexpr ULONG kFill = Code(1);
constexpr ULONG kFillDirect = Code(2, METHOD_OUT_DIRECT);
// Parks the request cancelable in a list; kCompleteOne completes the oldest parked one.
constexpr ULONG kPark = Code(3);
constexpr ULONG kCompleteOne = Code(4);
// Holds the request without marking it; kMarkHeld marks it, kUnmarkHeld unmarks it (output:
// the status of the unmark).
constexpr ULONG kHold = Code(5);
constexpr ULONG kMarkHeld = Code(6);
constexpr ULONG kUnmarkHeld = Code(7);
// Verifier bait.
constexpr ULONG kCompleteTwice = Code(8);
constexpr ULONG kCompleteCancelable = Code(9);
constexpr ULONG kLeakPool = Code(10);
constexpr ULONG kWaitAtDispatch = Code(11);
// Deletes a passive-level object while at DISPATCH_LEVEL.
constexpr ULONG kDeletePassiveObjectAtDispatch = Code(12);
// Completes the request from a DPC on another platform thread.
constexpr ULONG kCompleteFromDpc = Code(13);
// Forwards the request to the lower device as an internal request.
constexpr ULONG kForward = Code(14);
// kForward whose completion routine, once it has completed the request, calls on it again
// (verifier bait) and records "forward-touched".
constexpr ULONG kForwardThenTouch = Code(22);
// Synchronous send of an internal request to the lower device; output: ULONG status.
constexpr ULONG kSendSync = Code(15);
// Completes inline with information = input length, copying the input to the output.
constexpr ULONG kEcho = Code(16);
// Completes inline with information = output length, writing nothing: the caller sees the
// system buffer as the I/O manager prepared it.
constexpr ULONG kPeek = Code(21);
// Verifier bait: kSendSync from DISPATCH_LEVEL.
constexpr ULONG kSendSyncAtDispatch = Code(17);
// Records "dispatch-waiting", waits in the dispatch for ReleaseDispatch(), completes the request
// there and records "dispatch-returns".
constexpr ULONG kCompleteWhenReleased = Code(18);
// Sends the driver's own request (made on first use, reused on every later one) with a memory
// object over a driver buffer that is deleted right after the send; its completion routine
// records "own-done:<status>:<buffer|other>" (whether it has the buffer it was formatted with).
// Completes the application's request with the send's outcome.
constexpr ULONG kSendOwn = Code(19);
// Verifier bait while the own request is at the bus: reuses, formats, sends and deletes it.
constexpr ULONG kMisuseOwn = Code(20);
// kKeepHandle completes inline and keeps the request's handle; kUseKeptHandle, later, completes
// the kept (completed) handle with STATUS_UNSUCCESSFUL and reads its input (verifier bait), then
// completes its own request with STATUS_SUCCESS.
constexpr ULONG kKeepHandle = Code(23);
constexpr ULONG kUseKeptHandle = Code(24);
// Makes a memory object, reads its buffer, deletes it and reads it again (verifier bait);
// records "deleted-buffer:null" or "deleted-buffer:found" for what the second read returned.
constexpr ULONG kTouchDeletedMemory = Code(25);

// What the driver saw, in order: callbacks ("D0Entry", "SelfManagedIoSuspend", "stop:0x1",
// "resume", "cleanup-file", "cancel", ...) and values ("cleanup-irql:0").
std::vector<std::string> Events();
void ClearEvents();
bool WaitForEvent(const std::string& event, int timeoutMs = 10000);

// When set, devices added afterwards get no queue (control requests never reach the driver).
void SkipQueue(bool skip);

// When set, the file cleanup completes the held request (kHold), as a driver completes what it
// kept for a handle that goes, and records "file-cleanup-end" when it is done.
void CompleteHeldAtCleanup(bool complete);

// When set, a purge acknowledges the requests the driver holds and completes them from a DPC.
void CompleteFromDpcAtPurge(bool complete);

// When set, the cancel routine blocks until ReleaseCancel() is called.
void BlockCancelRoutine(bool block);
void ReleaseCancel();
void ReleaseDispatch();

DRIVER_INITIALIZE DriverEntry;

}  // namespace probe
