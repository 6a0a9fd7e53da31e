// Writes PNG pictures of the main window (English and German), the text viewer and the error
// dialogs (./run screenshot).
// Usage: cryptmend_screenshots OUTDIR MAILFILE
#include <wx/evtloop.h>
#include <wx/utils.h>

#include <cstdio>
#include <memory>

#include "MailRepairMain.h"
#include "Show.h"
#include "UiTest.h"
#include "dialogs/MessageDialogs.h"
#include "env/Translate.h"
#include "forms/Forms.h"

namespace {

wxString gOut;

// Grabs a window's screen rectangle from the X server's root window.
void Shoot(wxWindow* w, const char* name) {
  // An active window: GTK draws an inactive one dimmed.
  w->Raise();
  cm::test::Pump(300);
  const wxRect r = w->GetScreenRect();
  const wxString file = gOut + "/" + name;
  const wxString cmd = wxString::Format("import -window root -crop %dx%d+%d+%d +repage %s", r.width,
                                        r.height, r.x, r.y, file);
  if (wxExecute(cmd, wxEXEC_SYNC) != 0)
    std::fprintf(stderr, "failed: %s\n", cmd.utf8_str().data());
  else
    std::printf("%s\n", file.utf8_str().data());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s OUTDIR MAILFILE\n", argv[0]);
    return 2;
  }
  wxApp::SetInstance(new cm::TMailRepairApp);
  int wxArgc = 1;
  if (!wxEntryStart(wxArgc, argv)) return 2;
  gOut = wxString::FromUTF8(argv[1]);
  const wxString mail = wxString::FromUTF8(argv[2]);
  {
    auto loop = std::make_unique<wxEventLoop>();
    wxEventLoopActivator activate(loop.get());
    cm::PrepareProgram(1, wxTheApp->argv);
    const cm::TFileDialogFn chooseMail = [&](wxWindow*, const cm::TFileDialogRequest&,
                                             wxString* path) {
      *path = mail;
      return true;
    };
    auto* w = new cm::TfrmMailDecrypt;
    cm::frmMailDecrypt = w;
    wxTheApp->SetTopWindow(w);
    w->Move(40, 40);
    w->Show();
    w->FileDialog = chooseMail;
    w->btTbFileClick();
    w->SetStatus("Done!");
    Shoot(w, "main-window.png");

    cm::test::WhenModal([](wxDialog* d) {
      Shoot(d, "viewer.png");
      d->EndModal(wxID_OK);
    });
    cm::ShowTextWindow("",
                       "gpg: encrypted with 255-bit ECDH key, ID 0x1234ABCD\n"
                       "gpg: WARNING: message was not integrity protected\n"
                       "      \"Old <old@example.org>\"",
                       0);
    cm::test::WhenModal([](wxDialog* d) {
      Shoot(d, "error-dialog.png");
      d->EndModal(1);
    });
    cm::ReportError("File not found!");
    cm::test::WhenModal([](wxDialog* d) {
      Shoot(d, "general-error.png");
      d->EndModal(1);
    });
    try {
      throw std::runtime_error("I/O error 32");
    } catch (...) {
      cm::ShowCurrentException();
    }
    w->Destroy();
    cm::test::Pump(50);

    // The same window and error started as "cryptmend /lang:de" starts them.
    wxWCharBuffer program = wxString("cryptmend").wchar_str();
    wxWCharBuffer lang = wxString("/lang:de").wchar_str();
    wxChar* argvDe[] = {program.data(), lang.data(), nullptr};
    cm::PrepareProgram(2, argvDe);
    auto* de = new cm::TfrmMailDecrypt;
    cm::frmMailDecrypt = de;
    wxTheApp->SetTopWindow(de);
    de->Move(40, 40);
    de->Show();
    de->FileDialog = chooseMail;
    de->btTbFileClick();
    de->SetStatus(cm::Tr("Done!"));
    Shoot(de, "main-window-de.png");
    cm::test::WhenModal([](wxDialog* d) {
      Shoot(d, "error-dialog-de.png");
      d->EndModal(1);
    });
    cm::ReportError(wxString::FromUTF8(cm::Tr("File not found!")));
    de->Destroy();
    cm::test::Pump(50);
  }
  wxEntryCleanup();
  return 0;
}
