// The local Bluetooth service and driver packages, switched by the computer's management
// operations. Arguments are checked here, before the computer is asked; the computer checks
// the privilege and the names.
#include <cstdio>

#include "computer.h"
#include "errors.h"
#include "win32/bluetoothapis.h"
#include "win32/difxapi.h"

namespace {

using win32::computer::Request;

// The longest INF path a package call takes (MAX_PATH, its NUL included).
constexpr size_t kMaxPath = 260;

DWORD Done(DWORD error) {
  SetLastError(error);
  return error;
}

std::string GuidText(const GUID& g) {
  char text[40];
  std::snprintf(text, sizeof text, "{%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x}", unsigned(g.Data1), g.Data2,
                g.Data3, g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6], g.Data4[7]);
  return text;
}

DWORD Package(Request request, LPCWSTR path, DWORD flags, PCINSTALLERINFO_W installer, BOOL* needReboot) {
  if (needReboot) *needReboot = FALSE;
  if (!path || !*path) return Done(ERROR_INVALID_PARAMETER);
  if (flags != 0 || installer) return Done(ERROR_NOT_SUPPORTED);
  auto name = win32::AsciiText(path, kMaxPath - 1);
  if (!name) return Done(ERROR_INVALID_NAME);
  auto answer = win32::computer::Ask(request, *name);
  // A package that is not installed is not in the driver store.
  if (request == Request::Uninstall && answer.status == STATUS_OBJECT_NAME_NOT_FOUND)
    return Done(ERROR_DRIVER_PACKAGE_NOT_IN_STORE);
  return Done(win32::ErrorFromStatus(answer.status));
}

}  // namespace

DWORD WINAPI BluetoothSetLocalServiceInfo(HANDLE hRadioIn, const GUID* pClassGuid, ULONG ulInstance,
                                          const BLUETOOTH_LOCAL_SERVICE_INFO* pServiceInfoIn) {
  if (!pClassGuid || !pServiceInfoIn) return Done(ERROR_INVALID_PARAMETER);
  // There is one radio and no way to open another: NULL is the only radio handle.
  if (hRadioIn) return Done(ERROR_INVALID_HANDLE);
  if (ulInstance != 0) return Done(ERROR_NOT_SUPPORTED);
  const auto& name = pServiceInfoIn->szName;
  bool ends = false;
  for (WCHAR c : name) ends = ends || c == 0;
  if (!ends) return Done(ERROR_INVALID_PARAMETER);
  auto request = pServiceInfoIn->Enabled ? Request::ServiceOn : Request::ServiceOff;
  return Done(win32::ErrorFromStatus(win32::computer::Ask(request, GuidText(*pClassGuid)).status));
}

DWORD WINAPI DriverPackageInstallW(LPCWSTR DriverPackageInfPath, DWORD Flags, PCINSTALLERINFO_W pInstallerInfo,
                                   BOOL* pNeedReboot) {
  return Package(Request::Install, DriverPackageInfPath, Flags, pInstallerInfo, pNeedReboot);
}

DWORD WINAPI DriverPackageUninstallW(LPCWSTR DriverPackageInfPath, DWORD Flags, PCINSTALLERINFO_W pInstallerInfo,
                                     BOOL* pNeedReboot) {
  return Package(Request::Uninstall, DriverPackageInfPath, Flags, pInstallerInfo, pNeedReboot);
}
