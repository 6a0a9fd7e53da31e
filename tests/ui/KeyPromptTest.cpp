// The user-ID prompt of "Repair" with the real gpg: the keys of the key ring to pick from (those
// gpg will not encrypt for greyed and refused), typing, Cancel, and the check box that keeps
// sections no key here can open.
#include <gtest/gtest.h>
#include <wx/timer.h>
#include <wx/uiaction.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <vector>

#include "GpgTestHome.h"
#include "UiTest.h"
#include "ui/MailRepairMain.h"
#include "ui/Show.h"
#include "ui/dialogs/KeyPrompt.h"

namespace cm {
namespace {

namespace fs = std::filesystem;
using test::ClickAt;
using test::IsMessage;
using test::IsPrompt;
using test::IsViewer;
using test::Press;
using test::ReadBytes;
using test::Row;
using test::TStep;
using test::WhenModals;

// Acts once on the first modal dialog other than outer while it lives: a question that outer
// asks from its own event handler, or one that must not be there.
class TInnerModal : public wxTimer {
 public:
  // Starts a repeating timer. A modal dialog runs its own event loop, so the ticks still arrive
  // while the code that opened the dialog is blocked, which is what lets a test answer a question
  // raised inside its own click.
  TInnerModal(wxDialog* outer, std::function<void(wxDialog*)> action)
      : Outer(outer), Action(std::move(action)) {
    Start(20);
  }
  // The end of the scope ends the watch, so a dialog opened afterwards is left to the next watcher
  // or to the steps of WhenModals.
  ~TInnerModal() override { Stop(); }
  // Looks through the top-level windows on each tick and returns quietly when no other modal
  // dialog is up yet; the next tick tries again.
  void Notify() override {
    for (wxWindow* w : wxTopLevelWindows) {
      auto* dlg = dynamic_cast<wxDialog*>(w);
      if (dlg && dlg != Outer && dlg->IsModal() && dlg->IsShown()) {
        // Stopped before the action and not after it: the action may run events itself, and a
        // further tick would then act on the same dialog twice.
        Stop();
        Action(dlg);
        return;
      }
    }
  }

