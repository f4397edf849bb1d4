// Basic Bluetooth types shared by the driver-facing declarations of the stack.
#pragma once

#include "nt/ntkernel.h"

// A Bluetooth device address in the low 48 bits; the upper 16 bits are zero.
typedef ULONGLONG BTH_ADDR, *PBTH_ADDR;
#define BTH_ADDR_NULL 0ULL
#define BTH_ADDR_MASK 0x0000FFFFFFFFFFFFULL

// Handle of a record in the local SDP database, and of an SDP client connection.
typedef ULONGLONG HANDLE_SDP, *PHANDLE_SDP;
#define HANDLE_SDP_NULL 0ULL

typedef ULONG BTH_COD;
