// The secret keys GnuPG holds: which keys of the sections it lacks, whether gpg starts at all,
// the import of a key backup, and the texts that tell the user what to do about each.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "exec/ConsoleRunner.h"

namespace cm {

// Returns the long key IDs (upper case) of the sec and ssb records of a colon listing whose
// secret part is there: a stub ("#" in field 15, a key whose secret part was removed or never
// exported) does not count.
std::vector<std::string> ParseSecretKeyIds(const std::vector<std::string>& colonLines);

// What GnuPG lacks to open sections.
struct TSecretKeyCheck {
  bool GpgMissing = false;           // gpg could not be started (or its listing not read)
  std::vector<std::string> Missing;  // key IDs as given, each once, in order
};

// Lists the secret keys once (`gpg --batch --with-colons --list-secret-keys`) and returns the key
// IDs of every section (one list of ENC_TO key IDs each) for none of which GnuPG holds a secret
// key: such a section cannot open here. A hidden recipient (key ID 0) names no key. ui serves the
// window's events while gpg runs.
TSecretKeyCheck LackedSecretKeys(const std::vector<std::vector<std::string>>& sectionKeyIds,
                                 const TRunnerUi& ui = {});

// Returns true when gpg can be started from PATH (`gpg --version` runs to its end).
[[nodiscard]] bool GpgStarts(const TRunnerUi& ui = {});

// Translated: which gpg the runs use (the first on the PATH, else the one installed with this
// program), or that there is none.
std::string GpgInUseText();

// Translated: gpg is not there, and how to install it.
std::string GpgMissingText();
// Translated: GnuPG has no secret key for the key IDs, and how to bring it over from
// Thunderbird's own key store.
std::string NoSecretKeyText(const std::vector<std::string>& keyIds);
// Translated: the old secret key is needed, and how to import it (for the window's prompt).
std::string SecretKeyNeededText();

// What gpg said about the import of a key file.
struct TKeyImport {
  int32_t Run = 0;                              // the runner's result of the gpg call
  bool Reported = false;                        // gpg wrote its IMPORT_RES line
  int32_t Keys = 0;                             // keys gpg read (public ones)
  int32_t SecretRead = 0;                       // secret keys gpg read
  int32_t SecretNew = 0;                        // of them imported now
  int32_t SecretKnown = 0;                      // of them in GnuPG already
  std::vector<std::string> SecretFingerprints;  // of IMPORT_OK lines with a secret key

  // True when every secret key of the file is in GnuPG now (and there was one).
  bool SecretKeysThere() const {
    return Reported && SecretRead > 0 && SecretNew + SecretKnown >= SecretRead;
  }
};

// Reads the IMPORT_RES and IMPORT_OK lines of `gpg --status-fd 1 --import`.
TKeyImport ParseImportStatus(const std::vector<std::string>& statusLines, int32_t runResult);

// Hands file to `gpg --status-fd 1 --import -- FILE` (the name one argument, no shell) without
// --batch, so that gpg-agent asks for the backup's passphrase through its pinentry; this program
// never sees it. withTerminal gives gpg this program's terminal (the CLI), else it runs hidden
// with ui's event pump (the window, whose agent asks in a window of its own). A passphrase that
// is given goes to gpg on its standard input instead (WithPassphraseInput), hidden: for a GnuPG
// without a pinentry.
TKeyImport ImportKeyFile(const std::string& file, bool withTerminal, const TRunnerUi& ui = {},
                         const std::string& passphrase = {});

// Translated: what the import did, or why not; file is named as given.
std::string ImportText(const TKeyImport& import, const std::string& file);

}  // namespace cm
