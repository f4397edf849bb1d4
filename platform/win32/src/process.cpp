// The thread's last error, handles and access tokens. A token is this process's view of its
// privileges, taken from the computer when it is opened; adjusting one changes only the token.
#include <cstring>
#include <map>
#include <mutex>

#include "computer.h"
#include "errors.h"
#include "win32/securitybaseapi.h"

namespace {

// One per thread, so a failure on one thread does not overwrite what another is about to read.
thread_local DWORD lastError = ERROR_SUCCESS;

// This computer's privileges, by name, with the LUIDs Windows gives them.
struct Privilege {
  const char16_t* name;
  DWORD luid;
};
constexpr Privilege kPrivileges[] = {{u"SeLoadDriverPrivilege", 10}};
// Must equal the table's LUID above: LookupPrivilegeValueW hands out the table's value and
// AdjustTokenPrivileges compares with this one.
constexpr DWORD kLoadDriverLuid = 10;

// `access` and `holdsLoadDriver` are fixed when the token is opened; only `loadDriverEnabled`
// changes afterwards.
struct Token {
  DWORD access = 0;
  bool holdsLoadDriver = false;
  bool loadDriverEnabled = false;
};

std::mutex tokensMutex;
std::map<uintptr_t, Token> tokens;  // by handle value; guarded by tokensMutex
// Also guarded by tokensMutex. Values go up by 4 (0x100, 0x104, ...) and closing does not give one
// back, so a stale handle does not come to name a newer token.
uintptr_t nextHandle = 0x100;

HANDLE const kCurrentProcess = reinterpret_cast<HANDLE>(intptr_t(-1));

BOOL Fail(DWORD error) {
  lastError = error;
  return FALSE;
}

bool EqualNoCase(const char16_t* a, const char16_t* b) {
  auto lower = [](char16_t c) { return c >= u'A' && c <= u'Z' ? char16_t(c + 32) : c; };
  for (; *a && *b; ++a, ++b)
    if (lower(*a) != lower(*b)) return false;
  // True only when both strings end together, so a mere prefix does not match. Case is folded for
  // A to Z alone.
  return *a == *b;
}

}  // namespace

DWORD WINAPI GetLastError() { return lastError; }
void WINAPI SetLastError(DWORD dwErrCode) { lastError = dwErrCode; }

HANDLE WINAPI GetCurrentProcess() { return kCurrentProcess; }

BOOL WINAPI CloseHandle(HANDLE hObject) {
  if (hObject == kCurrentProcess) return TRUE;
  std::lock_guard lock(tokensMutex);
  if (tokens.erase(reinterpret_cast<uintptr_t>(hObject)) == 0) return Fail(ERROR_INVALID_HANDLE);
  return TRUE;
}

BOOL WINAPI OpenProcessToken(HANDLE ProcessHandle, DWORD DesiredAccess, PHANDLE TokenHandle) {
  if (!TokenHandle) return Fail(ERROR_INVALID_PARAMETER);
  if (ProcessHandle != kCurrentProcess) return Fail(ERROR_INVALID_HANDLE);
  // The computer judges the process's credentials: its answer is what the token holds.
  auto answer = win32::computer::Ask(win32::computer::Request::Privilege);
  // The computer is asked before tokensMutex is taken, so a slow answer does not block calls on
  // other tokens; on failure no handle is made and *TokenHandle is left alone.
  if (!NT_SUCCESS(answer.status)) return Fail(win32::ErrorFromStatus(answer.status));
  std::lock_guard lock(tokensMutex);
  uintptr_t handle = nextHandle;
  nextHandle += 4;
  // The privilege starts disabled even when held; AdjustTokenPrivileges has to enable it.
  tokens[handle] = Token{DesiredAccess, answer.information == 1, false};
  *TokenHandle = reinterpret_cast<HANDLE>(handle);
  lastError = ERROR_SUCCESS;
  return TRUE;
}

BOOL WINAPI LookupPrivilegeValueW(LPCWSTR lpSystemName, LPCWSTR lpName, PLUID lpLuid) {
  if (!lpName || !lpLuid) return Fail(ERROR_INVALID_PARAMETER);
  if (lpSystemName && *lpSystemName) return Fail(RPC_S_SERVER_UNAVAILABLE);
  for (const auto& p : kPrivileges) {
    if (EqualNoCase(p.name, lpName)) {
      *lpLuid = LUID{p.luid, 0};
      lastError = ERROR_SUCCESS;
      return TRUE;
    }
  }
  return Fail(ERROR_NO_SUCH_PRIVILEGE);
}

// Works out the new state in `enable` first and stores it only after the last check that can fail,
// so a call that returns FALSE leaves the token as it was.
BOOL WINAPI AdjustTokenPrivileges(HANDLE TokenHandle, BOOL DisableAllPrivileges, PTOKEN_PRIVILEGES NewState,
                                  DWORD BufferLength, PTOKEN_PRIVILEGES PreviousState, PDWORD ReturnLength) {
  if (!DisableAllPrivileges && !NewState) return Fail(ERROR_INVALID_PARAMETER);
  if (PreviousState && !ReturnLength) return Fail(ERROR_INVALID_PARAMETER);
  std::lock_guard lock(tokensMutex);
  auto it = tokens.find(reinterpret_cast<uintptr_t>(TokenHandle));
  if (it == tokens.end()) return Fail(ERROR_INVALID_HANDLE);
  Token& token = it->second;
  if (!(token.access & TOKEN_ADJUST_PRIVILEGES)) return Fail(ERROR_ACCESS_DENIED);

  // The one privilege a token can hold here; the previous state lists it when it changes.
  bool enable = token.loadDriverEnabled;
  bool allAssigned = true;
  if (DisableAllPrivileges) {
    enable = false;
  } else {
    for (DWORD i = 0; i < NewState->PrivilegeCount; ++i) {
      const auto& entry = NewState->Privileges[i];
      // An entry that is unknown or not held is skipped, and the remaining ones still take effect;
      // the shortfall shows only in the last error.
      if (entry.Luid.LowPart != kLoadDriverLuid || entry.Luid.HighPart != 0 || !token.holdsLoadDriver) {
        allAssigned = false;
        continue;
      }
      // Removal wins over enabling: attributes 0x2 enable, while 0 or 0x6 disable. When the
      // privilege is listed twice, the last entry decides.
      enable = (entry.Attributes & SE_PRIVILEGE_ENABLED) && !(entry.Attributes & SE_PRIVILEGE_REMOVED);
    }
  }
  const bool changes = enable != token.loadDriverEnabled;
  if (PreviousState) {
    const DWORD needed = sizeof(TOKEN_PRIVILEGES);
    *ReturnLength = needed;
    // The size needed is 16 bytes (4 for the count, 8 for the LUID, 4 for the attributes). It is
    // reported before this check, so a caller can retry with a large enough buffer.
    if (BufferLength < needed) return Fail(ERROR_INSUFFICIENT_BUFFER);
    std::memset(PreviousState, 0, needed);
    if (changes) {
      PreviousState->PrivilegeCount = 1;
      // Records the attributes from before the change, so passing PreviousState back as NewState
      // restores them. With no change the count stays 0, which adjusts nothing.
      PreviousState->Privileges[0] = {{kLoadDriverLuid, 0}, token.loadDriverEnabled ? DWORD(SE_PRIVILEGE_ENABLED) : 0};
    }
  }
  token.loadDriverEnabled = enable;
  lastError = allAssigned ? ERROR_SUCCESS : ERROR_NOT_ALL_ASSIGNED;
  return TRUE;
}
