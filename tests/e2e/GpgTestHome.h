// Test support shared by the end-to-end tests: a throwaway GnuPG home with keys, a recording
// run driver, scratch folders and small file helpers.
#pragma once

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "repair/RepairRun.h"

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
    std::string EmbeddedName;  // the raw name field of the PLAINTEXT status line
    std::vector<std::string> RecipientKeyIds;  // from ENC_TO lines
  };
  // Decrypts an armoured section (its lines joined with any line ends).
  TDecrypted Decrypt(const std::string& armour) const;

  std::string OldUid = "Old <old@example.org>";
  std::string NewUid = "New <new@example.org>";
  std::string OldFpr, NewFpr;

 private:
  std::string HomeDir;
};

// A run driver that records every call; hooks let a test act at a chosen moment.
class TRecordingDriver : public TRunDriver {
 public:
  void SetStatus(const std::string& text) override;
  void Progress(int32_t k, int32_t n) override { Progresses.emplace_back(k, n); }
  void ReportError(const std::string& text) override { Errors.push_back(text); }
  void ProcessPendingEvents() override;
  void ShowText(const std::string& title, const std::string& text) override {
    Shown.emplace_back(title, text);
  }
  bool StopRequested() override { return StopWhen && StopWhen(); }

  std::vector<std::string> Statuses;
  std::vector<std::string> Errors;
  std::vector<std::pair<int32_t, int32_t>> Progresses;
  std::vector<std::pair<std::string, std::string>> Shown;
  int EventCalls = 0;

  std::function<void(const std::string&)> OnStatus;  // after recording the status
  std::function<void()> OnEvents;
  std::function<bool()> StopWhen;
};

// A fresh folder /tmp/cm-XXXXXX removed at the end unless the current test failed.
class TScratchDir {
 public:
  TScratchDir();
  ~TScratchDir();
  const std::string& Path() const { return Dir; }
  std::string operator/(const std::string& name) const { return Dir + "/" + name; }

 private:
  std::string Dir;
};

// Points TempFolder() at a folder of its own (TMPDIR set, XDG_RUNTIME_DIR unset) for the
// lifetime of this object, so a test can see every working file a run leaves.
class TPrivateTemp {
 public:
  explicit TPrivateTemp(const std::string& dir);
  ~TPrivateTemp();
  // Returns the entries left inside the run's temporary folder (TempFolder()).
  std::vector<std::string> Leftovers() const;

 private:
  std::string OldTmp, OldRuntime;
  bool HadTmp = false, HadRuntime = false;
};

std::string ReadBytes(const std::string& path);
void WriteBytes(const std::string& path, const std::string& bytes);
void AppendBytes(const std::string& path, const std::string& bytes);
bool Exists(const std::string& path);
// Returns the number of open file descriptors of this process.
int OpenFdCount();
// Returns the lines of text joined with CR LF, each line ending in CR LF.
std::string CrLf(const std::vector<std::string>& lines);
// Splits armour or mail bytes at CR LF / LF into lines.
std::vector<std::string> SplitLines(const std::string& bytes);

// Loads and scans mailFile, then runs the repair for userId through driver.
// jobs 0 takes the program's default.
TRunResult RepairFile(const std::string& mailFile, const std::string& userId, TRunDriver& driver,
                      int32_t gpgTimeoutSeconds = 0, int32_t jobs = 0);

// Returns the path of the real gpg (for wrappers that stand in for it on PATH).
std::string RealGpg();

// Returns how many gpg-agent processes run whose command line names a path below dir (the
// agents of a run's lanes), waiting up to waitMs for ending ones to go.
int AgentsBelow(const std::string& dir, int waitMs = 3000);

// Sets PATH for the lifetime of this object.
class TPathOverride {
 public:
  explicit TPathOverride(const std::string& path);
  ~TPathOverride();

 private:
  std::string Old;
};

}  // namespace cm::test
