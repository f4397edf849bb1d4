// Marlix's resources: dialog, string, icon and control ids.
#pragma once

// The dialog manager's own command ids.
#define IDOK 1
#define IDCANCEL 2

#define IDD_ABOUTBOX 100
#define IDS_ABOUTBOX 101
#define IDD_MARLIX_DIALOG 102
#define IDR_MAINFRAME 128
#define IDC_UNINSTALL 1001
#define IDC_INSTALL 1002

// Commands of the window menu: the About entry, and closing the window (the toolkit's close
// command: menu ids stay below 0x8000 here).
#define IDM_ABOUTBOX 0x0010
#define IDM_CLOSE wxID_CLOSE

#define MARLIX_VERSION "1.0.0.1"
