// A throwaway IMAP server for the tests (dovecot on loopback, started by imap_server.py), the
// tool that seeds and reads its mailbox (imap_tool.py) and a fault-injecting proxy in front of it
// (imap_proxy.py). POSIX only; the server needs dovecot-imapd and openssl.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>
#include <vector>

#include "TestProcess.h"

namespace cm::test {

struct TImapServerOptions {
  bool NoUidPlus = false;  // UIDPLUS left out of the greeting's and the login's capabilities
  int QuotaKib = 0;        // > 0: a storage quota; an APPEND beyond it gets NO [OVERQUOTA]
  bool PlainPort = false;  // also a plain port that requires STARTTLS before login
};

// Starts dovecot in a fresh short folder /tmp/cmi-XXXXXX with a test CA, a server certificate
// for 127.0.0.1 and localhost, and the user alice; the destructor stops it and removes the
// folder, unless the current test failed or CM_KEEP_IMAP=1 is set (the path is then printed).
// A failed start leaves Ok() false and Error() saying why; the accessors are then empty.
class TImapTestServer {
 public:
  explicit TImapTestServer(const TImapServerOptions& options = {});
  ~TImapTestServer();
  TImapTestServer(const TImapTestServer&) = delete;
  TImapTestServer& operator=(const TImapTestServer&) = delete;

  bool Ok() const { return Failure.empty(); }
  const std::string& Error() const { return Failure; }

  int ImapsPort() const { return Facts.ImapsPort; }
  int ImapPort() const { return Facts.ImapPort; }                 // 0 without PlainPort
  const std::string& ImapHost() const { return Facts.ImapHost; }  // where the plain port listens
  const std::string& CaFile() const { return Facts.Ca; }
  const std::string& OtherCaFile() const { return Facts.OtherCa; }  // a CA that signed nothing
  const std::string& User() const { return Facts.User; }
  const std::string& Password() const { return Facts.Password; }
  const std::string& MailDir() const { return Facts.MailDir; }
  const std::string& Dir() const { return Folder; }
  // Returns the file holding the server's JSON line, the --server argument of the tools.
  std::string ServerFile() const { return Folder + "/server.json"; }
  // Returns the id of dovecot's master process (0 when none runs).
  pid_t MasterPid() const;

 private:
  struct TFacts {
    int ImapsPort = 0, ImapPort = 0;
    std::string ImapHost, Ca, OtherCa, User, Password, MailDir;
  };
  TFacts Facts;
  std::string Folder, Failure;
};

// Runs imap_tool.py --server server.ServerFile() with args (for example {"dump", "INBOX"});
// Exit 0 done, 1 refused by the server, 3 connection lost after the answer, 4 lost before.
TProcResult RunImapTool(const TImapTestServer& server, const std::vector<std::string>& args);

// One message of a folder as the server keeps it.
struct TImapMessage {
  unsigned Uid = 0;
  std::vector<std::string> Flags;  // keywords included, \Recent left out
  std::string InternalDate;        // as the server writes it: "01-Jan-2020 10:00:00 +0000"
  size_t Size = 0;
  std::string Body;  // the bytes of BODY[]
};
struct TImapDump {
  bool Ok = false;  // false when the tool failed (Error holds its exit code and messages)
  std::string Error;
  std::vector<TImapMessage> Messages;  // by UID
};
// Reads every message of folder without setting \Seen (imap_tool.py dump); port 0 means the
// server's imaps port, another one a proxy in front of it.
TImapDump DumpFolder(const TImapTestServer& server, const std::string& folder, int port = 0);

// Starts imap_proxy.py in front of server in mode ("pass", "corrupt-append",
// "drop-after-append", "drop-after-store", "no-uidplus"); the destructor ends it. Its
// standard error goes to proxy-<port>.log in the server's folder.
class TImapProxy {
 public:
  TImapProxy(const TImapTestServer& server, const std::string& mode);
  ~TImapProxy();
  TImapProxy(const TImapProxy&) = delete;
  TImapProxy& operator=(const TImapProxy&) = delete;

  bool Ok() const { return Failure.empty(); }
  const std::string& Error() const { return Failure; }
  int Port() const { return ListenPort; }

 private:
  pid_t Pid = -1;
  int StdinFd = -1;  // the proxy ends when this closes, also when the test binary dies
  int ListenPort = 0;
  std::string Failure;
};

}  // namespace cm::test
