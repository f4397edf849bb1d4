// Marlix: the application class.
#pragma once

#include <wx/wx.h>

class CMarlixApp : public wxApp {
 public:
  CMarlixApp();

  bool OnInit() override;

  // Resources by id.
  wxIcon LoadIcon(int nIDResource) const;
  wxString LoadString(int nIDResource) const;

  // The process's exit status: 0 once the dialog has run.
  static int m_nExitCode;
};

wxDECLARE_APP(CMarlixApp);
