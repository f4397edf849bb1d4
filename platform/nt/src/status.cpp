/*
 * Turns a status code into its listed name, or into hexadecimal text for a code outside the list.
 */
#include <cstdio>
#include <mutex>
#include <string>
#include <unordered_map>

#include "nt/ntstatus.h"

const char* NtStatusName(NTSTATUS Status) {
  switch ((uint32_t)Status) {
#define NT_STATUS_NAME(name, value) \
  case (uint32_t)(value):           \
    return #name;
    NT_STATUS_CODES(NT_STATUS_NAME)
#undef NT_STATUS_NAME
    default:
      break;
  }
  // Unknown codes get a stable formatted name.
  static std::mutex mutex;
  // Entries are never erased and rehashing does not move them, so a returned pointer stays valid
  // after the lock is released.
  static std::unordered_map<uint32_t, std::string> names;
  std::lock_guard lock(mutex);
  auto [it, inserted] = names.try_emplace((uint32_t)Status);
  if (inserted) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08X", (unsigned)Status);
    it->second = text;
  }
  return it->second.c_str();
}