 private:
  wxDialog* Outer;
  std::function<void(wxDialog*)> Action;
};

// The creation date expected in the list for keys that the test makes now, written with ExpiryText
// so that it has the form of the other dates.
std::string Today() { return ExpiryText(static_cast<int64_t>(std::time(nullptr))); }

class KeyPrompt : public testing::Test {
 protected:
  void SetUp() override {
    Mail = Scratch / "Inbox";
    W = new TfrmMailDecrypt;
    // Answers a file dialog as if it had been cancelled, so that none can open and block the test.
    W->FileDialog = [](wxWindow*, const TFileDialogRequest&, wxString*) { return false; };
    W->Show();
    test::Pump(30);
  }
  void TearDown() override {
    if (W) W->Destroy();
    test::Pump(20);
  }
  void WriteMail(const std::vector<std::string>& sectionRecipients) {
    std::string text;
    for (size_t i = 0; i < sectionRecipients.size(); ++i) {
      const std::string n = std::to_string(i + 1);
      text += "From - Mon Jan " + n + " 10:00:00 2024\r\nSubject: letter " + n + "\r\n\r\n";
      text += Home.Encrypt("Letter " + n + ".\n", sectionRecipients[i], "letter" + n + ".txt");
    }
    test::WriteBytes(Mail, text);
    // Read back from the disk, so that later comparisons are against the bytes the run found.
    Original = ReadBytes(Mail);
    W->leTbMailFile->SetValue(wxString::FromUTF8(Mail));
  }
  void ClickRepair() { Press(W->btnDecrypt); }
  static std::vector<std::string> Sections(const std::string& text) { return test::Sections(text); }
  // Takes the first fpr record, which belongs to the primary key; those of subkeys follow it. The
  // "=" asks gpg for an exact match of the user ID. The result is empty when nothing is found, and
  // callers that cut it with substr(24) therefore need a key that exists.
  std::string FingerprintOf(const std::string& uid) {
    const std::string listing = Home.Gpg({"--with-colons", "--list-keys", "=" + uid}).Stdout;
    const size_t at = listing.find("\nfpr:");
    // The fingerprint is the tenth field: a newline, "fpr" and nine colons make 13 characters, and
    // 40 hex digits follow.
    return at == std::string::npos ? "" : listing.substr(at + 13, 40);  // "\nfpr:::::::::"
  }
  // A key that expired in 2020, made with gpg's clock set back.
  void MakeExpiredKey(const std::string& uid) {
    // Both gpg calls below need the same clock: made on 2020-01-01 and valid for one day, the key
    // expires on 2020-01-02. The empty passphrase with loopback keeps gpg from asking for one.
    const std::vector<std::string> past = {"--faked-system-time", "20200101T000000",
                                           "--pinentry-mode",     "loopback",
                                           "--passphrase",        ""};
    std::vector<std::string> args = past;
    args.insert(args.end(), {"--quick-gen-key", uid, "ed25519", "cert,sign", "1d"});
    ASSERT_EQ(Home.Gpg(args).ExitCode, 0);
    args = past;
    // The primary key can certify and sign but not encrypt, so an encryption subkey is added.
    // Without it gpg would refuse the key for lack of a subkey and not for its date. This call
    // wants a fingerprint, not a user ID.
    args.insert(args.end(), {"--quick-add-key", FingerprintOf(uid), "cv25519", "encr", "1d"});
    ASSERT_EQ(Home.Gpg(args).ExitCode, 0);
  }
  // A key revoked through the revocation certificate gpg stored when it made the key.
  void MakeRevokedKey(const std::string& uid) {
    const std::string fpr = Home.MakeKey(uid);
    std::string cert = ReadBytes(Home.Home() + "/openpgp-revocs.d/" + fpr + ".rev");
    // The stored certificate has a colon before its first armor line, which makes it unreadable as
    // armor. The match begins at that colon, so erasing one character at this place is enough for
    // the import.
    const size_t at = cert.find(":-----BEGIN");
    ASSERT_NE(at, std::string::npos);
    cert.erase(at, 1);  // gpg guards the certificate against an import by mistake
    ASSERT_EQ(Home.Gpg({"--import"}, cert).ExitCode, 0);
  }

