// Test support: throwaway GnuPG homes, gpg calls without a shell, a recording driver.
#include "GpgTestHome.h"

#include <dirent.h>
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
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "env/SpecialFolders.h"
#include "repair/MailScan.h"

// Runs the real gpg for the tests against a throwaway home, and gives them scratch folders, a
// recording driver and file helpers to see what a repair did. Key making, encryption and
// decryption all go through one gpg call that uses files as the standard streams of the child. The
// GnuPG home, PATH and the temporary folder reach child processes through this process's
// environment, so objects that set them act on the whole process, and the GnuPG home made last is
// the one in use. Folders are deleted at the end unless the running test has failed.
extern char** environ;

namespace cm::test {
namespace {

// Numbers the working files of gpg calls. It is atomic so that calls from several threads never
// share a name.
std::atomic<int> gCallCounter{0};

std::string MakeTempDir(const char* prefix) {
  std::string tmpl = std::string("/tmp/") + prefix + "XXXXXX";
  // mkdtemp replaces the six X in place, so it needs the string's own writable buffer.
  if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  return tmpl;
}

// Outside a running test there is no current test info; that counts as not failed, so the folder
// is removed.
bool CurrentTestFailed() {
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  return info && ::testing::Test::HasFailure();
}

// Fields count from 0: field 1 of "a:b" is "b". A line with too few fields gives an empty string.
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
  // The pointers borrow the strings of argv, which outlive the call; the list has to end with a
  // null pointer.
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  // Looks the program up on PATH, so a wrapper placed there by TPathOverride is started instead of
  // gpg.
  int rc = posix_spawnp(&pid, args[0], &fa, &attr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return -1;
  int status = 0;
  // A signal can interrupt the wait; without the retry the child would stay unreaped and status
  // would not hold its result.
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
  // Has to be written before the first gpg call, because that starts the agent, which reads this
  // file. It allows the loopback mode in which MakeKey passes the passphrase.
  WriteBytes(HomeDir + "/gpg-agent.conf", "allow-loopback-pinentry\n");
  OldFpr = MakeKey(OldUid);
  NewFpr = MakeKey(NewUid);
}

TGpgTestHome::~TGpgTestHome() {
  std::string in = HomeDir + "/x-null";
  WriteBytes(in, "");
  // The agent goes first: it would otherwise outlive the folder that holds its socket. GNUPGHOME
  // tells gpgconf which home is meant.
  Spawn({"gpgconf", "--kill", "all"}, in, "/dev/null", "/dev/null");
  if (CurrentTestFailed()) {
    std::fprintf(stderr, "kept GnuPG home %s\n", HomeDir.c_str());
  } else {
    std::error_code ec;
    std::filesystem::remove_all(HomeDir, ec);
  }
}

// Files instead of pipes mean that large input and output cannot block each other. Standard error
// is collected only to keep it out of the test's output.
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

std::string TGpgTestHome::MakeKey(const std::string& uid, const std::string& passphrase) {
  TGpgResult r = Gpg({"--pinentry-mode", "loopback", "--passphrase", passphrase, "--quick-gen-key",
                      uid, "ed25519", "cert,sign", "never"});
  if (r.ExitCode != 0) throw std::runtime_error("gpg --quick-gen-key failed for " + uid);
  // The "=" makes gpg match the whole user ID exactly, so another key with a similar name is not
  // picked.
  r = Gpg({"--with-colons", "--list-secret-keys", "=" + uid});
  std::string fpr;
  std::stringstream ss(r.Stdout);
  for (std::string line; std::getline(ss, line);) {
    // gpg lists the primary key before its subkeys, so the first fpr record is the primary key's;
    // its fingerprint is field 9 counted from 0.
    if (line.rfind("fpr:", 0) == 0) {
      fpr = FieldOfColons(line, 9);
      break;
    }
  }
  if (fpr.empty()) throw std::runtime_error("no fingerprint for " + uid);
  // The primary key can only certify and sign, so without this subkey nothing could be encrypted
  // to it.
  r = Gpg({"--pinentry-mode", "loopback", "--passphrase", passphrase, "--quick-add-key", fpr,
           "cv25519", "encr", "never"});
  if (r.ExitCode != 0) throw std::runtime_error("gpg --quick-add-key failed for " + uid);
  Gpg({"--import-ownertrust"}, fpr + ":6:\n");
  return fpr;
}

void TGpgTestHome::DeleteSecretKey(const std::string& fpr) {
  // In batch mode gpg deletes a secret key only with --yes and when it is named by fingerprint, so
  // a user ID will not do here.
  TGpgResult r = Gpg({"--yes", "--delete-secret-keys", fpr});
  if (r.ExitCode != 0) throw std::runtime_error("gpg --delete-secret-keys failed");
}

std::string TGpgTestHome::Encrypt(const std::string& plaintext, const std::string& recipient,
                                  const std::string& fileName) const {
  // Spares a check of the recipient's trust, which in batch mode would end the call for a key not
  // marked as trusted.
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

TGpgTestHome::TDecrypted TGpgTestHome::Decrypt(const std::string& armour) const {
  int n = ++gCallCounter;
  std::string out = HomeDir + "/x-" + std::to_string(getpid()) + "-" + std::to_string(n) + ".pt";
  // Status lines go to standard output and the plaintext to a file of its own, so text that looks
  // like a status line cannot be mistaken for one.
  TGpgResult r = Gpg({"--status-fd", "1", "--output", out, "-d"}, armour);
  TDecrypted d;
  d.ExitCode = r.ExitCode;
  if (Exists(out)) {
    d.Plaintext = ReadBytes(out);
    unlink(out.c_str());
  }
  for (const std::string& line : SplitLines(r.Stdout)) {
    if (line.rfind("[GNUPG:] PLAINTEXT ", 0) == 0) {
      // 19 is the length of the prefix. From "62 1700000000 my note.txt" the format and the time
      // are read as words, and the rest of the line is the name, so spaces inside it survive.
      std::stringstream ss(line.substr(19));
      std::string format, stamp, name;
      ss >> format >> stamp;
      std::getline(ss, name);
      if (!name.empty() && name[0] == ' ') name.erase(0, 1);
      d.EmbeddedName = name;
    } else if (line.rfind("[GNUPG:] ENC_TO ", 0) == 0) {
      // The key ID starts after the 16 characters of the prefix and ends at the next space.
      d.RecipientKeyIds.push_back(line.substr(16, line.find(' ', 16) - 16));
    }
  }
  return d;
}

void TRecordingDriver::SetStatus(const std::string& text) {
  Statuses.push_back(text);
  if (OnStatus) OnStatus(text);
}

void TRecordingDriver::ProcessPendingEvents() {
  ++EventCalls;
  if (OnEvents) OnEvents();
}

TScratchDir::TScratchDir() : Dir(MakeTempDir("cm-")) {}

TScratchDir::~TScratchDir() {
  if (CurrentTestFailed()) {
    std::fprintf(stderr, "kept scratch folder %s\n", Dir.c_str());
    return;
  }
  std::error_code ec;
  std::filesystem::remove_all(Dir, ec);
}

TPrivateTemp::TPrivateTemp(const std::string& dir) {
  // The flags tell a variable that was unset from one that was empty, so the destructor can
  // restore either state.
  if (const char* t = getenv("TMPDIR")) HadTmp = true, OldTmp = t;
  if (const char* r = getenv("XDG_RUNTIME_DIR")) HadRuntime = true, OldRuntime = r;
  std::filesystem::create_directories(dir);
  setenv("TMPDIR", dir.c_str(), 1);
  unsetenv("XDG_RUNTIME_DIR");
}

TPrivateTemp::~TPrivateTemp() {
  if (HadTmp)
    setenv("TMPDIR", OldTmp.c_str(), 1);
  else
    unsetenv("TMPDIR");
  if (HadRuntime) setenv("XDG_RUNTIME_DIR", OldRuntime.c_str(), 1);
}

std::vector<std::string> TPrivateTemp::Leftovers() const {
  std::vector<std::string> out;
  std::string dir = TempFolder();
  std::error_code ec;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir, ec))
    out.push_back(e.path().string());
  return out;
}

// A file that cannot be opened reads as empty. Reading to the end instead of asking for the size
// also suits /proc files, which report a size of 0.
std::string ReadBytes(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

void WriteBytes(const std::string& path, const std::string& bytes) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << bytes;
}

void AppendBytes(const std::string& path, const std::string& bytes) {
  std::ofstream f(path, std::ios::binary | std::ios::app);
  f << bytes;
}

bool Exists(const std::string& path) {
  struct stat st;
  // lstat looks at the entry itself, so a symbolic link counts even when its target is gone.
  return lstat(path.c_str(), &st) == 0;
}

// The count includes the descriptor that the listing itself holds, the same in each call, so
// compare two counts with each other.
int OpenFdCount() {
  int n = 0;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator("/proc/self/fd", ec);
       it != std::filesystem::directory_iterator(); ++it)
    ++n;
  return n;
}

