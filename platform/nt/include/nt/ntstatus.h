// Status codes of the emulated kernel. The values are the real ones; NtStatusName() gives the
// symbolic name for messages and test reports.
#pragma once

#include <cstdint>

// Signed, so the top bit of a code is also its sign: 0xC0000005 is stored as -1073741819. Compare
// against the named constants, since a bare 0xC0000005 literal is unsigned.
typedef int32_t NTSTATUS;

// A sign test, so it passes success and informational codes and fails warnings as well as errors.
// STATUS_PENDING (0x103) and STATUS_TIMEOUT (0x102) pass too; a caller that must know whether the
// operation finished has to compare for them by name.
#define NT_SUCCESS(Status) (((NTSTATUS)(Status)) >= 0)
// The top two bits are the severity, and the cast to unsigned makes the shift bring in zeros. On
// the signed type 0xC0000001 >> 30 would give -1 instead of 3. Severity 1 covers 0x40000000 to
// 0x7FFFFFFF, and no code in the table below lies there.
#define NT_INFORMATION(Status) ((((uint32_t)(Status)) >> 30) == 1)
// STATUS_BUFFER_OVERFLOW, 0x80000005, shifts down to 2. A warning fails NT_SUCCESS as well, so a
// caller that wants to use partial results has to test for it before treating the status as a
// failure.
#define NT_WARNING(Status) ((((uint32_t)(Status)) >> 30) == 2)
// Narrower than !NT_SUCCESS: 0xC0200208 gives 3 and matches, while STATUS_DEVICE_BUSY (0x80000011)
// gives 2 and does not, although NT_SUCCESS rejects both.
#define NT_ERROR(Status) ((((uint32_t)(Status)) >> 30) == 3)

