/*
 * Copies a wide string into a buffer of known size, cutting what does not fit.
 */
#include "win32/strsafe.h"

HRESULT StringCchCopyW(LPWSTR pszDest, size_t cchDest, LPCWSTR pszSrc) {
  if (!pszDest || cchDest == 0 || cchDest > STRSAFE_MAX_CCH) return STRSAFE_E_INVALID_PARAMETER;
  if (!pszSrc) {
    *pszDest = 0;
    return STRSAFE_E_INVALID_PARAMETER;
  }
  size_t i = 0;
  for (; i + 1 < cchDest && pszSrc[i] != 0; ++i) pszDest[i] = pszSrc[i];
  pszDest[i] = 0;
  // With cchDest 4, "abc" ends at index 3 and gives S_OK; "abcd" stops there on 'd' and is
  // reported as cut.
  return pszSrc[i] == 0 ? S_OK : STRSAFE_E_INSUFFICIENT_BUFFER;
}
