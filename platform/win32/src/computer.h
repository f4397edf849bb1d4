// The computer as the Win32 layer reaches it: ferrowd's management operations, asked over this
// process's one connection. Kept apart from the Win32 headers, whose types would collide with
// the kernel's.
#pragma once

#include <cstdint>
#include <string>

#include "nt/ntstatus.h"

namespace win32::computer {

enum class Request { Privilege, ServiceOn, ServiceOff, Install, Uninstall };

struct Answer {
  NTSTATUS status = STATUS_SUCCESS;
  uint64_t information = 0;
};

// STATUS_CONNECTION_DISCONNECTED when the computer cannot be reached or went away.
Answer Ask(Request request, const std::string& name = {});

}  // namespace win32::computer
