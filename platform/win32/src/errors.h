// The Win32 error a computer's status becomes, and the UTF-16 to text conversion names need.
#pragma once

#include <optional>
#include <string>

#include "nt/ntstatus.h"
#include "win32/windows.h"

namespace win32 {

DWORD ErrorFromStatus(NTSTATUS status);

// The characters of a NUL-terminated wide string as ASCII text, at most `limit` of them;
// nothing when it is longer or holds other characters.
std::optional<std::string> AsciiText(LPCWSTR text, size_t limit);

}  // namespace win32
