// The main window started as the program starts it, with a "lang" option: German texts for "de",
// English for codes without catalogues. Runs as its own ctest entry: the language is process-wide.
#include <gtest/gtest.h>
#include <wx/tooltip.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <utility>

#include "TestEnv.h"
#include "TestFiles.h"
#include "UiTest.h"
#include "env/LanguageSelect.h"
#include "env/Translate.h"
#include "env/UserError.h"
#include "i18n/Translation.h"
#include "repair/ManyRuns.h"
#include "ui/MailRepairMain.h"
#include "ui/dialogs/KeyPrompt.h"
#include "ui/dialogs/MessageDialogs.h"
#include "ui/forms/LabeledEdit.h"

namespace cm {
namespace {

// Copies of the texts one start of the program showed, taken as UTF-8 so that they can be compared
// after the window is gone. A text that was not found stays empty and makes its comparison fail.
struct TShown {
  std::string Title, PathLabel, Hint, Analysis, Button, DialogTitle, DialogText;
};

// Each test picks its language through StartWith, which closes its own window but leaves the
// language in force. Tests can therefore translate further texts, or open a second window in W,
// after it has returned.
class GermanWindow : public testing::Test {
 protected:
  // Also cleans up a window that a test opened itself and left in W. wxWidgets defers the deletion
  // of a top-level window, so events are pumped before the language is switched back.
  void TearDown() override {
    if (W) W->Destroy();
    test::Pump(20);
    // Back to the state the other GUI tests expect: English, no options.
    SetProgramArguments({});
    i18n::UseLanguage("en");
  }

  // Starts the program's preparation with one option, opens the window, reads its texts and
  // the error a missing typed path raises.
  TShown StartWith(const char* option) {
    // wchar_str() returns a buffer that owns its characters. Both buffers are named locals because
    // argv holds bare pointers into them, which a temporary would leave dangling.
    wxWCharBuffer program = wxString("cryptmend").wchar_str();
    wxWCharBuffer arg = wxString(option).wchar_str();
    wxChar* argv[] = {program.data(), arg.data(), nullptr};
    // Has to come before the window is created: the labels read below are expected in the language
    // of the option.
    PrepareProgram(2, argv);
    W = new TfrmMailDecrypt;
    W->Show();
    test::Pump(50);
    TShown shown;
    shown.Title = W->GetTitle().utf8_string();
    shown.PathLabel = W->leTbMailFile->EditLabel()->GetLabel().utf8_string();
    // A button without a tooltip gives null here; Hint then stays empty and the test reports a
    // wrong text instead of crashing.
    if (wxToolTip* tip = W->btTbFile->GetToolTip()) shown.Hint = tip->GetTip().utf8_string();
    shown.Analysis = W->Label1->GetLabel().utf8_string();
    shown.Button = W->btnDecrypt->GetLabel().utf8_string();

    // The folder does not exist, so the click on the repair button ends in the error dialog whose
    // title and text are wanted.
    W->leTbMailFile->SetValue("/nonexistent-cm-dir/Inbox");
    // Registered before the click, because a modal dialog keeps the click from returning until
    // something ends it. The capture by reference works since the dialog opens and closes while
    // shown is still in scope.
    test::WhenModal([&](wxDialog* d) {
      shown.DialogTitle = d->GetTitle().utf8_string();
      shown.DialogText = test::StaticTexts(d);
      d->EndModal(1);
    });
    wxCommandEvent click(wxEVT_BUTTON, W->btnDecrypt->GetId());
    click.SetEventObject(W->btnDecrypt);
    // The handler runs within this call, so the dialog texts are already in shown when it returns.
    W->btnDecrypt->HandleWindowEvent(click);
    W->Destroy();
    // Without this, TearDown would call Destroy a second time on a window that may be deleted
    // already.
    W = nullptr;
    test::Pump(20);
    return shown;
  }

