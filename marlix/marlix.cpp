// Marlix: switches on the local Bluetooth service and installs the Ferrow driver package, or
// switches it off and removes the package, on the computer ferrowd runs. This file holds the
// application class and its start.
#include "marlix.h"

#include <CLI/CLI.hpp>
#include <cstdio>

#include "marlix_dlg.h"
#include "res/marlix.xpm"
#include "resource.h"
#include "win32/process.h"

wxIMPLEMENT_APP_NO_MAIN(CMarlixApp);

int CMarlixApp::m_nExitCode = 1;

CMarlixApp::CMarlixApp() {
  // Nothing of the restart manager's exists here: a run keeps no state to restore.
}

wxIcon CMarlixApp::LoadIcon(int nIDResource) const {
  return nIDResource == IDR_MAINFRAME ? wxIcon(marlix_xpm) : wxIcon();
}

wxString CMarlixApp::LoadString(int nIDResource) const {
  return nIDResource == IDS_ABOUTBOX ? wxString("&About Marlix...") : wxString();
}

bool CMarlixApp::OnInit() {
  // The common controls, shell and visual managers are the toolkit's; wxEntry has set them up.
  if (!wxApp::OnInit()) return false;
  // Settings would be kept under the vendor's name, as under a registry key; none are.
  SetVendorName("Local AppWizard-Generated Applications");

  CMarlixDlg dlg;
  SetTopWindow(&dlg);
  int nResponse = dlg.DoModal();
  if (nResponse == -1) {
    wxLogDebug("Warning: dialog creation failed, so application is terminating unexpectedly.");
    wxLogDebug("Warning: if you are using MFC controls on the dialog, you cannot #define _AFX_NO_MFC_CONTROLS_IN_DIALOGS.");
  } else {
    m_nExitCode = 0;
  }
  // The dialog was the whole run: no message loop follows.
  return false;
}

int main(int argc, char** argv) {
  CLI::App cli{"Marlix: installs or removes the Ferrow driver package on the computer ferrowd runs"};
  std::string socket = win32::DefaultComputer();
  cli.add_option("--socket", socket, "ferrowd's socket: the computer this program runs on")->capture_default_str();
  cli.set_version_flag("--version", "Marlix " MARLIX_VERSION);
  CLI11_PARSE(cli, argc, argv);

  // Messages are printed as they happen, also into a pipe.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  std::string error;
  if (!win32::AttachProcess(socket, error)) {
    std::fprintf(stderr, "marlix: cannot run on the computer: %s\n", error.c_str());
    return 1;
  }
  // The toolkit sees no options of ours.
  int wxArgc = 1;
  char* wxArgv[] = {argv[0], nullptr};
  wxEntry(wxArgc, wxArgv);
  win32::DetachProcess();
  return CMarlixApp::m_nExitCode;
}
