// The IMAP test server, tool and proxy of the tests: the Python scripts beside this file, run as
// children.
#include "ImapTestServer.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <thread>

#include "TestFiles.h"

// Runs the Python scripts as children and turns their JSON output into C++ values. A successful
// start saves the server's output as server.json in its folder, and the tool and proxy calls pass
// that path as --server, so the server must have started before either is used. Server and tool
// calls go through RunProcess and wait for the exit code and output; the proxy is spawned directly
// because it has to keep running while the test talks to it.
extern char** environ;

namespace cm::test {
namespace {

const std::string kSupport = CM_TEST_SUPPORT_DIR;

std::string Script(const std::string& name) { return kSupport + "/" + name; }

bool KeepFiles() {
  const char* keep = std::getenv("CM_KEEP_IMAP");
  return keep && std::string(keep) == "1";
}

// Returns the first line of a tool's output as a JSON object, or a discarded value.
nlohmann::json FirstJsonLine(const std::string& out) {
  // Without a newline, find gives npos and substr takes the whole text.
  return nlohmann::json::parse(out.substr(0, out.find('\n')), nullptr, false);
}

// Reads one line from fd within the time given; "" when none came.
std::string ReadLine(int fd, int timeoutMs) {
  std::string line;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  char c = 0;
  while (line.empty() || line.back() != '\n') {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd p{fd, POLLIN, 0};
    // The time left is worked out anew for each byte, so a slow writer cannot stretch the total
    // wait. A timeout or end of file drops a partial line too.
    if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0) return "";
    if (read(fd, &c, 1) != 1) return "";
    line += c;
  }
  return line;
}

// Waits up to seconds for child pid to end and reaps it; kills it when it does not.
void EndChild(pid_t pid, double seconds) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  // WNOHANG gives 0 only while the child still runs; its pid (now reaped) or -1 ends the loop.
  while (waitpid(pid, nullptr, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

std::string DecodeBase64(const std::string& text) {
  static const std::string kDigits =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  unsigned bits = 0, count = 0;
  for (char c : text) {
    const size_t v = kDigits.find(c);
    if (v == std::string::npos) continue;  // "=" padding
    bits = (bits << 6) | static_cast<unsigned>(v);
    // Each digit adds 6 bits, and a byte leaves once 8 are waiting. For "TWE=", 19 and 22 give 12
    // bits: 1238 >> 4 is 77, "M", with 4 bits left; the 4 of "E" makes 10, and the next byte is
    // 97, "a". The mask drops bits already used.
    if ((count += 6) >= 8) out += static_cast<char>((bits >> (count -= 8)) & 0xFF);
  }
  return out;
}

}  // namespace

TImapTestServer::TImapTestServer(const TImapServerOptions& options) {
  Folder = MakeTempDir("cmi-");  // short: dovecot's socket paths have a length limit
  std::vector<std::string> args = {"python3", Script("imap_server.py"), "start", Folder};
  if (options.NoUidPlus) args.push_back("--no-uidplus");
  if (options.QuotaKib > 0)
    args.insert(args.end(), {"--quota-kib", std::to_string(options.QuotaKib)});
  if (options.PlainPort) args.push_back("--plain-port");
  const TProcResult r = RunProcess("python3", args);
  const nlohmann::json j = FirstJsonLine(r.Out);
  if (r.Exit != 0 || !j.is_object()) {
    Failure = "imap_server.py start failed (" + std::to_string(r.Exit) + "): " + r.Err;
    return;
  }
  WriteBytes(ServerFile(), r.Out);
  // A missing key gives the default, so a line without imap_port leaves ImapPort at 0.
  Facts.ImapsPort = j.value("imaps_port", 0);
  Facts.ImapPort = j.value("imap_port", 0);
  Facts.ImapHost = j.value("imap_host", "");
  Facts.Ca = j.value("ca", "");
  Facts.OtherCa = j.value("other_ca", "");
  Facts.User = j.value("user", "");
  Facts.Password = j.value("password", "");
  Facts.MailDir = j.value("maildir", "");
}

TImapTestServer::~TImapTestServer() {
  // Stopping comes before the folder is removed, as the script is given that folder. It also runs
  // after a failed start.
  RunProcess("python3", {"python3", Script("imap_server.py"), "stop", Folder});
  if (CurrentTestFailed() || KeepFiles()) {
    std::fprintf(stderr, "kept IMAP server folder %s\n", Folder.c_str());
    return;
  }
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::error_code ec;
  std::filesystem::remove_all(Folder, ec);
}

pid_t TImapTestServer::MasterPid() const {
  const std::string text = ReadBytes(Folder + "/run/master.pid");
  return text.empty() ? 0 : static_cast<pid_t>(std::atol(text.c_str()));
}

TProcResult RunImapTool(const TImapTestServer& server, const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"python3", Script("imap_tool.py"), "--server",
                                   server.ServerFile()};
  // The caller's args go last, so they may begin with options such as --port before the command,
  // as DumpFolder does.
  argv.insert(argv.end(), args.begin(), args.end());
  return RunProcess("python3", argv);
}

TImapDump DumpFolder(const TImapTestServer& server, const std::string& folder, int port) {
  std::vector<std::string> args;
  if (port > 0) args = {"--port", std::to_string(port)};
  args.insert(args.end(), {"dump", folder});
  const TProcResult r = RunImapTool(server, args);
  TImapDump dump;
  const nlohmann::json j = nlohmann::json::parse(r.Out, nullptr, false);
  // Output that is no JSON array counts as a failure even when the exit code is 0.
  if (r.Exit != 0 || !j.is_array()) {
    dump.Error =
        "imap_tool.py dump " + folder + " exited with " + std::to_string(r.Exit) + ": " + r.Err;
    return dump;
  }
  for (const auto& m : j) {
    dump.Messages.push_back({m.at("uid").get<unsigned>(),
                             m.at("flags").get<std::vector<std::string>>(),
                             m.at("internaldate").get<std::string>(), m.at("size").get<size_t>(),
                             DecodeBase64(m.at("body_b64").get<std::string>())});
  }
  dump.Ok = true;
  return dump;
}

TImapProxy::TImapProxy(const TImapTestServer& server, const std::string& mode) {
  int in[2], out[2];
  // O_CLOEXEC keeps the parent's pipe ends out of the children. A proxy that inherited in[1] would
  // hold its own standard input open and never see it close. The copies made by adddup2 stay open
  // across the exec.
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) {
    Failure = "pipe2 failed";
    return;
  }
  const std::string log = server.Dir() + "/proxy-" + mode + ".log";
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_addopen(&fa, 2, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  std::vector<std::string> args = {
      "python3", Script("imap_proxy.py"), "--server", server.ServerFile(), "--mode",
      mode,      "--until-stdin-closes"};
  std::vector<char*> argv;
  // The pointers lead into the strings of args, which must stay unchanged until the spawn.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const int rc = posix_spawnp(&Pid, "python3", &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  close(in[0]);
  // With this copy of the write end left open, ReadLine would not see end of file when the proxy
  // dies early and would wait the full 10 seconds.
  close(out[1]);
  StdinFd = in[1];
  const std::string line = rc == 0 ? ReadLine(out[0], 10000) : "";
  close(out[0]);
  // A failed spawn leaves Pid unspecified; -1 keeps the destructor from waiting on it.
  if (rc != 0) Pid = -1;
  const nlohmann::json j = nlohmann::json::parse(line, nullptr, false);
  ListenPort = j.is_object() ? j.value("port", 0) : 0;
  if (ListenPort <= 0) Failure = "imap_proxy.py did not start; see " + log;
}

TImapProxy::~TImapProxy() {
  // Closing standard input is the signal to end, so it must come before the wait; the other way
  // round, EndChild would use up its 5 seconds and kill the proxy.
  close(StdinFd);
  if (Pid > 0) EndChild(Pid, 5);
}

}  // namespace cm::test
