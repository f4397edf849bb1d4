// Driver package installation. A package is named by its INF file; the computer looks a bare
// file name up in ferrowd's package directory (its --packages) and takes no path. Installing
// binds the driver to its device nodes, present and future; uninstalling removes those devices.
// Needs the load-driver privilege. The computer never asks for a reboot.
#pragma once

#include "win32/windows.h"

typedef struct _INSTALLERINFO_W {
  LPWSTR pApplicationId;
  LPWSTR pDisplayName;
  LPWSTR pProductName;
  LPWSTR pMfgName;
} INSTALLERINFO_W;
typedef const INSTALLERINFO_W* PCINSTALLERINFO_W;

// Flags other than 0 and an installer registration are not offered by this computer
// (ERROR_NOT_SUPPORTED). Each returns a Win32 error code; *pNeedReboot, when given, is FALSE.
DWORD WINAPI DriverPackageInstallW(LPCWSTR DriverPackageInfPath, DWORD Flags, PCINSTALLERINFO_W pInstallerInfo,
                                   BOOL* pNeedReboot);
DWORD WINAPI DriverPackageUninstallW(LPCWSTR DriverPackageInfPath, DWORD Flags, PCINSTALLERINFO_W pInstallerInfo,
                                     BOOL* pNeedReboot);
