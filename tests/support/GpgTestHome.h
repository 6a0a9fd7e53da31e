// Support of the tests that run the real gpg: a throwaway GnuPG home with keys made at test
// time, gpg calls without a shell, pinentry scripts. Brings the file and run helpers with it.
#pragma once

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "RepairSupport.h"
#include "TestEnv.h"
#include "TestFiles.h"

namespace cm::test {

// Result of one gpg call made by the tests themselves.
struct TGpgResult {
  int ExitCode = -1;   // -1 when gpg could not be started or was killed
  std::string Stdout;  // raw bytes
};

// A GnuPG home under a short /tmp path (the agent socket path is limited) with two key pairs:
// Old (whose secret key opens the sections of a test mail file) and New (the recipient of the
// repaired sections). The constructor points GNUPGHOME at it for this process and its
// children; the destructor ends its agent (gpgconf --kill all) and removes it, unless the
// current test failed (the folder is then kept and its path printed).
class TGpgTestHome {
 public:
  TGpgTestHome();
  ~TGpgTestHome();
  TGpgTestHome(const TGpgTestHome&) = delete;
  TGpgTestHome& operator=(const TGpgTestHome&) = delete;

  const std::string& Home() const { return HomeDir; }

  // Makes a key pair (ed25519 certify/sign + cv25519 encryption subkey, no passphrase),
  // trusted ultimately; returns its fingerprint. Throws std::runtime_error on failure.
  std::string MakeKey(const std::string& uid, const std::string& passphrase = "");
  // Removes the secret keys of fpr, so that messages to it cannot be decrypted here.
  void DeleteSecretKey(const std::string& fpr);

  // Runs gpg --batch with args (no shell) and optional stdin bytes; stdout is captured.
  TGpgResult Gpg(const std::vector<std::string>& args, const std::string& input = "") const;

  // Encrypts plaintext to recipient in ASCII armour; fileName, when given, is embedded
  // (--set-filename). Returns the armour as gpg wrote it (LF line ends).
  std::string Encrypt(const std::string& plaintext, const std::string& recipient,
                      const std::string& fileName = "") const;

  struct TDecrypted {
    int ExitCode = -1;
    std::string Plaintext;
    std::string EmbeddedName;                  // the raw name field of the PLAINTEXT status line
    std::vector<std::string> RecipientKeyIds;  // from ENC_TO lines
  };
  // Decrypts an armoured section (its lines joined with any line ends).
  TDecrypted Decrypt(const std::string& armour) const;

  // Makes the agent of this home ask through the pinentry script (written into this home),
  // and ends the running agent so that the next gpg call starts one that reads it.
  void UsePinentry(const std::string& script) const;

  // A key pair made in a home of its own, as another program's key manager keeps one.
  struct TKeyBackup {
    std::string Fpr;
    std::string Section;  // an armoured message for the key
    std::string Backup;   // the armoured secret key, locked with the passphrase
  };
  // Makes a key pair for uid with passphrase in the new home otherHome (owner-only), encrypts
  // plaintext for it and exports its secret key; ends that home's agent. Fails the test when
  // gpg fails.
  TKeyBackup MakeKeyBackupElsewhere(const std::string& otherHome, const std::string& uid,
                                    const std::string& passphrase,
                                    const std::string& plaintext) const;

  std::string OldUid = "Old <old@example.org>";
  std::string NewUid = "New <new@example.org>";
  std::string OldFpr, NewFpr;

 private:
  std::string HomeDir;
};

// Returns the path of the real gpg (for wrappers that stand in for it on PATH).
std::string RealGpg();

// Returns how many gpg-agent processes run whose command line names a path below dir (the
// agents of a run's lanes), waiting up to waitMs for ending ones to go.
int AgentsBelow(const std::string& dir, int waitMs = 3000);

// Returns a pinentry script that answers every passphrase question with passphrase and adds a
// line "x" to the file askedLog for each, so a test can count the questions.
std::string AnsweringPinentry(const std::string& passphrase, const std::string& askedLog);

}  // namespace cm::test
