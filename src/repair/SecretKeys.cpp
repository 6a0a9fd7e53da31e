// The secret keys GnuPG holds, the import of a key backup, and the texts about both.
#include "repair/SecretKeys.h"

#include <algorithm>
#include <cstdlib>
#include <string_view>

#include "env/Translate.h"
#include "env/UserError.h"
#include "exec/ProgramSearch.h"
#include "repair/GpgKeys.h"
#include "repair/RepairRun.h"

namespace cm {
namespace {

// Finds out which secret keys GnuPG lacks for a set of sections, imports a key backup, and words
// the results for the user. Both jobs run gpg and read its machine-readable output:
// LackedSecretKeys passes the colon listing through ParseSecretKeyIds, ImportKeyFile passes the
// status lines through ParseImportStatus. Key IDs are matched against the listing as text, so both
// sides go through Upper first. The TKeyImport that an import returns goes on to ImportText, which
// picks one message from its run result and counts.
std::string Upper(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'a' && c <= 'f') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

bool Contains(const std::vector<std::string>& list, const std::string& item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

std::string Joined(const std::vector<std::string>& items) {
  std::string out;
  for (const std::string& item : items) out += (out.empty() ? "" : ", ") + item;
  return out;
}

// The words after "[GNUPG:] KEYWORD " of a status line, or false when it is another line.
bool StatusArgs(const std::string& line, std::string_view keyword, std::vector<std::string>* args) {
  const std::string prefix = "[GNUPG:] " + std::string(keyword);
  if (line.compare(0, prefix.size(), prefix) != 0) return false;
  // The keyword must end here or be followed by a blank, or a longer keyword that merely begins
  // with it would match too.
  if (line.size() > prefix.size() && line[prefix.size()] != ' ') return false;
  args->clear();
  size_t from = prefix.size();
  while (from < line.size()) {
    const size_t start = line.find_first_not_of(' ', from);
    if (start == std::string::npos) break;
    // The last word has no blank after it: find then returns npos, which min cuts to the line's
    // length.
    const size_t end = std::min(line.find(' ', start), line.size());
    args->push_back(line.substr(start, end - start));
    from = end;
  }
  return true;
}

// A field the line does not have counts as 0, so a short status line is read without going past
// its end.
int32_t Number(const std::vector<std::string>& args, size_t at) {
  return at < args.size() ? static_cast<int32_t>(std::strtol(args[at].c_str(), nullptr, 10)) : 0;
}

}  // namespace

std::vector<std::string> ParseSecretKeyIds(const std::vector<std::string>& colonLines) {
  std::vector<std::string> ids;
  for (const std::string& line : colonLines) {
    const std::vector<std::string_view> f = Fields(line);
    // Primary keys (sec) and subkeys (ssb) both count, since a section may name either one; the
    // key ID is the fifth field.
    if (f.size() < 5 || (f[0] != "sec" && f[0] != "ssb")) continue;
    if (f.size() >= 15 && f[14] == "#") continue;  // a stub: the secret part is elsewhere
    ids.push_back(Upper(f[4]));
  }
  return ids;
}

TSecretKeyCheck LackedSecretKeys(const std::vector<std::vector<std::string>>& sectionKeyIds,
                                 const TRunnerUi& ui) {
  TSecretKeyCheck check;
  std::vector<std::string> lines;
  int32_t rc = 0;
  try {
    rc = RunHiddenCapture("gpg --batch --with-colons --list-secret-keys", "", &lines, 65001, ui);
  } catch (const TUserError&) {
    rc = -1;  // a listing that is not UTF-8 tells nothing safe about the keys
  }
  // The -1 set above lands here too. Missing stays empty in this case, so a caller must look at
  // GpgMissing before it takes an empty list to mean that no key is lacking.
  if (rc != 0) {
    // An empty key ring ends the listing with 0 too; anything else is no answer.
    check.GpgMissing = true;
    return check;
  }
  const std::vector<std::string> there = ParseSecretKeyIds(lines);
  // One held key is enough to open a section, so its IDs are reported only when none of them is
  // held. With A held, a section for A and B adds nothing, while one for B and C adds both.
  for (const std::vector<std::string>& ids : sectionKeyIds) {
    std::vector<std::string> named;
    bool opens = false;
    for (const std::string& id : ids) {
      // Such an ID can be neither matched nor named to the user; a section with no other IDs
      // therefore adds nothing to Missing.
      if (id.find_first_not_of('0') == std::string::npos) continue;  // a hidden recipient
      opens = opens || Contains(there, Upper(id));
      named.push_back(id);
    }
    if (opens) continue;
    // Several sections often name the same key; each ID is listed once, in the order first met.
    for (const std::string& id : named)
      if (!Contains(check.Missing, id)) check.Missing.push_back(id);
  }
  return check;
}

bool GpgStarts(const TRunnerUi& ui) {
  std::vector<std::string> lines;
  // The version text is dropped; only whether the call ran matters.
  return RunSucceeded(RunHiddenCapture("gpg --version", "", &lines, 65001, ui));
}

std::string GpgInUseText() {
  const TFoundProgram gpg = FindProgram("gpg");
  if (gpg.Path.empty()) return Tr("gpg in use: none, neither on the PATH nor beside this program");
  if (!gpg.Own) return TrFormat("gpg in use: %s", gpg.Path.c_str());
  return TrFormat("gpg in use: %s (installed with this program; there is none on the PATH)",
                  gpg.Path.c_str());
}

std::string GpgMissingText() {
  return Tr(
      "gpg was not found or could not be started. Install GnuPG: on Debian and Ubuntu with "
      "\"sudo apt install gnupg\", on Fedora with \"sudo dnf install gnupg2\", on Windows with "
      "Gpg4win (it puts gpg.exe on the PATH) or with this program's installer and its GnuPG "
      "component. Then start this again.");
}

std::string NoSecretKeyText(const std::vector<std::string>& keyIds) {
  const std::string which =
      keyIds.size() == 1
          ? TrFormat("GnuPG has no secret key for the key ID %s.", keyIds[0].c_str())
          : TrFormat("GnuPG has no secret keys for the key IDs %s.", Joined(keyIds).c_str());
  return which + " " +
         Tr("Since version 78 Thunderbird keeps its OpenPGP keys in a store of its own, not in "
            "GnuPG. In Thunderbird open Tools > OpenPGP Key Manager, select your old key, then "
            "File > Backup Secret Key(s) to File; then import that file here (cryptmend-cli "
            "import-key FILE, or the window's \"Import a key backup...\" button). A key that is "
            "truly lost cannot be helped: the sections stay readable only with it.");
}

std::string SecretKeyNeededText() {
  return Tr(
      "The sections open only with the old secret key, in GnuPG. Thunderbird 78 and later keep "
      "it in their own store: back it up there (Tools > OpenPGP Key Manager, File > Backup "
      "Secret Key(s) to File) and import the file here.");
}

TKeyImport ParseImportStatus(const std::vector<std::string>& statusLines, int32_t runResult) {
  TKeyImport import;
  import.Run = runResult;
  std::vector<std::string> args;
  // IMPORT_RES carries the totals of the whole import, IMPORT_OK comes per key. In the latter the
  // first word is a set of bits in which 16 marks a secret key: 17 (16 + 1) is taken, 1 is not. A
  // fingerprint reported again is kept once.
  for (const std::string& line : statusLines) {
    if (StatusArgs(line, "IMPORT_RES", &args)) {
      import.Reported = true;
      import.Keys = Number(args, 0);
      import.SecretRead = Number(args, 9);
      import.SecretNew = Number(args, 10);
      import.SecretKnown = Number(args, 11);
    } else if (StatusArgs(line, "IMPORT_OK", &args) && args.size() >= 2 &&
               (Number(args, 0) & 16) != 0 && !Contains(import.SecretFingerprints, args[1])) {
      import.SecretFingerprints.push_back(args[1]);
    }
  }
  return import;
}

TKeyImport ImportKeyFile(const std::string& file, bool withTerminal, const TRunnerUi& ui,
                         const std::string& passphrase) {
  // "--" keeps a file named "-..." from reading as an option.
  const std::string cmd =
      WithPassphraseInput("gpg --status-fd 1 --import -- " + QuoteArgument(file), passphrase);
  // The newline ends the passphrase on gpg's standard input; without a passphrase nothing is sent.
  std::string input = passphrase.empty() ? std::string() : passphrase + "\n";
  std::vector<std::string> status;
  int32_t rc = 0;
  try {
    // A passphrase rules out the terminal run, because it has to reach gpg through the standard
    // input that only the hidden run is given here.
    rc = withTerminal && passphrase.empty() ? RunWithTerminal(cmd, &status, 65001, ui)
                                            : RunHiddenCapture(cmd, "", &status, 65001, ui, input);
  } catch (const TUserError&) {
    status.clear();  // user IDs gpg cannot give in UTF-8: the counts are lost, not the keys
  }
  // Overwrites this function's own copy, which held the passphrase in plain text; the caller's
  // string is left as it was.
  std::fill(input.begin(), input.end(), '\0');
  return ParseImportStatus(status, rc);
}

// The order of the tests matters: a stopped run or a gpg that did not start has no counts to go
// by, so both are settled before the counts are read.
std::string ImportText(const TKeyImport& import, const std::string& file) {
  if (import.Run == kRunStopped) return Tr("Stopped.");
  if (!RunSucceeded(import.Run)) return GpgMissingText();
  // The run result carries a flag bit besides gpg's exit code; it is cleared so that the messages
  // show the plain code.
  const int32_t exitCode = import.Run & ~ExitCodeFlag;
  if (!import.Reported || (import.Keys == 0 && import.SecretRead == 0))
    return TrFormat(
        "gpg imported no key from \"%s\" (exit code %d): the file is missing, cannot be read or "
        "holds no OpenPGP key.",
        file.c_str(), exitCode);
  // At least one key was read by now, so without a secret one the file holds public keys only.
  if (import.SecretRead == 0)
    return TrFormat(
        "\"%s\" holds no secret key, only %d public keys: it is no backup of a secret key. In "
        "Thunderbird's OpenPGP Key Manager choose File > Backup Secret Key(s) to File, not the "
        "export of public keys.",
        file.c_str(), import.Keys);
  if (import.SecretKeysThere())
    return TrFormat("Secret keys of \"%s\" in GnuPG now: %d imported, %d there already.",
                    file.c_str(), import.SecretNew, import.SecretKnown);
  // New and already known keys both count as present: with 3 read, 1 new and 1 known, the text
  // says 2 of the 3.
  return TrFormat(
      "gpg imported %d of the %d secret keys of \"%s\" (exit code %d): the passphrase was wrong "
      "or not given. Import the file again.",
      import.SecretNew + import.SecretKnown, import.SecretRead, file.c_str(), exitCode);
}

}  // namespace cm
