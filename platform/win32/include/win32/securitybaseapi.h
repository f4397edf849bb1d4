// Access tokens: a process's token holds the privileges its credentials carry on the computer;
// enabling one that it does not hold is "not all assigned". On this computer a process holds
// the load-driver privilege when ferrowd grants it (root, or a member of a listed group).
#pragma once

#include "win32/windows.h"

#define TOKEN_QUERY 0x0008
#define TOKEN_ADJUST_PRIVILEGES 0x0020

#define SE_PRIVILEGE_ENABLED 0x00000002L
#define SE_PRIVILEGE_REMOVED 0x00000004L

#define SE_LOAD_DRIVER_NAME TEXT("SeLoadDriverPrivilege")

#define ANYSIZE_ARRAY 1

typedef struct _LUID_AND_ATTRIBUTES {
  LUID Luid;
  DWORD Attributes;
} LUID_AND_ATTRIBUTES;

typedef struct _TOKEN_PRIVILEGES {
  DWORD PrivilegeCount;
  LUID_AND_ATTRIBUTES Privileges[ANYSIZE_ARRAY];
} TOKEN_PRIVILEGES, *PTOKEN_PRIVILEGES;

// ProcessHandle: GetCurrentProcess() (a process opens only its own token here).
BOOL WINAPI OpenProcessToken(HANDLE ProcessHandle, DWORD DesiredAccess, PHANDLE TokenHandle);
// lpSystemName: NULL or empty for this computer; there is no other.
BOOL WINAPI LookupPrivilegeValueW(LPCWSTR lpSystemName, LPCWSTR lpName, PLUID lpLuid);
// Succeeds with last error ERROR_SUCCESS when every privilege was adjusted, and with
// ERROR_NOT_ALL_ASSIGNED when the token does not hold one of them: callers read GetLastError.
BOOL WINAPI AdjustTokenPrivileges(HANDLE TokenHandle, BOOL DisableAllPrivileges, PTOKEN_PRIVILEGES NewState,
                                  DWORD BufferLength, PTOKEN_PRIVILEGES PreviousState, PDWORD ReturnLength);