std::string CrLf(const std::vector<std::string>& lines) {
  std::string s;
  for (const std::string& l : lines) s += l + "\r\n";
  return s;
}

std::vector<std::string> SplitLines(const std::string& bytes) {
  std::vector<std::string> out;
  size_t pos = 0;
  while (pos < bytes.size()) {
    size_t lf = bytes.find('\n', pos);
    size_t end = lf == std::string::npos ? bytes.size() : lf;
    // A CR is cut only before an LF: "a\r\n\r\nb" gives "a", "" and "b". The test end > pos keeps
    // an empty line from looking at the byte before it.
    size_t cut = (end > pos && lf != std::string::npos && bytes[end - 1] == '\r') ? end - 1 : end;
    out.push_back(bytes.substr(pos, cut - pos));
    if (lf == std::string::npos) break;
    pos = lf + 1;
  }
  return out;
}

std::string RealGpg() {
  // Fixed paths come first because PATH may at that moment lead to a wrapper.
  for (const char* p : {"/usr/bin/gpg", "/usr/local/bin/gpg", "/bin/gpg"})
    if (Exists(p)) return p;
  return "gpg";
}

TRunResult RepairFile(const std::string& mailFile, const std::string& userId, TRunDriver& driver,
                      int32_t gpgTimeoutSeconds, int32_t jobs) {
  // The index is a local that the input only points to, so it has to live until the repair
  // returns.
  TMailIndex index = ScanMailFile(mailFile);
  TRunInput in;
  in.MailFile = mailFile;
  in.Index = &index;
  in.UserId = userId;
  in.GpgTimeoutSeconds = gpgTimeoutSeconds;
  in.Jobs = jobs;
  return RepairMailFile(in, driver);
}

TPathOverride::TPathOverride(const std::string& path) {
  if (const char* p = getenv("PATH")) Old = p;
  setenv("PATH", path.c_str(), 1);
}

TPathOverride::~TPathOverride() { setenv("PATH", Old.c_str(), 1); }

int AgentsBelow(const std::string& dir, int waitMs) {
  for (int waited = 0;; waited += 50) {
    int count = 0;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
      const std::string cmdline = ReadBytes(entry.path().string() + "/cmdline");
      if (cmdline.find("gpg-agent") != std::string::npos &&
          cmdline.find(dir) != std::string::npos)
        ++count;
    }
    // Looks at least once, even with waitMs 0, then every 50 ms; 3000 allows up to 61 looks. An
    // agent that is just ending therefore does not count as left over.
    if (count == 0 || waited >= waitMs) return count;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

}  // namespace cm::test
