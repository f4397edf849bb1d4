// The user-mode Windows API of the emulated computer: base types, handles and the thread's last
// error. A program of that computer (Marlix) includes these headers and nothing of the platform
// below; its calls are answered by the computer ferrowd runs. WCHAR is 16 bits, as on Windows;
// TEXT("...") makes a wide literal.
#pragma once

#include <cstddef>
#include <cstdint>

typedef int BOOL, *PBOOL, *LPBOOL;
typedef uint8_t BYTE;
typedef uint16_t WORD;
typedef uint32_t DWORD, *PDWORD, *LPDWORD;
typedef int32_t LONG;
typedef uint32_t ULONG;
typedef uint64_t ULONGLONG;
typedef void* HANDLE;
typedef HANDLE* PHANDLE;
typedef char16_t WCHAR;
typedef WCHAR* LPWSTR;
typedef const WCHAR* LPCWSTR;
typedef LONG HRESULT;

#define TRUE 1
#define FALSE 0
#define WINAPI
#define TEXT(quote) u##quote

#define SUCCEEDED(hr) (((HRESULT)(hr)) >= 0)
#define FAILED(hr) (((HRESULT)(hr)) < 0)
#define S_OK ((HRESULT)0)

typedef struct _GUID {
  DWORD Data1;
  WORD Data2;
  WORD Data3;
  BYTE Data4[8];
} GUID;

typedef struct _LUID {
  DWORD LowPart;
  LONG HighPart;
} LUID, *PLUID;

// Win32 error codes, as GetLastError and the functions that return a DWORD give them.
#define ERROR_SUCCESS 0L
#define ERROR_FILE_NOT_FOUND 2L
#define ERROR_ACCESS_DENIED 5L
#define ERROR_INVALID_HANDLE 6L
#define ERROR_GEN_FAILURE 31L
#define ERROR_NOT_SUPPORTED 50L
#define ERROR_INVALID_PARAMETER 87L
#define ERROR_INSUFFICIENT_BUFFER 122L
#define ERROR_INVALID_NAME 123L
#define ERROR_DEVICE_NOT_CONNECTED 1167L
#define ERROR_NOT_ALL_ASSIGNED 1300L
#define ERROR_NO_SUCH_PRIVILEGE 1313L
#define ERROR_NO_SYSTEM_RESOURCES 1450L
#define RPC_S_SERVER_UNAVAILABLE 1722L
// Installer errors carry the customer and severity bits.
#define ERROR_DRIVER_PACKAGE_NOT_IN_STORE 0xE0000302L

DWORD WINAPI GetLastError();
void WINAPI SetLastError(DWORD dwErrCode);

// A pseudo-handle for this process; closing it does nothing.
HANDLE WINAPI GetCurrentProcess();
BOOL WINAPI CloseHandle(HANDLE hObject);