  test::TGpgTestHome Home;
  test::TScratchDir Scratch;
  std::string Mail, Original;
  TfrmMailDecrypt* W = nullptr;
};

TEST_F(KeyPrompt, ListsTheKeyRingAndAPickedRowRepairsForItsKey) {
  MakeExpiredKey("Expired <expired@example.org>");
  MakeRevokedKey("Revoked <revoked@example.org>");
  WriteMail({"old@example.org", "old@example.org"});
  // Sets, so that the order in which the key ring is listed does not matter.
  std::set<std::vector<std::string>> rows;
  std::string editAtStart, editAfterClick = "not clicked", question;
  bool keepAtStart = true, closedByDoubleClick = false;
  std::string unexpected;
  WhenModals({{IsPrompt,
               [&](wxDialog* d) {
                 auto* prompt = dynamic_cast<TKeyPromptDialog*>(d);
                 ASSERT_NE(prompt, nullptr);
                 EXPECT_EQ(prompt->GetTitle(), "Encrypt using public key");
                 EXPECT_EQ(prompt->laPrompt->GetLabel(), "User ID:");
                 editAtStart = prompt->edUserId->GetValue().utf8_string();
                 keepAtStart = prompt->cbKeep->GetValue();
                 // Stays at -1 if the key is not listed, which the assertions after the loop catch
                 // before a row number is used for a click.
                 long newRow = -1, oldRow = -1;
                 for (long r = 0; r < prompt->lvKeys->GetItemCount(); ++r) {
                   rows.insert(Row(prompt->lvKeys, r));
                   if (Row(prompt->lvKeys, r)[0] == Home.NewUid) newRow = r;
                   if (Row(prompt->lvKeys, r)[0] == Home.OldUid) oldRow = r;
                 }
                 ASSERT_GE(newRow, 0);
                 ASSERT_GE(oldRow, 0);
                 // The prompt is brought to the front and given time to be drawn, since the clicks
                 // that follow have to land on it.
                 prompt->Raise();
                 test::Pump(100);
                 // A single click selects: it puts the key's fingerprint into the edit field and
                 // leaves the prompt open. The value is kept here and compared after the run.
                 EXPECT_TRUE(test::ClickRow(prompt->lvKeys, oldRow));
                 editAfterClick = prompt->edUserId->GetValue().utf8_string();
                 // The second row by a double click: picked, asked about, and the prompt
                 // answered with OK.
                 {
                   // The question opens from within ClickRow, while this step is still running, so
                   // a later step of WhenModals could not answer it.
                   const TInnerModal yes(prompt, [&](wxDialog* q) {
                     question = test::StaticTexts(q);
                     test::SendCharHook(q, WXK_RETURN);
                   });
                   EXPECT_TRUE(test::ClickRow(prompt->lvKeys, newRow, true));
                 }
                 closedByDoubleClick = !prompt->IsModal();
                 // If the double click did not close the prompt, it is closed here. Otherwise
                 // ShowModal would not return and the test would hang instead of failing.
                 if (prompt->IsModal()) prompt->EndModal(wxID_CANCEL);
               }},
              // The run's end.
              {IsViewer, [](wxDialog* d) { d->EndModal(wxID_OK); }}},
             &unexpected);
  ClickRepair();
  EXPECT_EQ(unexpected, "");
  EXPECT_EQ(editAtStart, "");
  EXPECT_FALSE(keepAtStart);
  // The window offers the whole key ring: Old and New with their secret key here, and the
  // expired and the revoked key with the reason.
  std::set<std::vector<std::string>> want = {
      {Home.OldUid, Home.OldFpr.substr(24), "yes", Today(), "never", ""},
      {Home.NewUid, Home.NewFpr.substr(24), "yes", Today(), "never", ""},
  };
  // The rows of the expired and the revoked key are taken over as listed, so the comparison is
  // strict for Old and New alone. A missing row would slip through it, which is why the count of
  // four is asserted as well; the columns of these two are checked in the next test.
  for (const auto& row : rows)
    if (row[0] == "Expired <expired@example.org>" || row[0] == "Revoked <revoked@example.org>")
      want.insert(row);
  EXPECT_EQ(rows, want);
  ASSERT_EQ(rows.size(), 4u);
  // The field gets the full fingerprint and not the user ID, which several keys may share.
  EXPECT_EQ(editAfterClick, Home.OldFpr);
  // The confirmation names the sections of the file.
  EXPECT_EQ(question, "Encrypt 2 sections for " + Home.NewUid + "?");
  ASSERT_TRUE(closedByDoubleClick);

  EXPECT_EQ(W->StatusBar->GetStatusText(), "Done!");
  EXPECT_EQ(ReadBytes(BackupName(Mail)), Original);
  const std::vector<std::string> repaired = Sections(ReadBytes(Mail));
  ASSERT_EQ(repaired.size(), 2u);
  Home.DeleteSecretKey(Home.OldFpr);  // only the picked key opens the new sections
  for (size_t i = 0; i < 2; ++i) {
    const auto dec = Home.Decrypt(repaired[i]);
    EXPECT_EQ(dec.ExitCode, 0);
    EXPECT_EQ(dec.Plaintext, "Letter " + std::to_string(i + 1) + ".\n");
  }
}

// The whole key ring: a public key without its secret key, an expired and a revoked one, shown
// greyed with the reason and refused in the prompt itself; a double click asks first, naming the
// key and the count of sections.
TEST_F(KeyPrompt, ListsTheWholeKeyRingAndRefusesKeysGpgWillNotEncryptFor) {
  // The keys are made before the prompt, because KeyRingKeys() is called when the prompt is
  // constructed and later changes to the ring would not be in its list.
  MakeExpiredKey("Expired <expired@example.org>");
  MakeRevokedKey("Revoked <revoked@example.org>");
  const std::string publicOnly = Home.MakeKey("Public <public@example.org>");
  Home.DeleteSecretKey(publicOnly);
  // Built directly, without a mail file or a run. The 300 is just a count handed over, which has
  // to turn up again in the question.
  TKeyPromptDialog prompt(W, TKeyPromptRequest{"Encrypt using public key", "User ID:", 300},
                          KeyRingKeys());
  std::map<std::string, long> at;
  std::set<std::vector<std::string>> rows;
  for (long r = 0; r < prompt.lvKeys->GetItemCount(); ++r) {
    rows.insert(Row(prompt.lvKeys, r));
    at[Row(prompt.lvKeys, r)[0]] = r;
  }
  // The last 16 of the 40 fingerprint digits, which is the long key ID shown in the second column.
  const auto id = [&](const std::string& uid) { return FingerprintOf(uid).substr(24); };
  const std::set<std::vector<std::string>> want = {
      {Home.OldUid, id(Home.OldUid), "yes", Today(), "never", ""},
      {Home.NewUid, id(Home.NewUid), "yes", Today(), "never", ""},
      {"Public <public@example.org>", publicOnly.substr(24), "", Today(), "never", ""},
      {"Expired <expired@example.org>", id("Expired <expired@example.org>"), "yes", "2020-01-01",
       "2020-01-02", "expired 2020-01-02"},
      {"Revoked <revoked@example.org>", id("Revoked <revoked@example.org>"), "yes", Today(),
       "never", "revoked"},
  };
  EXPECT_EQ(rows, want);
  // Asserted before the look-ups below, since at[...] adds an unknown user ID with row 0 and the
  // clicks would then go to a wrong row.
  ASSERT_EQ(at.size(), 5u);
  const long newRow = at[Home.NewUid], expired = at["Expired <expired@example.org>"],
             revoked = at["Revoked <revoked@example.org>"];
  // The colours are compared with each other and not with fixed values, because the normal text
  // colour comes from the desktop theme. The public key without its secret key counts as normal:
  // encrypting does not need the secret key.
  const wxColour normal = prompt.lvKeys->GetItemTextColour(newRow);
  EXPECT_NE(prompt.lvKeys->GetItemTextColour(expired), normal);
  EXPECT_EQ(prompt.lvKeys->GetItemTextColour(revoked), prompt.lvKeys->GetItemTextColour(expired));
  EXPECT_EQ(prompt.lvKeys->GetItemTextColour(at["Public <public@example.org>"]), normal);

  std::string unexpected, question, afterExpired, afterRevoked;
  bool okAfterRefusal = true, okAfterTyping = false, openAfterRefusal = false, openAfterNo = false;
  int rowsShown = 0;
  std::string editAfterNo;
  // Set up before ShowModal, which is called further down and runs this step from its event loop.
  WhenModals({{IsPrompt,
               [&](wxDialog*) {
                 prompt.Raise();
                 test::Pump(100);
                 rowsShown = prompt.lvKeys->GetCountPerPage();
                 {
                   // Watches for a question that must not come. If one opens for a refused key,
                   // its text makes the test fail and the dialog is cancelled so that the test can
                   // go on.
                   const TInnerModal none(&prompt, [&](wxDialog* d) {
                     unexpected += test::StaticTexts(d) + "\n";
                     d->EndModal(wxID_CANCEL);
                   });
                   // ChangeValue sends no text event, unlike SetValue, so the prompt does not
                   // react yet. The click on the expired key must then clear the field:
                   // afterExpired ends in "|" with nothing behind it.
                   prompt.edUserId->ChangeValue("typed");
                   EXPECT_TRUE(test::ClickRow(prompt.lvKeys, expired));
                   afterExpired = prompt.laPick->GetLabel().utf8_string() + "|" +
                                  prompt.edUserId->GetValue().utf8_string();
                   okAfterRefusal = prompt.btnOK->IsEnabled();
                   // A double click on a refused key neither asks nor closes the prompt; it shows
                   // the reason just as a single click does.
                   EXPECT_TRUE(test::ClickRow(prompt.lvKeys, revoked, true));
                   afterRevoked = prompt.laPick->GetLabel().utf8_string();
                   openAfterRefusal = prompt.IsModal();
                   prompt.edUserId->SetValue("x");  // typing takes the refusal back
                   okAfterTyping = prompt.btnOK->IsEnabled() && prompt.laPick->GetLabel().empty();
                 }
                 {
                   // Escape answers the question with no. The prompt has to stay open and keep the
                   // picked fingerprint in its field, so that the user can choose again.
                   const TInnerModal no(&prompt, [&](wxDialog* q) {
                     question = test::StaticTexts(q);
                     test::SendCharHook(q, WXK_ESCAPE);
                   });
                   EXPECT_TRUE(test::ClickRow(prompt.lvKeys, newRow, true));
                 }
                 openAfterNo = prompt.IsModal();
                 editAfterNo = prompt.edUserId->GetValue().utf8_string();
                 test::Pump(600);  // past the double-click time: a fresh double click
                 // Lives to the end of the step, so it is still there when the second double click
                 // raises the question again, this time answered with yes.
                 const TInnerModal yes(&prompt,
                                       [](wxDialog* q) { test::SendCharHook(q, WXK_RETURN); });
                 EXPECT_TRUE(test::ClickRow(prompt.lvKeys, newRow, true));
                 if (prompt.IsModal()) prompt.EndModal(wxID_CANCEL);
               }}},
             &unexpected);
  EXPECT_EQ(prompt.ShowModal(), wxID_OK);
  EXPECT_EQ(unexpected, "");
  // The list must be tall enough to show at least eight keys without scrolling.
  EXPECT_GE(rowsShown, 8);
  EXPECT_EQ(afterExpired,
            "gpg cannot encrypt for Expired <expired@example.org>: expired "
            "2020-01-02.|");
  EXPECT_FALSE(okAfterRefusal);
  EXPECT_EQ(afterRevoked, "gpg cannot encrypt for Revoked <revoked@example.org>: revoked.");
  EXPECT_TRUE(openAfterRefusal);
  EXPECT_TRUE(okAfterTyping);
  EXPECT_EQ(question, "Encrypt 300 sections for " + Home.NewUid + "?");
  EXPECT_TRUE(openAfterNo);
  EXPECT_EQ(editAfterNo, Home.NewFpr);
  EXPECT_EQ(prompt.Answer().UserId, Home.NewFpr);
}

// The text goes to the run as it was typed: spaces, several words and all.
TEST_F(KeyPrompt, TypedTextComesBackAsTypedAndCancelAnswersNothing) {
  TKeyPromptAnswer answer;
  // A value to recognize: after Cancel it must still be there, which shows that the answer was not
  // written to.
  answer.UserId = "left over";
  test::WhenModal([](wxDialog* d) {
    auto* prompt = dynamic_cast<TKeyPromptDialog*>(d);
    ASSERT_NE(prompt, nullptr);
    Press(prompt->btnCancel);
  });
  EXPECT_FALSE(ShowInputQuery(W, "Encrypt using public key", "User ID:", &answer));
  EXPECT_EQ(answer.UserId, "left over");

  // The spaces at both ends would be lost if the prompt trimmed its text, and the comparison below
  // would fail.
  const wxString typed = " Ann Example <ann@example.org> ";
  wxString focused;
  test::WhenModal([&](wxDialog* d) {
    auto* prompt = dynamic_cast<TKeyPromptDialog*>(d);
    ASSERT_NE(prompt, nullptr);
    prompt->Raise();
    test::Pump(100);
    // Simulated keys go to whatever has the focus, so this also tells why the typed text is
    // missing if the prompt opened with the focus elsewhere.
    focused = wxWindow::FindFocus() == prompt->edUserId ? "edit" : "elsewhere";
    wxUIActionSimulator sim;
    sim.Text(typed.utf8_str());
    test::Pump(100);
    sim.Char(WXK_RETURN);  // OK is the default button
    test::Pump(100);
    if (prompt->IsModal()) prompt->EndModal(wxID_CANCEL);
  });
  ASSERT_TRUE(ShowInputQuery(W, "Encrypt using public key", "User ID:", &answer));
  EXPECT_EQ(focused, "edit");
  EXPECT_EQ(answer.UserId, typed);
  EXPECT_FALSE(answer.KeepUndecryptable);
}

TEST_F(KeyPrompt, WithoutGpgTheListIsEmptyAndThePromptStillAsks) {
  // While this object lives, programs are looked up in the scratch directory alone, where there is
  // no gpg. The prompt must cope with that and not fail.
  const test::TPathOverride noGpg(Scratch.Path());
  // Starts at -1 so that an empty list, 0, can be told from a step that did not run.
  long rows = -1;
  test::WhenModal([&](wxDialog* d) {
    auto* prompt = dynamic_cast<TKeyPromptDialog*>(d);
    ASSERT_NE(prompt, nullptr);
    rows = prompt->lvKeys->GetItemCount();
    prompt->edUserId->SetValue("new@example.org");
    Press(prompt->btnOK);
  });
  TKeyPromptAnswer answer;
  EXPECT_TRUE(ShowInputQuery(W, "Encrypt using public key", "User ID:", &answer));
  EXPECT_EQ(rows, 0);
  EXPECT_EQ(answer.UserId, "new@example.org");
}

// A mail file whose second section is for a key nobody here has, repaired with the check box
// as given.
class KeepUndecryptable : public KeyPrompt, public testing::WithParamInterface<bool> {};

TEST_P(KeepUndecryptable, ReachesTheRunAndTheSummaryIsShown) {
  const bool keep = GetParam();
  // The key must exist while WriteMail encrypts the second section to it. Its secret key is
  // deleted afterwards, which leaves a section that cannot be opened while the first one still
  // can.
  const std::string gone = Home.MakeKey("Gone <gone@example.org>");
  WriteMail({"old@example.org", "gone@example.org"});
  Home.DeleteSecretKey(gone);
  std::string error, title, summary, unexpected;
  // The steps are collected in a vector because their number depends on the parameter: prompt and
  // viewer when the box is checked, with an error message between them when it is not.
  std::vector<TStep> steps = {{IsPrompt, [&](wxDialog* d) {
                                 auto* prompt = dynamic_cast<TKeyPromptDialog*>(d);
                                 ASSERT_NE(prompt, nullptr);
                                 prompt->edUserId->SetValue("new@example.org");
                                 if (keep) {
                                   prompt->Raise();
                                   test::Pump(100);
                                   // The box is drawn at the left end of the control, so the click
                                   // goes 8 pixels in and halfway down. A real click is used
                                   // instead of SetValue to show that the control can be reached.
                                   ClickAt(prompt->cbKeep,
                                           wxPoint(8, prompt->cbKeep->GetClientSize().y / 2));
                                   ASSERT_TRUE(prompt->cbKeep->GetValue());
                                 }
                                 Press(prompt->btnOK);
                               }}};
  if (!keep) {
    // The run's own report of the section that could not be re-encrypted.
    steps.push_back({IsMessage, [&](wxDialog* d) {
                       error = test::StaticTexts(d);
                       d->EndModal(1);
                     }});
  }
  steps.push_back({IsViewer, [&](wxDialog* d) {
                     title = d->GetTitle().utf8_string();
                     if (auto* viewer = dynamic_cast<TfrmShow*>(d))
                       summary = viewer->memShow->GetValue().utf8_string();
                     d->EndModal(wxID_OK);
                   }});
  WhenModals(std::move(steps), &unexpected);
  ClickRepair();
  EXPECT_EQ(unexpected, "");

  EXPECT_EQ(title, "Repair summary");
  const std::vector<std::string> before = Sections(Original);
  const std::string after = ReadBytes(Mail);
  // One failed section stops the whole file from being changed: section 1 could have been
  // re-encrypted, yet the bytes stay as they were and no backup is written.
  if (!keep) {
    EXPECT_NE(error.find("Section 2 could not be re-encrypted"), std::string::npos) << error;
    EXPECT_EQ(after, Original);
    EXPECT_FALSE(test::Exists(BackupName(Mail)));
    EXPECT_NE(summary.find("Section 2 failed: "), std::string::npos) << summary;
    return;
  }
  // Not "Done!": a section was kept as it is.
  EXPECT_EQ(W->StatusBar->GetStatusText(),
            "Replaced: 1. Kept as they are, could not be decrypted: 1.");
  EXPECT_EQ(ReadBytes(BackupName(Mail)), Original);
  const std::vector<std::string> sections = Sections(after);
  ASSERT_EQ(sections.size(), 2u);
  // Section 1 was encrypted anew and so must differ, while section 2 must be the same text as
  // before.
  EXPECT_NE(sections[0], before[0]);
  EXPECT_EQ(sections[1], before[1]);
  // The kept section and all after it are the old file's bytes, line ends and all.
  EXPECT_EQ(after.substr(after.find(sections[1])), Original.substr(Original.find(before[1])));
  // The first line of the summary repeats the status bar text; the lines after it name the kept
  // section and the message it is in, so that the user can find it.
  EXPECT_EQ(summary.substr(0, summary.find('\n')),
            "Replaced: 1. Kept as they are, could not be decrypted: 1.");
  EXPECT_NE(summary.find("\nSection 2 was kept as it is: "), std::string::npos) << summary;
  EXPECT_NE(summary.find("Subject: letter 2"), std::string::npos) << summary;
}

// Bool() gives false and true, so the test runs once for each state of the check box.
INSTANTIATE_TEST_SUITE_P(CheckBox, KeepUndecryptable, testing::Bool(),
                         [](const testing::TestParamInfo<bool>& info) {
                           // Names the two runs by the state of the box; without this they would
                           // be numbered 0 and 1.
                           return info.param ? "Checked" : "Unchecked";
                         });

// The second check box reaches the run: the signature of a signed and encrypted section stays.
TEST_F(KeyPrompt, KeepSignaturesCheckBoxKeepsTheSignature) {
  // Built by hand because WriteMail encrypts without signing. Old is both the signer and the
  // recipient, so the run needs Old's secret key to open the section but cannot make it up for
  // another signer.
  test::WriteBytes(Mail, "From - Mon\r\n\r\n" + Home.Gpg({"--armor", "-u", Home.OldFpr, "-r",
                                                          Home.OldFpr, "--sign", "-e"},
                                                         "signed\n")
                                                    .Stdout);
  W->leTbMailFile->SetValue(wxString::FromUTF8(Mail));
  std::string unexpected;
  WhenModals({{IsPrompt,
               [&](wxDialog* d) {
                 auto* prompt = dynamic_cast<TKeyPromptDialog*>(d);
                 ASSERT_NE(prompt, nullptr);
                 // The box starts unchecked, so the signature is kept because of the click below
                 // and not by default.
                 EXPECT_FALSE(prompt->cbSignatures->GetValue());
                 prompt->edUserId->SetValue("new@example.org");
                 prompt->Raise();
                 test::Pump(100);
                 ClickAt(prompt->cbSignatures,
                         wxPoint(8, prompt->cbSignatures->GetClientSize().y / 2));
                 ASSERT_TRUE(prompt->cbSignatures->GetValue());
                 Press(prompt->btnOK);
               }},
              // The run's end.
              {IsViewer, [](wxDialog* d) { d->EndModal(wxID_OK); }}},
             &unexpected);
  ClickRepair();
  EXPECT_EQ(unexpected, "");
  const std::vector<std::string> after = Sections(ReadBytes(Mail));
  ASSERT_EQ(after.size(), 1u);
  // Old's secret key is removed so that the section has to open with another key. Checking the
  // signature needs Old's public key alone, which stays in the ring.
  Home.DeleteSecretKey(Home.OldFpr);
  // With --status-fd 1 gpg writes its status lines to the same stream as the plaintext, so the
  // text is searched for them and not compared as a whole.
  const std::string status = Home.Gpg({"--status-fd", "1", "-d"}, after[0]).Stdout;
  EXPECT_NE(status.find("[GNUPG:] GOODSIG "), std::string::npos) << status;
  EXPECT_NE(status.find("[GNUPG:] DECRYPTION_OKAY"), std::string::npos) << status;
}

// The prompt's "Import a key backup..." with a real backup whose passphrase gpg's agent asks
// for: the backup's key then opens the mail's section, and the double click on the new key
// names the file's one section.
TEST_F(KeyPrompt, AnImportedKeyBackupOpensTheSectionsOfTheRun) {
  // The key is made in a gpg home of its own, so this key ring does not know it until the backup
  // is imported, and the section cannot be opened before that.
  const test::TGpgTestHome::TKeyBackup key =
      Home.MakeKeyBackupElsewhere(Scratch / "h2", "Tb <tb@example.org>", "pass phrase", "Kept.\n");
  const std::string& section = key.Section;
  const std::string backup = Scratch / "backup.asc", asked = Scratch / "asked";
  test::WriteBytes(backup, key.Backup);
  // Stands in for the agent's passphrase window: it answers with the right passphrase and leaves a
  // trace in the file asked, which the test reads later.
  Home.UsePinentry(test::AnsweringPinentry("pass phrase", asked));
  test::WriteBytes(Mail, "From - Mon Jan 1 10:00:00 2024\r\nSubject: s\r\n\r\n" + section);
  const std::string original = ReadBytes(Mail);
  W->leTbMailFile->SetValue(wxString::FromUTF8(Mail));

  std::string imported, askedAtImport, question, unexpected;
  bool listed = false;
  WhenModals({{IsPrompt,
               [&](wxDialog* d) {
                 auto* prompt = dynamic_cast<TKeyPromptDialog*>(d);
                 ASSERT_NE(prompt, nullptr);
                 // Replaces the file chooser, which would otherwise open and wait for a user.
                 prompt->ChooseBackupFile = [&](wxWindow*, wxString* file) {
                   *file = wxString::FromUTF8(backup);
                   return true;
                 };
                 {
                   // The import reports its result in a modal message while Press is still
                   // running, so the watcher has to exist before the button is pressed.
                   const TInnerModal ok(prompt, [&](wxDialog* m) {
                     imported = test::StaticTexts(m);
                     m->EndModal(wxID_OK);
                   });
                   Press(prompt->btnImport);
                 }
                 // Read right after the import, before the run could make the agent ask again and
                 // add to the file.
                 askedAtImport = ReadBytes(asked);
                 long newRow = -1;
                 // The row numbers are looked up after the import, because the list has been
                 // filled anew and a new key may have moved the others.
                 for (long r = 0; r < prompt->lvKeys->GetItemCount(); ++r) {
                   if (Row(prompt->lvKeys, r)[0] == "Tb <tb@example.org>") listed = true;
                   if (Row(prompt->lvKeys, r)[0] == Home.NewUid) newRow = r;
                 }
                 ASSERT_GE(newRow, 0);
                 prompt->Raise();
                 test::Pump(100);
                 {
                   const TInnerModal yes(prompt, [&](wxDialog* q) {
                     question = test::StaticTexts(q);
                     test::SendCharHook(q, WXK_RETURN);
                   });
                   EXPECT_TRUE(test::ClickRow(prompt->lvKeys, newRow, true));
                 }
                 if (prompt->IsModal()) prompt->EndModal(wxID_CANCEL);
               }},
              {IsViewer, [](wxDialog* d) { d->EndModal(wxID_OK); }}},
             &unexpected);
  ClickRepair();
  EXPECT_EQ(unexpected, "");
  EXPECT_NE(imported.find("1 imported"), std::string::npos) << imported;
  EXPECT_EQ(askedAtImport, "x\n");  // the agent's window, while the prompt went on
  EXPECT_TRUE(listed);
  // One section takes the singular, where the other tests expect "2 sections" and "300 sections".
  EXPECT_EQ(question, "Encrypt 1 section for " + Home.NewUid + "?");
  EXPECT_EQ(W->StatusBar->GetStatusText(), "Done!");
  // The backup of the mail file holds the section as encrypted to the imported key, byte for byte.
  EXPECT_EQ(ReadBytes(BackupName(Mail)), original);
  const std::vector<std::string> repaired = Sections(ReadBytes(Mail));
  ASSERT_EQ(repaired.size(), 1u);
  EXPECT_EQ(Home.Decrypt(repaired[0]).Plaintext, "Kept.\n");
}

}  // namespace
}  // namespace cm
