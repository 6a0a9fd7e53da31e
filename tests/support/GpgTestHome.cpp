// Throwaway GnuPG homes and gpg calls without a shell, for the tests that run the real gpg.
#include "GpgTestHome.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "ProcFs.h"

// Runs the real gpg for tests by way of Spawn, which connects the child's three streams to files
// and waits for it to end. TGpgTestHome sets GNUPGHOME first and then makes its keys, since its
// later calls find the home through that variable. Gpg wraps one call in temporary files and
// reports the exit code, while the key and encryption helpers built on it throw on failure. Agents
// outlive the gpg calls that start them, so a home's agent is ended explicitly when its
// configuration changes or the home is finished with.
extern char** environ;

namespace cm::test {
namespace {

// Together with the process id this gives each call its own file names, also when calls overlap in
// threads.
std::atomic<int> gCallCounter{0};

// Counts fields from 0 and keeps empty ones: in "fpr:::::::::AB:" field 9 is "AB". A line with too
// few fields gives an empty string.
std::string FieldOfColons(const std::string& line, int field) {
  std::stringstream ss(line);
  std::string part;
  for (int i = 0; i <= field && std::getline(ss, part, ':'); ++i) {
    if (i == field) return part;
  }
  return {};
}

// Runs argv with stdin from inFile and stdout into outFile; returns the exit code or -1.
int Spawn(const std::vector<std::string>& argv, const std::string& inFile,
          const std::string& outFile, const std::string& errFile) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, inFile.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&fa, 2, errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);  // no terminal: gpg never prompts
  std::vector<char*> args;
  // The pointers refer to the strings in argv, which must stay unchanged until the spawn; the list
  // has to end with a null pointer.
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  // The program is looked up on PATH, so a wrapper placed there by a test is used, and environ
  // hands GNUPGHOME to the child.
  int rc = posix_spawnp(&pid, args[0], &fa, &attr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return -1;
  int status = 0;
  // A signal can interrupt the wait; without the retry the status would be read before the child
  // has ended.
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

TGpgTestHome::TGpgTestHome() {
  HomeDir = MakeTempDir("cmg");  // short: the agent's socket lives here
  chmod(HomeDir.c_str(), 0700);
  setenv("GNUPGHOME", HomeDir.c_str(), 1);
  unsetenv("GPG_TTY");
  // Written before the first key is made, because an agent reads its configuration when it starts
  // and MakeKey passes its passphrase by loopback.
  WriteBytes(HomeDir + "/gpg-agent.conf", "allow-loopback-pinentry\n");
  OldFpr = MakeKey(OldUid);
  NewFpr = MakeKey(NewUid);
}

TGpgTestHome::~TGpgTestHome() {
  std::string in = HomeDir + "/x-null";
  WriteBytes(in, "");
  // Ended before the folder is removed, as the agent has its socket there.
  Spawn({"gpgconf", "--kill", "all"}, in, "/dev/null", "/dev/null");
  if (CurrentTestFailed()) {
    std::fprintf(stderr, "kept GnuPG home %s\n", HomeDir.c_str());
  } else {
    // The error code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    std::filesystem::remove_all(HomeDir, ec);
  }
}

TGpgResult TGpgTestHome::Gpg(const std::vector<std::string>& args, const std::string& input) const {
  int n = ++gCallCounter;
  std::string base = HomeDir + "/x-" + std::to_string(getpid()) + "-" + std::to_string(n);
  WriteBytes(base + ".in", input);
  std::vector<std::string> argv = {"gpg", "--batch"};
  argv.insert(argv.end(), args.begin(), args.end());
  TGpgResult r;
  r.ExitCode = Spawn(argv, base + ".in", base + ".out", base + ".err");
  r.Stdout = Exists(base + ".out") ? ReadBytes(base + ".out") : "";
  unlink((base + ".in").c_str());
  unlink((base + ".out").c_str());
  unlink((base + ".err").c_str());
  return r;
}

// Works in three steps: a primary key that certifies and signs, a look-up of its fingerprint, then
// an encryption subkey added under that fingerprint. Without the subkey nothing could be encrypted
// to the key.
std::string TGpgTestHome::MakeKey(const std::string& uid, const std::string& passphrase) {
  TGpgResult r = Gpg({"--pinentry-mode", "loopback", "--passphrase", passphrase, "--quick-gen-key",
                      uid, "ed25519", "cert,sign", "never"});
  if (r.ExitCode != 0) throw std::runtime_error("gpg --quick-gen-key failed for " + uid);
  // The leading "=" asks gpg for an exact match of the whole user id.
  r = Gpg({"--with-colons", "--list-secret-keys", "=" + uid});
  std::string fpr;
  std::stringstream ss(r.Stdout);
  for (std::string line; std::getline(ss, line);) {
    if (line.rfind("fpr:", 0) == 0) {
      fpr = FieldOfColons(line, 9);
      break;
    }
  }
  if (fpr.empty()) throw std::runtime_error("no fingerprint for " + uid);
  r = Gpg({"--pinentry-mode", "loopback", "--passphrase", passphrase, "--quick-add-key", fpr,
           "cv25519", "encr", "never"});
  if (r.ExitCode != 0) throw std::runtime_error("gpg --quick-add-key failed for " + uid);
  // In gpg's ownertrust format the value 6 means ultimate trust.
  Gpg({"--import-ownertrust"}, fpr + ":6:\n");
  return fpr;
}

// The public key stays, so a test can still encrypt to fpr afterwards. In batch mode gpg wants the
// full fingerprint here.
void TGpgTestHome::DeleteSecretKey(const std::string& fpr) {
  TGpgResult r = Gpg({"--yes", "--delete-secret-keys", fpr});
  if (r.ExitCode != 0) throw std::runtime_error("gpg --delete-secret-keys failed");
}

std::string TGpgTestHome::Encrypt(const std::string& plaintext, const std::string& recipient,
                                  const std::string& fileName) const {
  std::vector<std::string> args = {"--armor", "--trust-model", "always", "-r", recipient};
  if (!fileName.empty()) {
    args.push_back("--set-filename");
    args.push_back(fileName);
  }
  args.push_back("-e");
  TGpgResult r = Gpg(args, plaintext);
  if (r.ExitCode != 0 || r.Stdout.empty()) throw std::runtime_error("gpg -e failed");
  return r.Stdout;
}

// The plaintext goes to a file of its own so that stdout carries just the status lines. A failed
// decryption does not throw: the exit code tells, and any key ids reported are still returned.
TGpgTestHome::TDecrypted TGpgTestHome::Decrypt(const std::string& armour) const {
  int n = ++gCallCounter;
  std::string out = HomeDir + "/x-" + std::to_string(getpid()) + "-" + std::to_string(n) + ".pt";
  TGpgResult r = Gpg({"--status-fd", "1", "--output", out, "-d"}, armour);
  TDecrypted d;
  d.ExitCode = r.ExitCode;
  if (Exists(out)) {
    d.Plaintext = ReadBytes(out);
    unlink(out.c_str());
  }
  for (const std::string& line : SplitLines(r.Stdout)) {
    if (line.rfind("[GNUPG:] PLAINTEXT ", 0) == 0) {
      // 19 is the length of "[GNUPG:] PLAINTEXT ". After the format and the timestamp the rest of
      // the line is the name, which may be empty, so it is read whole and loses one leading blank.
      std::stringstream ss(line.substr(19));
      std::string format, stamp, name;
      ss >> format >> stamp;
      std::getline(ss, name);
      if (!name.empty() && name[0] == ' ') name.erase(0, 1);
      d.EmbeddedName = name;
    } else if (line.rfind("[GNUPG:] ENC_TO ", 0) == 0) {
      // The key id starts at 16, the length of "[GNUPG:] ENC_TO ", and runs to the next blank.
      d.RecipientKeyIds.push_back(line.substr(16, line.find(' ', 16) - 16));
    }
  }
  return d;
}

// Replaces the whole agent configuration, including the loopback line the constructor wrote.
void TGpgTestHome::UsePinentry(const std::string& script) const {
  const std::string program = HomeDir + "/pinentry";
  WriteScript(program, script);
  WriteBytes(HomeDir + "/gpg-agent.conf", "pinentry-program " + program + "\n");
  // The next gpg call starts an agent that reads the new configuration and has no passphrase
  // cached.
  const std::string in = HomeDir + "/x-null";
  WriteBytes(in, "");
  Spawn({"gpgconf", "--kill", "gpg-agent"}, in, "/dev/null", "/dev/null");
}

TGpgTestHome::TKeyBackup TGpgTestHome::MakeKeyBackupElsewhere(const std::string& otherHome,
                                                              const std::string& uid,
                                                              const std::string& passphrase,
                                                              const std::string& plaintext) const {
  std::filesystem::create_directory(otherHome);
  std::filesystem::permissions(otherHome, std::filesystem::perms::owner_all);
  auto inOther = [&](std::vector<std::string> args, const std::string& input = "") {
    // The explicit --homedir takes precedence over GNUPGHOME, which still names this object's
    // home.
    const std::vector<std::string> there = {"--homedir", otherHome,      "--pinentry-mode",
                                            "loopback",  "--passphrase", passphrase};
    args.insert(args.begin(), there.begin(), there.end());
    TGpgResult r = Gpg(args, input);
    // The prefix fills places 0 to 5, so args[6] is the first argument the caller gave.
    if (r.ExitCode != 0) throw std::runtime_error("gpg failed in " + otherHome + ": " + args[6]);
    return r.Stdout;
  };
  inOther({"--quick-gen-key", uid, "ed25519", "cert,sign", "never"});
  TKeyBackup key;
  const std::string listing = inOther({"--with-colons", "--list-keys", "=" + uid});
  const size_t at = listing.find("\nfpr:");
  if (at == std::string::npos) throw std::runtime_error("no fingerprint for " + uid);
  // The match starts at the line break: 1 + 3 letters + 9 colons = 13 characters before the 40 hex
  // digits.
  key.Fpr = listing.substr(at + 13, 40);  // "\nfpr:::::::::"
  inOther({"--quick-add-key", key.Fpr, "cv25519", "encr", "never"});
  key.Section = inOther({"--armor", "--trust-model", "always", "-r", key.Fpr, "-e"}, plaintext);
  key.Backup = inOther({"--armor", "--export-secret-keys", key.Fpr});
  const std::string in = HomeDir + "/x-null";
  WriteBytes(in, "");
  // This agent belongs to the other home, so the destructor's call would not reach it.
  Spawn({"gpgconf", "--homedir", otherHome, "--kill", "all"}, in, "/dev/null", "/dev/null");
  return key;
}

// The script speaks the line protocol of pinentry: a greeting, then an OK for each command, with a
// "D" line carrying the passphrase before it on GETPIN. Both arguments end up inside single quotes
// in the shell text, so neither may contain one.
std::string AnsweringPinentry(const std::string& passphrase, const std::string& askedLog) {
  return "#!/bin/sh\necho OK\nwhile read -r cmd rest; do\n  case \"$cmd\" in\n"
         "    GETPIN) echo x >> '" +
         askedLog + "'; echo 'D " + passphrase +
         "'; echo OK;;\n"
         "    BYE) echo OK; exit 0;;\n    *) echo OK;;\n  esac\ndone\n";
}

// Tries fixed paths before the bare name, so that a wrapper called gpg on PATH does not end up
// calling itself.
std::string RealGpg() {
  for (const char* p : {"/usr/bin/gpg", "/usr/local/bin/gpg", "/bin/gpg"})
    if (Exists(p)) return p;
  return "gpg";
}

// Counts anew every 50 ms until no agent is left or the waits add up to waitMs; with 0 it counts
// once.
int AgentsBelow(const std::string& dir, int waitMs) {
  for (int waited = 0;; waited += 50) {
    const int count = static_cast<int>(ProcessesWith({"gpg-agent", dir}).size());
    if (count == 0 || waited >= waitMs) return count;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

}  // namespace cm::test
