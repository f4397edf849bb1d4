// Marlix's main dialog and its About box.
#pragma once

#include <wx/wx.h>

#include "win32/windows.h"

// Sizes and positions are in dialog units, as the resources give them; the dialog's font turns
// them into pixels.
class CMarlixDlg : public wxDialog {
 public:
  explicit CMarlixDlg(wxWindow* pParent = nullptr);
  ~CMarlixDlg() override;

  // Creates the dialog from its resource and runs it; the id that ended it, or -1 when it could
  // not be created.
  int DoModal();

 protected:
  void OnInitDialog(wxInitDialogEvent& event);
  void OnSysCommand(wxCommandEvent& event);
  void OnPaint(wxPaintEvent& event);
  wxIcon OnQueryDragIcon();
  void OnBnClickedInstall(wxCommandEvent& event);
  void OnBnClickedUninstall(wxCommandEvent& event);
  void OnContextMenu(wxContextMenuEvent& event);
  void OnCharHook(wxKeyEvent& event);

  DWORD SwitchLocalService(BOOL bEnable);
  BOOL EnableLoadDriverPrivilege();

  wxIcon m_hIcon;
  wxMenu* m_pSysMenu = nullptr;  // the window menu: GTK gives a dialog none of its own

  wxDECLARE_EVENT_TABLE();
};

class CAboutDlg : public wxDialog {
 public:
  CAboutDlg();
  int DoModal();

  wxDECLARE_EVENT_TABLE();
};
