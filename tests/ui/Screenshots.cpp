// Writes PNG pictures of the main window and the user-ID prompt (English and German), the text
// viewer and the error dialogs (./run screenshot): on X with the frames of its window manager,
// on Windows (under Wine) with the frames the desktop draws.
// Usage: cryptmend_screenshots OUTDIR MAILFILE
#include <wx/evtloop.h>
#include <wx/utils.h>
#ifdef __WXMSW__
#include <wx/dcmemory.h>
#include <wx/dcscreen.h>
#include <wx/msw/wrapwin.h>
#endif

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <vector>

#include "ui/MailRepairMain.h"
#ifndef __WXMSW__
#include "ScreenFrames.h"
#endif
#include "UiTest.h"
#include "env/Translate.h"
#include "ui/Show.h"
#include "ui/dialogs/KeyPrompt.h"
#include "ui/dialogs/MessageDialogs.h"
#include "ui/forms/Forms.h"

namespace {

wxString gOut;
#ifndef __WXMSW__
// Whether a window manager runs on the display: then pictures show the frames a user sees.
bool gWm = false;
#endif

using cm::test::PumpUntil;

#ifdef __WXMSW__
// Windows draws the frames itself: the window's screen rectangle, frame included, copied from
// the screen once the window is active and painted.
void Shoot(wxTopLevelWindow* w, const char* name) {
  const wxString file = gOut + wxFILE_SEP_PATH + name;
  // An active window, as a user sees it: a highlighted title bar and focus.
  const HWND hwnd = static_cast<HWND>(w->GetHWND());
  ::SetForegroundWindow(hwnd);
  if (!PumpUntil([&] { return ::GetForegroundWindow() == hwnd; }, 3000))
    std::fprintf(stderr, "not activated: %s\n", file.utf8_str().data());
  // Time for the frame and the window to be redrawn as active.
  // Wine does not always tell the program's first window that it became the active one: its
  // frame would stay drawn as inactive.
  ::SendMessageW(hwnd, WM_NCACTIVATE, TRUE, 0);
  ::RedrawWindow(hwnd, nullptr, nullptr,
                 RDW_FRAME | RDW_INVALIDATE | RDW_ALLCHILDREN | RDW_UPDATENOW);
  cm::test::Pump(300);
  const wxRect r = w->GetScreenRect();
  wxBitmap picture(r.width, r.height, 24);
  {
    wxScreenDC screen;
    wxMemoryDC memory(picture);
    memory.Blit(0, 0, r.width, r.height, &screen, r.x, r.y);
  }
  if (picture.ConvertToImage().SaveFile(file, wxBITMAP_TYPE_PNG))
    std::printf("%s\n", file.utf8_str().data());
  else
    std::fprintf(stderr, "failed: %s\n", file.utf8_str().data());
}
#else
// Returns the grab command for a managed window: activated, then taken with its frame.
wxString FramedGrab(wxTopLevelWindow* w, const wxString& file) {
  const unsigned long xid = cm::shots::ClientXid(w->GetHandle());
  if (xid == 0 || !PumpUntil([&] { return cm::shots::IsFramed(xid); }, 3000)) return "";
  // An active window, as a user sees it: a highlighted title bar and focus.
  cm::shots::RequestActivation(xid);
  if (!PumpUntil([&] { return cm::shots::IsActiveWindow(xid) && w->IsActive(); }, 3000))
    std::fprintf(stderr, "not activated: %s\n", file.utf8_str().data());
  // Time for the frame and the window to be redrawn as active.
  cm::test::Pump(300);
  return wxString::Format("import -frame -window 0x%lx %s", xid, file);
}

// Returns the grab command that cuts a window's screen rectangle out of the root window: with
// no window manager there is no frame to take.
wxString CroppedGrab(wxTopLevelWindow* w, const wxString& file) {
  w->Raise();
  cm::test::Pump(300);
  const wxRect r = w->GetScreenRect();
  return wxString::Format("import -window root -crop %dx%d+%d+%d +repage %s", r.width, r.height,
                          r.x, r.y, file);
}

// Writes a PNG of a top-level window into OUTDIR/name.
void Shoot(wxTopLevelWindow* w, const char* name) {
  const wxString file = gOut + wxFILE_SEP_PATH + name;
  wxString cmd = gWm ? FramedGrab(w, file) : "";
  if (cmd.empty()) cmd = CroppedGrab(w, file);
  // A synchronous run disables all windows by default: GTK would draw them greyed while the
  // grabber reads the screen.
  if (wxExecute(cmd, wxEXEC_SYNC | wxEXEC_NODISABLE) != 0)
    std::fprintf(stderr, "failed: %s\n", cmd.utf8_str().data());
  else
    std::printf("%s\n", file.utf8_str().data());
}
#endif

// A key ring as the prompt lists it: the picture needs no gpg.
std::vector<cm::TGpgKey> SampleKeys() {
  cm::TGpgKey ann, bob;
  ann.Fingerprint = "4F1B9C3A27D8E605B1C47A9E3F2A9C01D4E5B678";
  ann.KeyId = "3F2A9C01D4E5B678";
  ann.UserId = "Ann Example <ann@example.org>";
  bob.Fingerprint = "0C8D77E1A94B2F36C5D1E08A7B6C5D4E3F2A1B09";
  bob.KeyId = "7B6C5D4E3F2A1B09";
  bob.UserId = "Bob Maintainer (work) <bob.maintainer@example.com>";
  bob.Expires = 1861920000;                // 2029-01-01
  ann.Created = bob.Created = 1704067200;  // 2024-01-01
  ann.HasSecret = true;
  ann.EncryptionKeyIds = {ann.KeyId};
  bob.EncryptionKeyIds = {bob.KeyId};
  cm::TGpgKey old = ann, gone = bob;
  old.KeyId = "5D1E08A7B6C5D4E3";
  old.Fingerprint = "8A7B6C5D1E08A7B6C5D4E3F2A1B090C8D77E1A94";
  old.UserId = "Ann Example (2019) <ann@example.org>";
  old.Created = 1546300800;  // 2019-01-01
  old.Expires = 1709251200;  // 2024-03-01
  old.Validity = 'e';
  gone.KeyId = "E605B1C47A9E3F2A";
  gone.Fingerprint = "27D8E605B1C47A9E3F2A9C014F1B9C3AD4E5B678";
  gone.UserId = "Carl Former <carl@example.net>";
  gone.Validity = 'r';
  return {ann, bob, old, gone};
}

// Pictures the prompt of "Repair" with the sample keys, the row picked (an expired key's row
// shows the refusal).
void ShootPrompt(wxWindow* parent, const char* name, long row = 1) {
  cm::TKeyPromptDialog prompt(parent, wxString::FromUTF8(cm::Tr("Encrypt using public key")),
                              wxString::FromUTF8(cm::Tr("User ID:")), SampleKeys());
  cm::test::WhenModal([&](wxDialog* d) {
    prompt.lvKeys->SetItemState(row, wxLIST_STATE_SELECTED | wxLIST_STATE_FOCUSED,
                                wxLIST_STATE_SELECTED | wxLIST_STATE_FOCUSED);
    prompt.PickKey(row);
    Shoot(d, name);
    d->EndModal(wxID_CANCEL);
  });
  prompt.ShowModal();
}

// Pictures the refusal of a user ID that names several keys: a long text, wrapped.
void ShootAmbiguous(const char* name) {
  cm::test::WhenModal([name](wxDialog* d) {
    Shoot(d, name);
    d->EndModal(1);
  });
  cm::ReportError(wxString::FromUTF8(cm::TrFormat(
      "The user ID \"%s\" names %u keys (%s). Give the one to encrypt for by its fingerprint. "
      "Nothing was changed.",
      "ann@example.org", 2u,
      "3F2A9C01D4E5B678 Ann Example <ann@example.org>; 5D1E08A7B6C5D4E3 Ann Example (work) "
      "<ann@example.org>")));
}

}  // namespace

