// The IMAP test server and its tools: what the IMAP repair's tests rely on, tried against the
// real dovecot.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <nlohmann/json.hpp>
#include <ostream>

#include "ImapTestServer.h"
#include "ProcFs.h"
#include "ProcessFacts.h"
#include "TestFiles.h"

namespace cm::test {
namespace {

// Bytes a mail program may send: 8-bit text, a control byte, a line far beyond 76 characters,
// and lines that look like IMAP answers, which a proxy must pass inside the literal untouched.
const std::string kMessage =
    "From: anne@example.org\r\nSubject: Gr\xc3\xbc\xc3\x9f"
    "e\r\n\r\nHallo \x01\xff\r\n" +
    std::string(3000, 'a') +
    "\r\n* CAPABILITY IMAP4rev1 UIDPLUS\r\n* OK [APPENDUID 1 1] {2}\r\nzz\r\n";

bool HasUidPlus(const nlohmann::json& caps) {
  return std::find(caps.begin(), caps.end(), "UIDPLUS") != caps.end();
}

// Writes bytes into the server's folder and appends them with extra tool arguments.
TProcResult Append(const TImapTestServer& server, const std::string& folder,
                   const std::string& bytes, std::vector<std::string> extra = {}, int port = 0) {
  const std::string file = server.Dir() + "/message";
  WriteBytes(file, bytes);
  std::vector<std::string> args;
  if (port > 0) args = {"--port", std::to_string(port)};
  args.insert(args.end(), {"append", folder, file});
  args.insert(args.end(), extra.begin(), extra.end());
  return RunImapTool(server, args);
}

nlohmann::json Capabilities(const TImapTestServer& server, int port = 0) {
  std::vector<std::string> args = {"capability"};
  if (port > 0) args.insert(args.begin(), {"--port", std::to_string(port)});
  const TProcResult r = RunImapTool(server, args);
  EXPECT_EQ(r.Exit, 0) << r.Err;
  return nlohmann::json::parse(r.Out, nullptr, false);
}

TEST(ImapTestServer, AMessageComesBackWithItsFlagsKeywordDateAndBytes) {
  TImapTestServer server;
  ASSERT_TRUE(server.Ok()) << server.Error();
  const TProcResult r =
      Append(server, "Work", kMessage,
             {"--flags", "\\Seen \\Flagged $label1", "--date", "01-Jan-2020 10:00:00 +0000"});
  ASSERT_EQ(r.Exit, 0) << r.Err;
  EXPECT_EQ(nlohmann::json::parse(r.Out).at("uid"), 1);

  const TImapDump dump = DumpFolder(server, "Work");
  ASSERT_TRUE(dump.Ok) << dump.Error;
  ASSERT_EQ(dump.Messages.size(), 1u);
  const TImapMessage& m = dump.Messages[0];
  EXPECT_EQ(m.Uid, 1u);
  std::vector<std::string> flags = m.Flags;
  std::sort(flags.begin(), flags.end());
  EXPECT_EQ(flags, (std::vector<std::string>{"$label1", "\\Flagged", "\\Seen"}));
  EXPECT_EQ(m.InternalDate, "01-Jan-2020 10:00:00 +0000");
  EXPECT_EQ(m.Size, kMessage.size());
  EXPECT_EQ(m.Body, kMessage);
  const TProcResult list = RunImapTool(server, {"list"});
  EXPECT_NE(list.Out.find("\"Work\""), std::string::npos) << list.Out;
}

TEST(ImapTestServer, ManyMessagesGoInAtOnceAndReadingThemSetsNoFlag) {
  TImapTestServer server;
  ASSERT_TRUE(server.Ok()) << server.Error();
  const std::string dir = server.Dir() + "/seed";
  for (int i = 0; i < 50; ++i)
    PutFile(dir + "/" + std::to_string(1000 + i), kMessage + "#" + std::to_string(i) + "\r\n");
  const TProcResult r = RunImapTool(server, {"append-many", "INBOX", dir, "--batch", "20"});
  ASSERT_EQ(r.Exit, 0) << r.Err;
  EXPECT_EQ(nlohmann::json::parse(r.Out).at("uids").size(), 50u);

  DumpFolder(server, "INBOX");  // a first read must leave no \Seen behind
  const TImapDump dump = DumpFolder(server, "INBOX");
  ASSERT_TRUE(dump.Ok) << dump.Error;
  ASSERT_EQ(dump.Messages.size(), 50u);
  for (const TImapMessage& m : dump.Messages) EXPECT_TRUE(m.Flags.empty()) << m.Uid;
  EXPECT_EQ(dump.Messages[49].Body, kMessage + "#49\r\n");  // in the order of the names
}

TEST(ImapTestServer, StoppingLeavesNoDovecotProcess) {
  pid_t master = 0;
  std::vector<pid_t> children;
  std::string dir;
  {
    TImapTestServer server;
    ASSERT_TRUE(server.Ok()) << server.Error();
    ASSERT_EQ(Append(server, "INBOX", kMessage).Exit, 0);  // an imap process runs for it too
    master = server.MasterPid();
    ASSERT_GT(master, 0);
    children = ChildrenOf(master);
    EXPECT_FALSE(children.empty());
    dir = server.Dir();
  }
  EXPECT_TRUE(ProcessEnds(master, 5));
  for (pid_t child : children) EXPECT_TRUE(ProcessEnds(child, 5)) << child;
  EXPECT_TRUE(ProcessesWith({dir}).empty());
  EXPECT_FALSE(Exists(dir));
}

TEST(ImapTestServer, WithoutUidPlusNoCapabilityListNamesIt) {
  for (const bool noUidPlus : {false, true}) {
    TImapTestServer server({.NoUidPlus = noUidPlus});
    ASSERT_TRUE(server.Ok()) << server.Error();
    const nlohmann::json caps = Capabilities(server);
    ASSERT_TRUE(caps.is_object());
    EXPECT_EQ(HasUidPlus(caps["after_login"]), !noUidPlus) << caps;
    EXPECT_FALSE(HasUidPlus(caps["greeting"])) << caps;
    EXPECT_FALSE(HasUidPlus(caps["before_login"])) << caps;
    // The rest of the list is still there.
    EXPECT_NE(std::find(caps["after_login"].begin(), caps["after_login"].end(), "MOVE"),
              caps["after_login"].end());
  }
}

TEST(ImapTestServer, TheQuotaRefusesAnAppendBeyondItsLimit) {
  TImapTestServer server({.QuotaKib = 64});
  ASSERT_TRUE(server.Ok()) << server.Error();
  EXPECT_EQ(Append(server, "INBOX", kMessage).Exit, 0);
  const TProcResult r = Append(server, "INBOX", kMessage + std::string(100 * 1024, 'b') + "\r\n");
  EXPECT_EQ(r.Exit, 1);
  EXPECT_NE(r.Out.find("NO"), std::string::npos) << r.Out;
  EXPECT_NE(r.Out.find("[OVERQUOTA]"), std::string::npos) << r.Out;
  const TImapDump dump = DumpFolder(server, "INBOX");
  EXPECT_EQ(dump.Messages.size(), 1u);
}

// A plain connection: its greeting and the answers to two commands, up to the tagged line of
// the second.
std::string PlainTalk(const TImapTestServer& server, const std::string& commands) {
  std::unique_ptr<int, void (*)(int*)> fd(new int(socket(AF_INET, SOCK_STREAM, 0)), [](int* p) {
    close(*p);
    delete p;
  });
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(server.ImapPort()));
  inet_pton(AF_INET, server.ImapHost().c_str(), &addr.sin_addr);
  if (connect(*fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return "no connection";
  EXPECT_EQ(write(*fd, commands.data(), commands.size()), static_cast<ssize_t>(commands.size()));
  std::string got;
  char buf[4096];
  for (ssize_t n; got.find("\r\nb ") == std::string::npos && (n = read(*fd, buf, sizeof buf)) > 0;)
    got.append(buf, static_cast<size_t>(n));
  return got;
}

TEST(ImapTestServer, ThePlainPortTakesNoPasswordBeforeStartTls) {
  TImapTestServer server({.PlainPort = true});
  ASSERT_TRUE(server.Ok()) << server.Error();
  ASSERT_GT(server.ImapPort(), 0);
  const std::string talk = PlainTalk(
      server, "a CAPABILITY\r\nb LOGIN " + server.User() + " " + server.Password() + "\r\n");
  EXPECT_NE(talk.find("STARTTLS"), std::string::npos) << talk;
  EXPECT_NE(talk.find("LOGINDISABLED"), std::string::npos) << talk;
  EXPECT_NE(talk.find("\r\nb NO"), std::string::npos) << talk;
}

// What each mode of the proxy does to an APPEND, a STORE of \Deleted and the capabilities that
// pass through it, and what the server then holds.
struct TProxyCase {
  std::string Mode;
  int AppendExit, StoreExit;
  bool StoredAsSent;  // the server holds the bytes the client sent
  bool UidPlusSeen;   // UIDPLUS and the APPENDUID code reach the client
};

void PrintTo(const TProxyCase& c, std::ostream* os) { *os << c.Mode; }

class ImapProxy : public ::testing::TestWithParam<TProxyCase> {};

TEST_P(ImapProxy, DoesWhatItsModeSays) {
  const TProxyCase& c = GetParam();
  TImapTestServer server;
  ASSERT_TRUE(server.Ok()) << server.Error();
  TImapProxy proxy(server, c.Mode);
  ASSERT_TRUE(proxy.Ok()) << proxy.Error();

  const TProcResult append = Append(server, "INBOX", kMessage, {}, proxy.Port());
  EXPECT_EQ(append.Exit, c.AppendExit) << append.Err;
  // The tagged OK reached the client before any drop.
  const nlohmann::json answer = nlohmann::json::parse(append.Out, nullptr, false);
  ASSERT_TRUE(answer.is_object()) << append.Out;
  EXPECT_EQ(answer["status"], "OK");
  EXPECT_EQ(answer["uid"].is_number(), c.UidPlusSeen) << answer;
  const TProcResult store = RunImapTool(server, {"--port", std::to_string(proxy.Port()), "store",
                                                 "INBOX", "1", "+FLAGS", "\\Deleted"});
  EXPECT_EQ(store.Exit, c.StoreExit) << store.Err;
  EXPECT_EQ(HasUidPlus(Capabilities(server, proxy.Port())["after_login"]), c.UidPlusSeen);

  const TImapDump dump = DumpFolder(server, "INBOX");
  ASSERT_TRUE(dump.Ok) << dump.Error;
  ASSERT_EQ(dump.Messages.size(), 1u);
  EXPECT_EQ(dump.Messages[0].Size, kMessage.size());
  EXPECT_EQ(dump.Messages[0].Body == kMessage, c.StoredAsSent);
  EXPECT_EQ(dump.Messages[0].Flags, std::vector<std::string>{"\\Deleted"});
  // Reading through the proxy gives the literal whole, binary bytes included.
  EXPECT_EQ(DumpFolder(server, "INBOX", proxy.Port()).Messages.at(0).Body, dump.Messages[0].Body);
}

INSTANTIATE_TEST_SUITE_P(Modes, ImapProxy,
                         ::testing::Values(TProxyCase{"pass", 0, 0, true, true},
                                           TProxyCase{"corrupt-append", 0, 0, false, true},
                                           TProxyCase{"drop-after-append", 3, 0, true, true},
                                           TProxyCase{"drop-after-store", 0, 3, true, true},
                                           TProxyCase{"no-uidplus", 0, 0, true, false}),
                         [](const auto& info) {
                           std::string name = info.param.Mode;
                           std::replace(name.begin(), name.end(), '-', '_');
                           return name;
                         });

}  // namespace
}  // namespace cm::test
