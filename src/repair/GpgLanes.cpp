#include "repair/GpgLanes.h"

#include <chrono>
#include <memory>
#include <thread>

#include "env/PathNames.h"
#include "env/Translate.h"
#include "env/UserError.h"
#include "exec/ChildProcess.h"
#include "exec/ConsoleRunner.h"
#include "os/FileSys.h"
#include "repair/GpgKeys.h"

namespace cm {
namespace {

// Windows gives symbolic links only to privileged users: there the calls share the user's agent.
#ifdef _WIN32
constexpr bool kLinksForLanes = false;
#else
constexpr bool kLinksForLanes = true;
#endif

// gpgconf and the agent's start answer within milliseconds; a hung one must not hold the run.
constexpr int kSetUpWaitMs = 10000;

std::string Quoted(const std::string& s) { return "\"" + s + "\""; }

// What one of GnuPG's helper programs gave: its result in the runner's form and its lines.
struct TCall {
  TChildProcess Child;
  int32_t Result = 0;
  std::vector<std::string> Lines;
};

// Runs the calls side by side and waits for all of them (ending one that hangs).
void RunAll(std::vector<std::unique_ptr<TCall>>& calls, const std::vector<std::string>& cmds) {
  for (const std::string& cmd : cmds) {
    calls.push_back(std::make_unique<TCall>());
    // A call that cannot start keeps its code as Result(), read below like any other end.
    (void)calls.back()->Child.Start(cmd, "");
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kSetUpWaitMs);
  for (auto& call : calls) {
    while (!call->Child.Poll(100) && std::chrono::steady_clock::now() < deadline) {
    }
    if (call->Child.Running()) call->Child.Kill();
    const std::string raw = call->Child.TakeOutput();
    call->Result = call->Child.Result();
    try {
      call->Lines = SplitTextLines(CapturedText(raw, 65001));
    } catch (const std::exception&) {
      call->Lines.clear();  // a listing that is not UTF-8 gives nothing to go by
    }
  }
}

int32_t RunOne(const std::string& cmd, std::vector<std::string>* lines) {
  std::vector<std::unique_ptr<TCall>> calls;
  RunAll(calls, {cmd});
  *lines = std::move(calls.front()->Lines);
  return calls.front()->Result;
}

std::string ErrorText(const TSysError& e) { return ShownErrorText(SystemIoError(e)); }

// How a helper program ended, for the user.
std::string EndText(int32_t result) {
  if (result & ExitCodeFlag) return TrFormat("exit code %d", result & ~ExitCodeFlag);
  return TrFormat("it could not be run: code %d", result);
}

// The entries of a GnuPG home a lane needs, where the user has them (GnuPG 2.4 keeps public
// keys in public-keys.d and its keyboxd setting in common.conf).
constexpr const char* kLinked[] = {"pubring.kbx",    "pubring.gpg", "private-keys-v1.d", "gpg.conf",
                                   "gpg-agent.conf", "common.conf", "public-keys.d",     "tofu.db"};

// The agent's and its helpers' end in a lane home, and of their socket folder under
// /run/user where the system has one.
std::vector<std::string> StopCommands(const std::filesystem::path& home) {
  const std::string h = Quoted(home.string());
  return {"gpgconf --homedir " + h + " --kill all",
          "gpgconf --homedir " + h + " --remove-socketdir"};
}

void StopAgents(const std::vector<std::filesystem::path>& homes) {
  std::vector<std::string> kills, removals;
  for (const std::filesystem::path& home : homes) {
    std::vector<std::string> cmds = StopCommands(home);
    kills.push_back(cmds[0]);
    removals.push_back(cmds[1]);
  }
  std::vector<std::unique_ptr<TCall>> calls;
  RunAll(calls, kills);
  // gpgconf returns once the agent has the request; the agent then removes its sockets. Waited
  // for, so that the homes' removal meets the same files whenever it comes (looked at directly:
  // a look that fails only ends the wait).
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  for (const std::filesystem::path& home : homes) {
    std::error_code ec;
    while (std::filesystem::exists(home / "S.gpg-agent", ec) &&
           std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // The socket folder goes only once its agent has ended.
  calls.clear();
  RunAll(calls, removals);
}

}  // namespace

bool ListSecretKeys(TKeyIdSet& asking, TKeyIdSet& all) {
  // Which secret keys ask: a passphrase or a card. The agent knows, the key ring maps them to
  // the key IDs that sections name.
  std::vector<std::string> keyInfo, secret;
  if (RunOne("gpg-connect-agent \"KEYINFO --list\" /bye", &keyInfo) != 0 ||
      RunOne("gpg --batch --with-colons --with-keygrip --list-secret-keys", &secret) != 0)
    return false;
  std::set<std::string, std::less<>> clear;
  for (const std::string& line : keyInfo) {
    // S KEYINFO <keygrip> <type> <serial> <id> <cached> <protection> ...
    const std::vector<std::string_view> w = Fields(line, ' ');
    if (w.size() >= 8 && w[0] == "S" && w[1] == "KEYINFO" && w[3] == "D" && w[7] == "C")
      clear.insert(std::string(w[2]));
  }
  std::string keyId;
  for (const std::string& line : secret) {
    const std::vector<std::string_view> f = Fields(line);
    if (Field(f, 1) == "sec" || Field(f, 1) == "ssb") {
      keyId = std::string(Field(f, 5));
      all.insert(keyId);
    } else if (Field(f, 1) == "grp" && !keyId.empty()) {
      if (!clear.contains(Field(f, 10))) asking.insert(keyId);
      keyId.clear();
    }
  }
  return true;
}

bool SomeSecretKeyAsks() {
  TKeyIdSet asking, all;
  return ListSecretKeys(asking, all) && !asking.empty();
}

std::string TGpgLanes::Open(const std::filesystem::path& folder, size_t count) {
  if (!kLinksForLanes) return {};
  Close();
  std::vector<std::string> lines;
  // The home gpg itself uses (GNUPGHOME, or the default), as a full path.
  if (RunOne("gpgconf --list-dirs homedir", &lines) != 0 || lines.empty() || lines[0].empty() ||
      PathFromUtf8(lines[0]).is_relative() || lines[0].find('"') != std::string::npos)
    return Tr("gpgconf did not name the GnuPG home");
  UserHome = lines[0];
  if (!ListSecretKeys(AskingKeys, SecretKeys)) return Tr("gpg-agent did not list the secret keys");
  std::string failed;
  if (const TSysError e = MakeFolder(folder, true); !e.Ok()) failed = ErrorText(e);
  Folder = folder;
  std::vector<std::string> launches;
  for (size_t i = 0; i < count && failed.empty(); ++i) {
    const std::filesystem::path home = folder / std::to_string(i);
    if (const TSysError e = MakeFolder(home, true); !e.Ok()) failed = ErrorText(e);
    Homes.push_back(home);
    for (const char* name : kLinked) {
      const std::filesystem::path target = PathFromUtf8(UserHome) / name;
      if (!failed.empty() || !GetNameInfo(target).Ok()) continue;
      if (const TSysError e = MakeSymbolicLink(target, home / name); !e.Ok()) failed = ErrorText(e);
    }
    launches.push_back("gpgconf --homedir " + Quoted(home.string()) + " --launch gpg-agent");
  }
  if (failed.empty()) {
    std::vector<std::unique_ptr<TCall>> calls;
    RunAll(calls, launches);
    for (const auto& call : calls)
      if (call->Result != 0 && failed.empty())
        failed = TrFormat("gpg-agent did not start (%s)", EndText(call->Result).c_str());
  }
  if (failed.empty()) return {};
  Close();
  UserHome.clear();
  return failed;
}

std::string TGpgLanes::Options(size_t lane) const {
  const std::string trustdb = " --trustdb-name " + Quoted(JoinPath(UserHome, "trustdb.gpg"));
  // No random_seed in the lane: gpg draws from the system, and the lane leaves the same files
  // whichever groups it took.
  if (lane < Homes.size())
    return " --homedir " + Quoted(Homes[lane].string()) + trustdb + " --no-random-seed-file";
  return UserHome.empty() ? std::string() : " --homedir " + Quoted(UserHome);
}

bool TGpgLanes::MayTake(const std::vector<std::string>& keyIds) const {
  if (keyIds.empty()) return false;
  for (const std::string& id : keyIds) {
    // A hidden recipient (key ID 0) makes gpg try every secret key.
    if (id == "0000000000000000" && !AskingKeys.empty()) return false;
    if (AskingKeys.contains(id)) return false;
  }
  return true;
}

void TGpgLanes::Close() {
  if (!Homes.empty()) StopAgents(Homes);
  Homes.clear();
  if (!Folder.empty()) RemoveFolderTree(Folder);
  Folder.clear();
  AskingKeys.clear();
  SecretKeys.clear();
}

void StopLeftLaneAgents(const std::filesystem::path& runFolder) {
  std::vector<std::filesystem::path> homes;
  for (const TFolderEntry& e : ListFolder(runFolder / std::string(kLanesFolder)).Value)
    if (e.Kind == TNameKind::Folder)
      homes.push_back(runFolder / std::string(kLanesFolder) / e.Name);
  if (!homes.empty()) StopAgents(homes);
}

}  // namespace cm