// Pictures the window during a run (section 162 of 300, its time left) and the summary of a run
// that was done.
void ShootRun(cm::TfrmMailDecrypt* w, const char* running, const char* summary) {
  w->SetRunning(true);
  w->SetStatus(cm::TrFormat("Processing section: %u", 162u));
  // The text as the meter gives it after 161 sections in 40 seconds.
  w->Progress(162, 300);
  w->laProgress->SetLabel(wxString::FromUTF8(cm::SectionProgressText(162, 300, 161, 40)));
  cm::test::Pump(50);
  Shoot(w, running);
  w->SetRunning(false);
  cm::TRunResult result;
  result.Sections.resize(2);
  for (cm::TSectionReport& r : result.Sections) r.Outcome = cm::TSectionOutcome::Replaced;
  result.SectionsReplaced = 2;
  result.BackupFile = "/home/ann/.thunderbird/ann.default/Mail/Local Folders/.Inbox.bak";
  cm::TGpgKey key;
  key.KeyId = "58A206485F6804D2";
  key.UserId = "Ann Example <ann@example.org>";
  result.Recipients = {key};
  cm::test::WhenModal([summary](wxDialog* d) {
    Shoot(d, summary);
    d->EndModal(wxID_OK);
  });
  cm::ShowTextWindow(wxString::FromUTF8(cm::Tr("Repair summary")),
                     wxString::FromUTF8(cm::RunEndText(result)), 0);
}

