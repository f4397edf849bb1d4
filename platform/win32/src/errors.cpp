/*
 * Translates both ways between the Win32 calls and the computer: wide names are narrowed to ASCII
 * on the way in, statuses become Win32 errors on the way out.
 */
#include "errors.h"

namespace win32 {

DWORD ErrorFromStatus(NTSTATUS status) {
  switch (status) {
    case STATUS_SUCCESS: return ERROR_SUCCESS;
    case STATUS_ACCESS_DENIED: return ERROR_ACCESS_DENIED;
    case STATUS_OBJECT_NAME_NOT_FOUND: return ERROR_FILE_NOT_FOUND;
    case STATUS_OBJECT_NAME_INVALID: return ERROR_INVALID_NAME;
    case STATUS_NOT_SUPPORTED: return ERROR_NOT_SUPPORTED;
    case STATUS_INVALID_PARAMETER: return ERROR_INVALID_PARAMETER;
    case STATUS_INSUFFICIENT_RESOURCES: return ERROR_NO_SYSTEM_RESOURCES;
    // The computer (ferrowd) is not running or went away.
    case STATUS_CONNECTION_DISCONNECTED: return ERROR_DEVICE_NOT_CONNECTED;
    default: return ERROR_GEN_FAILURE;
  }
}

std::optional<std::string> AsciiText(LPCWSTR text, size_t limit) {
  std::string ascii;
  for (size_t i = 0; text[i] != 0; ++i) {
    // The limit is tested only on a character before the NUL, so with limit 259 a string of 259
    // characters passes and one of 260 does not. Empty text gives an empty string, not nullopt.
    if (i == limit || text[i] < 0x20 || text[i] >= 0x7F) return std::nullopt;
    ascii += char(text[i]);
  }
  return ascii;
}

}  // namespace win32