// X(name, value): one line per code; the table in status.cpp is generated from the same list.
#define NT_STATUS_CODES(X)                                 \
  X(STATUS_SUCCESS, 0x00000000)                            \
  X(STATUS_WAIT_1, 0x00000001)                             \
  X(STATUS_ALERTED, 0x00000101)                            \
  X(STATUS_TIMEOUT, 0x00000102)                            \
  X(STATUS_PENDING, 0x00000103)                            \
  X(STATUS_MORE_ENTRIES, 0x00000105)                       \
  X(STATUS_BUFFER_OVERFLOW, 0x80000005)                    \
  X(STATUS_NO_MORE_ENTRIES, 0x8000001A)                    \
  X(STATUS_UNSUCCESSFUL, 0xC0000001)                       \
  X(STATUS_NOT_IMPLEMENTED, 0xC0000002)                    \
  X(STATUS_INVALID_INFO_CLASS, 0xC0000003)                 \
  X(STATUS_INFO_LENGTH_MISMATCH, 0xC0000004)               \
  X(STATUS_ACCESS_VIOLATION, 0xC0000005)                   \
  X(STATUS_INVALID_HANDLE, 0xC0000008)                     \
  X(STATUS_INVALID_PARAMETER, 0xC000000D)                  \
  X(STATUS_NO_SUCH_DEVICE, 0xC000000E)                     \
  X(STATUS_INVALID_DEVICE_REQUEST, 0xC0000010)             \
  X(STATUS_NO_MEMORY, 0xC0000017)                          \
  X(STATUS_ACCESS_DENIED, 0xC0000022)                      \
  X(STATUS_BUFFER_TOO_SMALL, 0xC0000023)                   \
  X(STATUS_OBJECT_TYPE_MISMATCH, 0xC0000024)               \
  X(STATUS_OBJECT_NAME_INVALID, 0xC0000033)                \
  X(STATUS_OBJECT_NAME_NOT_FOUND, 0xC0000034)              \
  X(STATUS_OBJECT_NAME_COLLISION, 0xC0000035)              \
  X(STATUS_OBJECT_PATH_NOT_FOUND, 0xC000003A)              \
  X(STATUS_DELETE_PENDING, 0xC0000056)                     \
  X(STATUS_INSUFFICIENT_RESOURCES, 0xC000009A)             \
  X(STATUS_DEVICE_NOT_READY, 0xC00000A3)                   \
  X(STATUS_IO_TIMEOUT, 0xC00000B5)                         \
  X(STATUS_NOT_SUPPORTED, 0xC00000BB)                      \
  X(STATUS_INTERNAL_ERROR, 0xC00000E5)                     \
  X(STATUS_INVALID_PARAMETER_1, 0xC00000EF)                \
  X(STATUS_INVALID_PARAMETER_2, 0xC00000F0)                \
  X(STATUS_CANCELLED, 0xC0000120)                          \
  X(STATUS_INVALID_BUFFER_SIZE, 0xC0000206)                \
  X(STATUS_INVALID_ADDRESS, 0xC0000141)                    \
  X(STATUS_LOCAL_DISCONNECT, 0xC000013B)                   \
  X(STATUS_REMOTE_DISCONNECT, 0xC000013C)                  \
  X(STATUS_REMOTE_RESOURCES, 0xC000013D)                   \
  X(STATUS_LINK_FAILED, 0xC000013E)                        \
  X(STATUS_LINK_TIMEOUT, 0xC000013F)                       \
  X(STATUS_INVALID_CONNECTION, 0xC0000140)                 \
  X(STATUS_DEVICE_DOES_NOT_EXIST, 0xC00000C0)              \
  X(STATUS_CONNECTION_REFUSED, 0xC0000236)                 \
  X(STATUS_GRACEFUL_DISCONNECT, 0xC0000237)                \
  X(STATUS_CONNECTION_INVALID, 0xC000023A)                 \
  X(STATUS_CONNECTION_ACTIVE, 0xC000023B)                  \
  X(STATUS_NETWORK_UNREACHABLE, 0xC000023C)                \
  X(STATUS_HOST_UNREACHABLE, 0xC000023D)                   \
  X(STATUS_CONNECTION_ABORTED, 0xC0000241)                 \
  X(STATUS_CONNECTION_DISCONNECTED, 0xC000020C)            \
  X(STATUS_CONNECTION_RESET, 0xC000020D)                   \
  X(STATUS_INVALID_DEVICE_STATE, 0xC0000184)               \
  X(STATUS_DEVICE_NOT_CONNECTED, 0xC000009D)               \
  X(STATUS_DEVICE_DATA_ERROR, 0xC000009C)                  \
  X(STATUS_INTEGER_OVERFLOW, 0xC0000095)                   \
  X(STATUS_DEVICE_BUSY, 0x80000011)                        \
  X(STATUS_NOT_FOUND, 0xC0000225)                          \
  X(STATUS_REQUEST_NOT_ACCEPTED, 0xC00000D0)               \
  X(STATUS_TOO_MANY_NODES, 0xC000020E)                     \
  X(STATUS_DATA_ERROR, 0xC000003E)                         \
  X(STATUS_INVALID_NETWORK_RESPONSE, 0xC00000C3)           \
  X(STATUS_REQUEST_ABORTED, 0xC0000240)                    \
  X(STATUS_RETRY, 0xC000022D)                              \
  X(STATUS_WDF_INTERNAL_ERROR, 0xC0200208)                 \
  X(STATUS_WDF_OBJECT_ALREADY_REPORTED, 0xC0200202)        \
  X(STATUS_WDF_PAUSED, 0xC0200203)                         \
  X(STATUS_WDF_BUSY, 0xC0200204)                           \
  X(STATUS_WDF_REQUEST_ALREADY_PENDING, 0xC0200207)        \
  X(STATUS_WDF_OBJECT_ATTRIBUTES_INVALID, 0xC020020C)      \
  X(STATUS_WDF_NO_CALLBACK, 0xC020020E)                    \
  X(STATUS_WDF_DEVICE_REMOVED_NOT_SENT, 0xC0200218)        \
  X(STATUS_WDF_REQUEST_INVALID_STATE, 0xC020020F)          \
  X(STATUS_WDF_TOO_FRAGMENTED, 0xC0200210)

// Values from 0x80000000 up do not fit a signed 32-bit integer, so the bit pattern is fixed as
// unsigned first and then converted. The semicolon belongs to the macro because the list puts no
// separator between its entries. A constexpr variable has internal linkage here, so many source
// files can include the header.
#define NT_STATUS_DEFINE(name, value) constexpr NTSTATUS name = (NTSTATUS)(uint32_t)(value);
// Turns each table line into one constant. A name listed twice fails to compile here, but two
// names with the same value do not. Only the helper macro is undefined afterwards; the list itself
// stays for the name table.
NT_STATUS_CODES(NT_STATUS_DEFINE)
#undef NT_STATUS_DEFINE

// Symbolic name of a status ("STATUS_CANCELLED"), or "0xC0001234" for one not in the table.
// The returned pointer stays valid for the life of the process.
const char* NtStatusName(NTSTATUS Status);
