// The Bluetooth user-mode API: switching a local service of the radio on and off, which makes
// the enumerator create or remove the service's device node.
#pragma once

#include "win32/windows.h"

#define BLUETOOTH_MAX_SERVICE_NAME_SIZE 256
#define BLUETOOTH_DEVICE_NAME_SIZE 256

typedef struct _BLUETOOTH_ADDRESS {
  union {
    ULONGLONG ullLong;
    BYTE rgBytes[6];
  };
} BLUETOOTH_ADDRESS;

typedef struct _BLUETOOTH_LOCAL_SERVICE_INFO {
  BOOL Enabled;
  BLUETOOTH_ADDRESS btAddr;
  WCHAR szName[BLUETOOTH_MAX_SERVICE_NAME_SIZE];
  WCHAR szDeviceString[BLUETOOTH_DEVICE_NAME_SIZE];
} BLUETOOTH_LOCAL_SERVICE_INFO;

// hRadioIn: NULL for the computer's radio. pClassGuid: the local service's class; the computer
// offers one, and one instance of it (ulInstance 0). szName must end within its 256 characters.
// Needs the load-driver privilege. Returns a Win32 error code (ERROR_SUCCESS when done).
DWORD WINAPI BluetoothSetLocalServiceInfo(HANDLE hRadioIn, const GUID* pClassGuid, ULONG ulInstance,
                                          const BLUETOOTH_LOCAL_SERVICE_INFO* pServiceInfoIn);