// A profile made from the mail file: two accounts, a file without sections, an offline IMAP copy.
wxString MakeProfile(const wxString& mail) {
  namespace fs = std::filesystem;
  const fs::path home = fs::temp_directory_path() / "cm-shot-profile";
  fs::remove_all(home);
  const fs::path profile = home / "k3x9.default-release";
  for (const char* rel : {"Mail/Local Folders/Inbox", "Mail/pop.example.org/Inbox",
                          "ImapMail/imap.example.org/INBOX"}) {
    fs::create_directories((profile / rel).parent_path());
    fs::copy_file(mail.utf8_string(), profile / rel);
  }
  std::ofstream(profile / "Mail/Local Folders/Trash", std::ios::binary)
      << "From - Mon Jan 3 10:00:00 2024\r\n\r\nplain\r\n";
  // The IMAP account whose offline copy that is: a row of its own after the files.
  std::ofstream(profile / "prefs.js", std::ios::binary)
      << "user_pref(\"mail.accountmanager.accounts\", \"account1\");\n"
         "user_pref(\"mail.account.account1.server\", \"server1\");\n"
         "user_pref(\"mail.server.server1.type\", \"imap\");\n"
         "user_pref(\"mail.server.server1.name\", \"ann@example.org\");\n"
         "user_pref(\"mail.server.server1.hostname\", \"imap.example.org\");\n"
         "user_pref(\"mail.server.server1.userName\", \"ann\");\n"
         "user_pref(\"mail.server.server1.socketType\", 3);\n"
         "user_pref(\"mail.server.server1.authMethod\", 10);\n";
  return wxString::FromUTF8(profile.string());
}

void ShootProfile(const wxString& profile, const char* name) {
  auto* w = new cm::TfrmMailDecrypt;
  cm::frmMailDecrypt = w;
  wxTheApp->SetTopWindow(w);
  w->Move(40, 40);
  w->Show();
  w->LoadProfile(profile);
  w->lvFiles->CheckItem(3, false);  // one the user took out
  Shoot(w, name);
  w->Destroy();
  cm::test::Pump(50);
}

// Pictures the password dialog of an account that signs in through its provider's web page.
void ShootSignIn(const char* name) {
  cm::TImapAccount account;
  account.Name = "ann@example.org";
  account.Url = cm::TImapUrl{true, "ann", "imap.example.org", 993, ""};
  account.OAuth2 = true;
  cm::TSignInDialog dialog(cm::frmMailDecrypt, cm::SignInRequestFor(account));
  cm::test::WhenModal([&](wxDialog* d) {
    dialog.edPassword->SetValue("app-password");
    Shoot(d, name);
    d->EndModal(wxID_CANCEL);
  });
  dialog.ShowModal();
}

// Pictures the passphrase dialog that stands in for a pinentry (the sign-in dialog without its
// file row).
void ShootPassphrase(const char* name) {
  cm::TSignInDialog dialog(cm::frmMailDecrypt, cm::PassphraseRequest(false));
  cm::test::WhenModal([&](wxDialog* d) {
    dialog.edPassword->SetValue("secret words");
    Shoot(d, name);
    d->EndModal(wxID_CANCEL);
  });
  dialog.ShowModal();
}

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s OUTDIR MAILFILE\n", argv[0]);
    return 2;
  }
  wxApp::SetInstance(new cm::TMailRepairApp);
  // The application's title comes from the program's name: start under the name users start.
  char program[] = "cryptmend";
  char* wxArgv[] = {program, nullptr};
  int wxArgc = 1;
  if (!wxEntryStart(wxArgc, wxArgv)) return 2;
  gOut = wxString::FromUTF8(argv[1]);
#ifndef __WXMSW__
  gWm = cm::shots::WaitForWindowManager(5000);
  if (!gWm) std::fprintf(stderr, "no window manager: pictures without frames\n");
#endif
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
    ShootPrompt(w, "key-prompt.png");
    ShootPrompt(w, "key-prompt-refused.png", 2);
    ShootAmbiguous("ambiguous-user-id.png");
    ShootRun(w, "main-window-running.png", "run-summary.png");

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
      Shoot(d, "section-failed.png");
      d->EndModal(1);
    });
    // A section gpg could not re-encrypt: its number, its mail and gpg's reason.
    cm::ReportError(
        "Section 2 could not be re-encrypted: no secret key for key ID 3F2A9C01D4E5B678.\n"
        "Date: Tue, 2 Jan 2024 10:00:00 +0100\nFrom: Ann Example <ann@example.org>\n"
        "Subject: The minutes\nThe mail file was left as it is.");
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
    const wxString profile = MakeProfile(mail);
    ShootProfile(profile, "main-window-profile.png");
    ShootSignIn("sign-in.png");
    ShootPassphrase("passphrase.png");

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
    ShootPrompt(de, "key-prompt-de.png");
    ShootPrompt(de, "key-prompt-refused-de.png", 2);
    ShootAmbiguous("ambiguous-user-id-de.png");
    ShootRun(de, "main-window-running-de.png", "run-summary-de.png");
    cm::test::WhenModal([](wxDialog* d) {
      Shoot(d, "error-dialog-de.png");
      d->EndModal(1);
    });
    cm::ReportError(wxString::FromUTF8(cm::Tr("File not found!")));
    de->Destroy();
    cm::test::Pump(50);
    ShootProfile(profile, "main-window-profile-de.png");
    ShootSignIn("sign-in-de.png");
    ShootPassphrase("passphrase-de.png");
    std::filesystem::remove_all(std::filesystem::path(profile.utf8_string()).parent_path());
  }
  wxEntryCleanup();
  return 0;
}