  // Null whenever no window is open. The window is ended with Destroy and not with delete, as
  // wxWidgets asks for top-level windows.
  TfrmMailDecrypt* W = nullptr;
};

// Checks the window first and then messages that need no window. The second part relies on German
// still being in force after StartWith has closed its window.
TEST_F(GermanWindow, LangDeTranslatesTheWindowAndItsMessages) {
  const TShown shown = StartWith("/lang:de");
  EXPECT_EQ(shown.Title, "Verschlüsselte Thunderbird-Mails reparieren");
  EXPECT_EQ(shown.PathLabel, "Thunderbird-Maildatei:");
  EXPECT_EQ(shown.Hint, "Maildatei auswählen");
  EXPECT_EQ(shown.Analysis, "Analyse der Mail-Datei:");
  EXPECT_EQ(shown.Button, "Reparieren");
  EXPECT_EQ(shown.DialogTitle, "Fehler");
  EXPECT_EQ(shown.DialogText, "Datei nicht gefunden!");
  // The texts of the core and of the system errors, through the same layer at the moment of use.
  const std::pair<std::string, const char*> rows[] = {
      {Tr("File not found!"), "Datei nicht gefunden!"},
      {TUserError("The mail file has too many lines.").Text(),
       "Die Maildatei hat zu viele Zeilen."},
      {Tr("The mail file belongs to a Thunderbird profile that is in use. Close Thunderbird "
          "first, then repair the mail file."),
       "Die Maildatei gehört zu einem Thunderbird-Profil, das gerade verwendet wird. Beenden Sie "
       "zuerst Thunderbird und reparieren Sie dann die Maildatei."},
      {TUserError("Cannot create a private temporary folder in \"%s\".", "/tmp").Text(),
       "In \"/tmp\" kann kein privater temporärer Ordner angelegt werden."},
      {Tr("The mail file has changed since it was read (new mail may have arrived). It was left "
          "as it is; read it again and repeat the repair."),
       "Die Maildatei wurde seit dem Einlesen geändert (vielleicht sind neue Mails eingetroffen). "
       "Sie wurde nicht angetastet; lesen Sie sie erneut ein und wiederholen Sie die Reparatur."},
      {TUserError("Cannot make the backup \"%s\". %s", "/m/.Inbox.bak",
                  SystemIoError({TSysOp::Link, {}, EACCES}).Text())
           .Text(),
       "Die Sicherungskopie \"/m/.Inbox.bak\" kann nicht angelegt werden. Dateizugriff verweigert"},
      {TUserError("Cannot replace the mail file \"%s\". %s", "/m/Inbox",
                  SystemIoError({TSysOp::Replace, {}, ENOSPC}).Text())
           .Text(),
       "Die Maildatei \"/m/Inbox\" kann nicht ersetzt werden. E/A-Fehler 28"},
      {TUserError("Cannot delete the working file \"%s\".", "/w/dec.tmp").Text(),
       "Die Arbeitsdatei \"/w/dec.tmp\" kann nicht gelöscht werden."},
      {TrFormat("The old mail file is kept as \"%s\".", "/m/.Inbox.bak") + "|" +
           TrFormat("Old file: %s", ".Inbox.bak"),
       "Die alte Maildatei liegt unter \"/m/.Inbox.bak\".|Alte Datei: .Inbox.bak"},
      {Tr("Stopped before all sections were done; the mail file was not changed."),
       "Abgebrochen, bevor alle Abschnitte verarbeitet waren; die Maildatei wurde nicht "
       "verändert."},
      {TrFormat("Section %u could not be re-encrypted: %s.", 3u,
                TrFormat("no secret key for key ID %s", "ABCD").c_str()) +
           Tr("The mail file was left as it is."),
       "Abschnitt 3 konnte nicht neu verschlüsselt werden: kein geheimer Schlüssel für die "
       "Schlüssel-ID ABCD.Die Maildatei wurde nicht verändert."},
      {Tr("the integrity check failed") + "|" + Tr("decryption failed") + "|" +
           Tr("no OpenPGP data found") + "|" + Tr("the plaintext is incomplete") + "|" +
           Tr("gpg wrote no complete armour") + "|" +
           Tr("gpg did not report a successful decryption"),
       "die Integritätsprüfung ist fehlgeschlagen|die Entschlüsselung ist fehlgeschlagen|keine "
       "OpenPGP-Daten gefunden|der Klartext ist unvollständig|gpg hat keine vollständige "
       "ASCII-Hülle geschrieben|gpg hat keine erfolgreiche Entschlüsselung gemeldet"},
      {TrFormat("gpg ended unexpectedly (exit code %d)", 137) + "|" +
           TrFormat("gpg ended with exit code %d", 2) + "|" +
           TrFormat("gpg did not answer within %d seconds", 5) + "|" +
           TrFormat("gpg could not encrypt for the user ID \"%s\" (exit code %d)", "x", 2),
       "gpg wurde unerwartet beendet (Exit-Code 137)|gpg endete mit Exit-Code 2|gpg hat nicht "
       "innerhalb von 5 Sekunden geantwortet|gpg konnte nicht für die Benutzer-ID \"x\" "
       "verschlüsseln (Exit-Code 2)"},
      {TrFormat("\"%s\" is in the way: a link, a folder or a file that an earlier repair did not "
                "leave. Nothing was changed; move it elsewhere and repeat the repair.",
                "/m/Inbox.tmp"),
       "\"/m/Inbox.tmp\" ist im Weg: eine Verknüpfung, ein Ordner oder eine Datei, die keine "
       "frühere Reparatur hinterlassen hat. Es wurde nichts verändert; verschieben Sie sie und "
       "wiederholen Sie die Reparatur."},
      {Tr("The mail file is being repaired already (in another window or program). Wait until "
          "that repair has ended."),
       "Die Maildatei wird bereits repariert (in einem anderen Fenster oder Programm). Warten "
       "Sie, bis diese Reparatur beendet ist."},
      {TUserError("The mail file was repaired, but its old content could not take the name "
                  "\"%s\"; it is kept as \"%s\".",
                  "/m/Inbox.bak", "/m/Inbox.bak.new")
           .Text(),
       "Die Maildatei wurde repariert, aber ihr alter Inhalt konnte nicht den Namen "
       "\"/m/Inbox.bak\" erhalten; er liegt unter \"/m/Inbox.bak.new\"."},
      {SystemIoError({TSysOp::Open, {}, ENOENT}).Text(),
       "Die angegebene Datei wurde nicht gefunden"},
      {SystemIoError({TSysOp::Open, {}, ENOTDIR}).Text(), "Ungültiger Dateiname - %s"},
      {SystemIoError({TSysOp::Open, {}, EMFILE}).Text(), "Zu viele geöffnete Dateien"},
      {CannotOpenFileError({TSysOp::Open, "/m/Inbox", ENOENT}).Text().substr(0, 49),
       "Die Datei \"/m/Inbox\" kann nicht geöffnet werden."},
      {Tr("Out of memory"), "Zu wenig Arbeitsspeicher"},
      {Tr("No mapping for the Unicode character exists in the target multi-byte code page"),
       "Für das Unicode-Zeichen gibt es in der Ziel-Multibyte-Codepage keine Zuordnung"},
      {Tr("Invalid code page"), "Ungültige Codepage"},
  };
  // The left texts were translated when the array was built, so only strings are compared here.
  // Some rows join short messages with "|" to check them together. The row for a file that cannot
  // be opened compares just the first 49 bytes, its opening sentence: 48 characters, with "ö"
  // taking two bytes in UTF-8. In the row for a failed replacement, 28 is the value of ENOSPC on
  // Linux.
  for (const auto& [shownText, german] : rows) EXPECT_EQ(shownText, german);

  // The general error display, for an error of no known kind.
  std::string general;
  // Must be in place before the throw, since the error display below opens a modal dialog that
  // this handler reads and ends.
  test::WhenModal([&](wxDialog* d) {
    general = test::StaticTexts(d);
    d->EndModal(1);
  });
  try {
    // An int belongs to no exception class, so the display has no message to take from it and
    // falls back to its general text.
    throw 42;
  } catch (...) {
    // Has to be called inside the handler: the current exception exists only until the catch block
    // is left.
    ShowCurrentException();
  }
  EXPECT_EQ(general, "Unbekannter Fehler.");
}

// The prompt of "Repair", the proof of its user ID and the summary after a run.
TEST_F(GermanWindow, LangDeTranslatesTheKeyPromptTheKeyProofAndTheSummary) {
  // Called for its lasting effect, the German language; the texts it returns are checked in the
  // test above.
  StartWith("/lang:de");
  // Only three fields are set. The expiry date keeps its default, which both the key list and
  // KeyLine are expected to show as "nie". KeyId repeats the last 16 digits of the fingerprint.
  TGpgKey key;
  key.Fingerprint = "4F1B9C3A27D8E605B1C47A9E3F2A9C01D4E5B678";
  key.KeyId = "3F2A9C01D4E5B678";
  key.UserId = "Ann <ann@example.org>";
  // The dialog is built but not shown, as its labels can be read without running it. Title and
  // prompt are translated here by the caller; the remaining texts come from the dialog itself.
  auto* prompt = new TKeyPromptDialog(nullptr, wxString::FromUTF8(Tr("Encrypt using public key")),
                                      wxString::FromUTF8(Tr("User ID:")), {key});
  std::string columns;
  for (int c = 0; c < prompt->lvKeys->GetColumnCount(); ++c) {
    wxListItem item;
    // GetColumn fills in only what the mask asks for; without the text flag the captions would be
    // missing.
    item.SetMask(wxLIST_MASK_TEXT);
    prompt->lvKeys->GetColumn(c, item);
    // Each caption is followed by a bar, so the six columns give a string that also ends in "|".
    columns += item.GetText().utf8_string() + "|";
  }
  const std::pair<std::string, const char*> shown[] = {
      {prompt->GetTitle().utf8_string(), "Zu verwendender öffentlicher Schlüssel"},
      {prompt->laPrompt->GetLabel().utf8_string(), "Benutzer-ID:"},
      {prompt->laKeys->GetLabel().utf8_string(),
       "Oder einen Schlüssel aus dem Schlüsselbund wählen:"},
      {columns,
       "Benutzer-ID|Schlüssel-ID|Geheimer Schlüssel|Erzeugt|Gültig bis|Nicht verwendbar|"},
      {prompt->lvKeys->GetItemText(0, 4).utf8_string(), "nie"},
      {prompt->cbKeep->GetLabel().utf8_string(),
       "Nicht entschlüsselbare Abschnitte unverändert behalten"},
      {prompt->cbSignatures->GetLabel().utf8_string(),
       "Signaturen, Dateinamen und Datum der Absender erhalten (langsamer)"},
      {prompt->btnOK->GetLabel().utf8_string() + "|" + prompt->btnCancel->GetLabel().utf8_string(),
       "OK|Abbrechen"},
  };
  // The "nie" among these texts is row 0, column 4 of the key list. Columns count from 0, so that
  // is the fifth caption, "Gültig bis".
  for (const auto& [text, german] : shown) EXPECT_EQ(text, german);
  prompt->Destroy();

  // Two user IDs that an empty key ring refuses, as the run reports them.
  std::string unknown, twoWords;
  {
    // Declared before env and therefore destroyed after it: GNUPGHOME gets its old value back
    // before the folder is removed.
    const test::TScratchDir home("cm-de-gnupg-");
    // GnuPG warns about a home folder that others can use; owner_all is mode 0700.
    std::filesystem::permissions(home.Path(), std::filesystem::perms::owner_all);
    test::TEnvGuard env;
    env.Set("GNUPGHOME", home.Path());
    // The two refusals have different reasons. The address is a single word for which the empty
    // key ring has no key, while "Ann Example" is refused for its form, as its space makes it two
    // words.
    unknown = ProveRecipients({"nobody@example.org"}, {}).Error;
    twoWords = ProveRecipients({"Ann Example"}, {}).Error;
  }

  TRunResult run;
  // One section for each outcome. The replaced one needs no number or reason, since the summary
  // only counts it; the other two also get a line of their own.
  run.Sections.resize(3);
  run.Sections[0].Outcome = TSectionOutcome::Replaced;
  // The values are matched to the members by position, so a change to the order of the members
  // must be repeated here and in the next line. "Grund" stands for the reason and is expected back
  // untranslated, and the subject appears indented below its section.
  run.Sections[1] = {2, "", {"Subject: zwei"}, {}, {}, false, "Grund", -1, TSectionOutcome::Kept};
  run.Sections[2] = {3, "", {}, {}, {}, false, "Grund", -1, TSectionOutcome::Failed};
  // The last two rows word the same run twice. As a finished repair it reads 1 replaced, 1 kept, 1
  // failed. With true as second argument it reads as a forecast: 1 would be replaced, and the kept
  // and the failed section together make 2 that cannot be decrypted.
  const std::pair<std::string, const char*> rows[] = {
      {KeyLine(key), "3F2A9C01D4E5B678  Ann <ann@example.org>  (gültig bis nie)"},
      {unknown,
       "gpg kennt keinen Schlüssel für die Benutzer-ID \"nobody@example.org\". Es wurde nichts "
       "verändert."},
      {twoWords,
       "Die Benutzer-ID \"Ann Example\" wird gpg so übergeben, wie sie eingegeben wurde, ohne "
       "Anführungszeichen, und ist dort nicht ein einzelnes Wort. Geben Sie eine E-Mail-Adresse, "
       "eine Schlüssel-ID oder einen Fingerabdruck an. Es wurde nichts verändert."},
      {TrFormat("No key of the user ID \"%s\" can encrypt (%s). Nothing was changed.", "a",
                (Tr("expired") + "; " + Tr("revoked") + "; " + Tr("disabled") + "; " +
                 Tr("not valid") + "; " + Tr("no key that can encrypt"))
                    .c_str()),
       "Kein Schlüssel der Benutzer-ID \"a\" kann verschlüsseln (abgelaufen; widerrufen; "
       "deaktiviert; ungültig; kein Schlüssel, der verschlüsseln kann). Es wurde nichts "
       "verändert."},
      {TrFormat("The user ID \"%s\" names %u keys (%s). Give the one to encrypt for by its "
                "fingerprint. Nothing was changed.",
                "a", 2u, "K1 A; K2 B"),
       "Die Benutzer-ID \"a\" bezeichnet 2 Schlüssel (K1 A; K2 B). Geben Sie den Schlüssel, für "
       "den verschlüsselt werden soll, mit seinem Fingerabdruck an. Es wurde nichts verändert."},
      {Tr("Repair summary"), "Zusammenfassung der Reparatur"},
      {RunSummaryText(run),
       "Ersetzt: 1. Unverändert behalten, nicht entschlüsselbar: 1. Fehlgeschlagen: 1.\n"
       "Abschnitt 2 wurde unverändert behalten: Grund.\n    Subject: zwei\n"
       "Abschnitt 3 ist fehlgeschlagen: Grund."},
      {RunSummaryText(run, true),
       "Würden ersetzt: 1. Nicht entschlüsselbar: 2.\n"
       "Abschnitt 2 kann nicht entschlüsselt werden: Grund.\n    Subject: zwei\n"
       "Abschnitt 3 kann nicht entschlüsselt werden: Grund."},
  };
  // Rows with a nested message, such as the list of reasons why a key cannot encrypt, show that
  // the inner texts are translated before they are put into the outer one.
  for (const auto& [text, german] : rows) EXPECT_EQ(text, german);
}

// A profile folder in the window: the folder button, the totals, the question about the offline
// copy and the lines of the summary.
TEST_F(GermanWindow, LangDeTranslatesTheFolderTexts) {
  // The window of this call is closed again on return; the one used below is created afterwards,
  // in the same language.
  StartWith("/lang:de");
  const test::TScratchDir scratch("cm-de-profile-");
  const std::filesystem::path profile = scratch.Path();
  // PutFile also makes the folders on the way. The file has one "From - " line and no armour,
  // which gives the expected totals of 1 mail and 0 encrypted sections.
  test::PutFile(profile / "ImapMail" / "s" / "INBOX", "From - x\r\n\r\nplain\r\n");
  W = new TfrmMailDecrypt;
  // Shared by both hooks below: the folder dialog stores its title here first, then the question
  // overwrites it with its own text.
  std::string question;
  W->Question = [&](wxWindow*, const wxString& text) {
    question = text.utf8_string();
    // Answering no ends the repair at the question, so this test needs neither a key prompt nor
    // gpg.
    return false;
  };
  W->FolderDialog = [&](wxWindow*, const TFileDialogRequest& request, wxString* path) {
    question = request.Title.utf8_string();
    *path = wxString::FromUTF8(profile.string());
    return true;
  };
  wxCommandEvent folder(wxEVT_BUTTON, W->btTbFolder->GetId());
  folder.SetEventObject(W->btTbFolder);
  W->btTbFolder->HandleWindowEvent(folder);
  // Copied before the repair button is clicked, because that click replaces the content of
  // question.
  const std::string folderTitle = question;
  // Read after the folder button's handler has returned, when the labels show the totals of the
  // chosen folder.
  const std::string labels =
      (W->laCount->GetLabel() + "|" + W->laEncCount->GetLabel()).utf8_string();
  wxCommandEvent click(wxEVT_BUTTON, W->btnDecrypt->GetId());
  click.SetEventObject(W->btnDecrypt);
  W->btnDecrypt->HandleWindowEvent(click);

  // Entries made by hand, one for each kind of summary line, so no repair has to run. The heading
  // counts 3 mail files for these 4 entries, as the link is listed but not counted.
  std::vector<TFileEntry> entries(4);
  entries[0].File = "/p/Inbox", entries[0].Offline = true, entries[0].HasResult = true;
  // The status values are fixed English words that select a line; the German text is expected only
  // in the finished summary.
  entries[0].Status = "done";
  // One replaced section gives "ersetzt 1, behalten 0, fehlgeschlagen 0", and the Offline flag set
  // above adds the note about the IMAP copy below that line.
  entries[0].Result.Sections.resize(1);
  entries[0].Result.Sections[0].Outcome = TSectionOutcome::Replaced;
  entries[1].File = "/p/Sent", entries[1].Status = "no section";
  // Error is carried into the line as it is, after the translated "nicht verändert".
  entries[2].File = "/p/Drafts", entries[2].Status = "not changed", entries[2].Error = "Grund";
  entries[3].File = "/p/Link", entries[3].Kind = TFileEntry::kLink;
  // Only the file name is set. With no status and no result, EntryLine is expected to describe a
  // file that the stopped repair never reached.
  TFileEntry inUse;
  inUse.File = "/p/Inbox";
  const std::pair<std::string, const char*> rows[] = {
      {W->btTbFolder->GetToolTipText().utf8_string(), "Profil oder Mailordner auswählen"},
      {folderTitle, "Thunderbird-Profil oder Mailordner auswählen"},
      {labels, "Anzahl der Mails in 1 Maildateien: 1|Anzahl der verschlüsselten Abschnitte: 0"},
      {question,
       "Unter diesen Maildateien sind Offline-Kopien von Mails auf einem IMAP-Server, die "
       "Thunderbird anlegt:\n    ImapMail/s/INBOX\nIhre Reparatur ändert nichts auf dem Server, "
       "und Thunderbird lädt die Kopien des Servers vielleicht erneut.\n\nTrotzdem reparieren?"},
      {ManySummaryText(entries, false),
       "Zusammenfassung für 3 Maildateien:\n/p/Inbox: ersetzt 1, behalten 0, fehlgeschlagen 0.\n"
       "    Dies ist die Offline-Kopie von Mails auf einem IMAP-Server, die Thunderbird anlegt: "
       "Die "
       "Reparatur ändert nichts auf dem Server, und Thunderbird lädt die Kopie des Servers "
       "vielleicht erneut.\n/p/Sent: kein verschlüsselter Abschnitt, unverändert gelassen.\n"
       "/p/Drafts: nicht verändert: Grund\n"
       "/p/Link: übersprungen, eine Verknüpfung (Verknüpfungen wird nicht gefolgt)."},
      {EntryLine(inUse, false), "/p/Inbox: nicht begonnen, die Reparatur wurde abgebrochen."},
      {TrFormat("Mail file %u of %u: %s", 2u, 5u, "Inbox"), "Maildatei 2 von 5: Inbox"},
      {InUseText(inUse),
       "\"/p/Inbox\" gehört zu einem Thunderbird-Profil, das gerade verwendet wird. Beenden Sie "
       "zuerst Thunderbird; es wurde keine Maildatei repariert."},
      {Tr("The folder holds no mail file.") + "|" + Tr("Analyzing folder"),
       "Der Ordner enthält keine Maildatei.|Analysiere den Ordner"},
  };
  // By now question holds the text asked by the repair click, which names the offline copy by its
  // path relative to the profile, ImapMail/s/INBOX.
  for (const auto& [text, german] : rows) EXPECT_EQ(text, german);
}

TEST_F(GermanWindow, CodesWithoutCataloguesStayEnglish) {
  // Each round prepares the program and opens a window anew in the same process. The option is
  // added to every message, because a failure would otherwise not tell which of the three rounds
  // it came from.
  for (const char* option : {"/lang:ge", "/lang:en", "-l:german"}) {
    const TShown shown = StartWith(option);
    EXPECT_EQ(shown.Title, "Repair encrypted Thunderbird mails") << option;
    EXPECT_EQ(shown.PathLabel, "Thunderbird mail file:") << option;
    EXPECT_EQ(shown.Hint, "Select mail file") << option;
    EXPECT_EQ(shown.Button, "Repair") << option;
    EXPECT_EQ(shown.DialogTitle, "Error") << option;
    EXPECT_EQ(shown.DialogText, "File not found!") << option;
  }
}

}  // namespace
}  // namespace cm
