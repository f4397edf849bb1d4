// Marlix's main dialog (install and uninstall), its window menu and the About box.
#include "marlix_dlg.h"

#include <wx/statbmp.h>

#include <cstdio>

#include "marlix.h"
#include "resource.h"
#include "win32/bluetoothapis.h"
#include "win32/difxapi.h"
#include "win32/securitybaseapi.h"
#include "win32/strsafe.h"

namespace {

// {ba675d6a-3011-491b-9926-1ab763619cbe}: the local service the driver loads on.
const GUID BTH_ECHO_SVC_GUID = {0xba675d6a, 0x3011, 0x491b, {0x99, 0x26, 0x1a, 0xb7, 0x63, 0x61, 0x9c, 0xbe}};

// The dialogs' font. Its size gives the dialog unit; the face draws the Chinese captions.
wxFont DialogFont() { return wxFont(wxFontInfo(9).FaceName("WenQuanYi Zen Hei")); }

// A control placed in dialog units, as a resource script places it.
template <class Control, class... Args>
Control* Place(wxDialog* dlg, int x, int y, int cx, int cy, Args&&... args) {
  auto* control = new Control(dlg, std::forward<Args>(args)..., dlg->ConvertDialogToPixels(wxPoint(x, y)),
                              dlg->ConvertDialogToPixels(wxSize(cx, cy)));
  return control;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// About box

wxBEGIN_EVENT_TABLE(CAboutDlg, wxDialog)
wxEND_EVENT_TABLE()

CAboutDlg::CAboutDlg() {}

int CAboutDlg::DoModal() {
  if (!Create(wxGetApp().GetTopWindow(), IDD_ABOUTBOX, "About Marlix", wxDefaultPosition, wxDefaultSize,
              wxCAPTION | wxSYSTEM_MENU | wxCLOSE_BOX))
    return -1;
  SetFont(DialogFont());
  SetClientSize(ConvertDialogToPixels(wxSize(170, 62)));
  Place<wxStaticBitmap>(this, 14, 14, 21, 20, wxID_ANY, wxBitmap(wxGetApp().LoadIcon(IDR_MAINFRAME)));
  Place<wxStaticText>(this, 42, 14, 114, 8, wxID_ANY, "Marlix, Version 1.0");
  Place<wxStaticText>(this, 42, 26, 114, 8, wxID_ANY, "Ferrow driver package installer");
  Place<wxButton>(this, 113, 41, 50, 14, IDOK, "OK")->SetDefault();
  SetAffirmativeId(IDOK);
  SetEscapeId(IDOK);
  CentreOnParent();
  return ShowModal();
}

// ---------------------------------------------------------------------------------------------
// Main dialog

// The message map. GTK sends no WM_QUERYDRAGICON: OnQueryDragIcon has no entry. The window
// menu's commands arrive as menu events; a right click and Alt+Space open that menu.
wxBEGIN_EVENT_TABLE(CMarlixDlg, wxDialog)
  EVT_MENU(IDM_ABOUTBOX, CMarlixDlg::OnSysCommand)
  EVT_MENU(IDM_CLOSE, CMarlixDlg::OnSysCommand)
  EVT_PAINT(CMarlixDlg::OnPaint)
  EVT_BUTTON(IDC_INSTALL, CMarlixDlg::OnBnClickedInstall)
  EVT_BUTTON(IDC_UNINSTALL, CMarlixDlg::OnBnClickedUninstall)
  EVT_INIT_DIALOG(CMarlixDlg::OnInitDialog)
  EVT_CONTEXT_MENU(CMarlixDlg::OnContextMenu)
  EVT_CHAR_HOOK(CMarlixDlg::OnCharHook)
wxEND_EVENT_TABLE()

CMarlixDlg::CMarlixDlg(wxWindow* pParent) { m_hIcon = wxGetApp().LoadIcon(IDR_MAINFRAME); }

CMarlixDlg::~CMarlixDlg() { delete m_pSysMenu; }

int CMarlixDlg::DoModal() {
  if (!Create(nullptr, IDD_MARLIX_DIALOG, "Marlix", wxDefaultPosition, wxDefaultSize,
              wxCAPTION | wxSYSTEM_MENU | wxCLOSE_BOX | wxRESIZE_BORDER))
    return -1;
  SetFont(DialogFont());
  SetClientSize(ConvertDialogToPixels(wxSize(320, 200)));
  Place<wxButton>(this, 209, 179, 50, 14, IDOK, "OK")->SetDefault();
  Place<wxButton>(this, 263, 179, 50, 14, IDCANCEL, "Cancel");
  Place<wxButton>(this, 217, 58, 50, 14, IDC_INSTALL, wxString::FromUTF8("安装驱动"));
  Place<wxButton>(this, 216, 119, 50, 14, IDC_UNINSTALL, wxString::FromUTF8("卸载驱动"));
  // OK and Cancel end the dialog, and with it the application; so does the close box.
  SetAffirmativeId(IDOK);
  SetEscapeId(IDCANCEL);
  return ShowModal();
}

void CMarlixDlg::OnInitDialog(wxInitDialogEvent& event) {
  wxDialog::OnInitDialog(event);

  // The About entry goes at the end of the window menu.
  m_pSysMenu = new wxMenu;
  m_pSysMenu->Append(IDM_CLOSE, "&Close");
  wxString strAboutMenu = wxGetApp().LoadString(IDS_ABOUTBOX);
  if (!strAboutMenu.empty()) {
    m_pSysMenu->AppendSeparator();
    m_pSysMenu->Append(IDM_ABOUTBOX, strAboutMenu);
  }

  // The same icon serves as the big and the small one.
  SetIcon(m_hIcon);

  if (!EnableLoadDriverPrivilege()) {
    // No control gets the initial focus: the dialog keeps it itself. GTK focuses the first
    // control when the window shows, and a dialog that cannot take the focus passes it on to
    // that control, so the dialog takes it once it shows.
    CallAfter([this] {
      SetCanFocus(true);
      SetFocusIgnoringChildren();
    });
  }
}

void CMarlixDlg::OnSysCommand(wxCommandEvent& event) {
  int nID = event.GetId();
  if ((nID & 0xFFF0) == IDM_ABOUTBOX) {
    CAboutDlg dlgAbout;
    dlgAbout.DoModal();
  } else if (nID == IDM_CLOSE) {
    Close();
  } else {
    event.Skip();
  }
}

// A minimised dialog draws its icon centred in the client area.
void CMarlixDlg::OnPaint(wxPaintEvent& event) {
  if (!IsIconized()) {
    event.Skip();
    return;
  }
  wxPaintDC dc(this);
  dc.SetBackground(GetBackgroundColour());
  dc.Clear();
  int cxIcon = wxSystemSettings::GetMetric(wxSYS_ICON_X, this);
  int cyIcon = wxSystemSettings::GetMetric(wxSYS_ICON_Y, this);
  wxRect rect = GetClientRect();
  int x = (rect.GetWidth() - cxIcon + 1) / 2;
  int y = (rect.GetHeight() - cyIcon + 1) / 2;
  dc.DrawIcon(m_hIcon, x, y);
}

wxIcon CMarlixDlg::OnQueryDragIcon() { return m_hIcon; }

void CMarlixDlg::OnBnClickedInstall(wxCommandEvent&) {
  BOOL bNeedReboot = FALSE;
  SwitchLocalService(TRUE);
  DriverPackageInstallW(TEXT("ferrow.inf"), 0, NULL, &bNeedReboot);
}

void CMarlixDlg::OnBnClickedUninstall(wxCommandEvent&) {
  BOOL bNeedReboot = FALSE;
  SwitchLocalService(FALSE);
  DriverPackageUninstallW(TEXT("ferrow.inf"), 0, NULL, &bNeedReboot);
}

void CMarlixDlg::OnContextMenu(wxContextMenuEvent&) {
  if (m_pSysMenu) PopupMenu(m_pSysMenu);
}

void CMarlixDlg::OnCharHook(wxKeyEvent& event) {
  if (event.GetKeyCode() == WXK_SPACE && event.GetModifiers() == wxMOD_ALT && m_pSysMenu) {
    PopupMenu(m_pSysMenu, 0, 0);
    return;
  }
  event.Skip();
}

DWORD CMarlixDlg::SwitchLocalService(BOOL bEnable) {
  BLUETOOTH_LOCAL_SERVICE_INFO svcInfo = {};
  svcInfo.Enabled = bEnable;
  if (FAILED(StringCchCopyW(svcInfo.szName, sizeof(svcInfo.szName) / sizeof(WCHAR), TEXT("BthEchoSampleSrv")))) {
    printf("Copying svc name failed\n");
    return 0;
  }
  DWORD err = BluetoothSetLocalServiceInfo(NULL, &BTH_ECHO_SVC_GUID, 0, &svcInfo);
  if (err != ERROR_SUCCESS) printf("BluetoothSetLocalServiceInfo failed, err = %d\n", int(err));
  return err;
}

BOOL CMarlixDlg::EnableLoadDriverPrivilege() {
  HANDLE hToken;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_ADJUST_PRIVILEGES | TOKEN_QUERY, &hToken)) {
    printf("OpenProcessToken failed, err = %d\n", int(GetLastError()));
    return FALSE;
  }
  TOKEN_PRIVILEGES tp = {};
  if (!LookupPrivilegeValueW(NULL, SE_LOAD_DRIVER_NAME, &tp.Privileges[0].Luid)) {
    printf("LookupPrivilegeValue failed, err = %d\n", int(GetLastError()));
    CloseHandle(hToken);
    return FALSE;
  }
  tp.PrivilegeCount = 1;
  tp.Privileges[0].Attributes = SE_PRIVILEGE_ENABLED;
  // The returned BOOL does not say whether the privilege was assigned; the last error does.
  AdjustTokenPrivileges(hToken, FALSE, &tp, sizeof(TOKEN_PRIVILEGES), NULL, NULL);
  DWORD err = GetLastError();
  BOOL bResult = TRUE;
  if (err != ERROR_SUCCESS) {
    printf("AdjustTokenPrivileges failed, err = %d\n", int(err));
    bResult = FALSE;
  }
  CloseHandle(hToken);
  return bResult;
}
