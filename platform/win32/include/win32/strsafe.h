// Bounded string copies.
#pragma once

#include "win32/windows.h"

#define STRSAFE_MAX_CCH 2147483647
#define STRSAFE_E_INSUFFICIENT_BUFFER ((HRESULT)0x8007007AL)
#define STRSAFE_E_INVALID_PARAMETER ((HRESULT)0x80070057L)

// Copies pszSrc into pszDest, which holds cchDest characters. A source that does not fit is
// cut to cchDest - 1 characters and STRSAFE_E_INSUFFICIENT_BUFFER returned; the destination
// always ends with a NUL unless cchDest is 0 or out of range (STRSAFE_E_INVALID_PARAMETER).
HRESULT StringCchCopyW(LPWSTR pszDest, size_t cchDest, LPCWSTR pszSrc);
