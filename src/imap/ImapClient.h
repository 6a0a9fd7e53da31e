// One IMAP session over TLS, in the few commands a repair needs, through libetpan.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "imap/ImapUrl.h"

struct mailimap;
struct mailimap_search_key;
struct mailimap_fetch_att;
struct clist_s;

namespace cm {

// A message's internal date as the server keeps it; Zone is +HHMM as a number (-500 = -0500).
struct TImapDate {
  int Day = 1, Month = 1, Year = 1970, Hour = 0, Minute = 0, Second = 0, Zone = 0;
  bool operator==(const TImapDate&) const = default;
};

struct TImapMessage {
  uint32_t Uid = 0;
  // "\Seen", "\Flagged", ... and keywords ("$label1", "Junk"); never "\Recent".
  std::vector<std::string> Flags;
  TImapDate Date;
  std::string Bytes;  // the whole message as the server keeps it
};

struct TFolderState {
  uint32_t UidValidity = 0;
  uint32_t UidNext = 0;
  uint32_t Exists = 0;
};

// A failure of the session; Text is translated and carries the server's own words when it
// gave some (made printable).
class TImapError : public std::runtime_error {
 public:
  enum class TKind {
    Connect,  // no connection, or no TLS (nothing was sent)
    Trust,    // the server's certificate is not trusted (nothing was sent)
    Login,    // the server did not take the user name and password
    Refused,  // the server answered NO or BAD to a command
    Lost,     // the connection broke or the server's answer made no sense
  };
  TImapError(TKind kind, const std::string& text) : std::runtime_error(text), Kind(kind) {}
  TKind Kind;
};

class TImapClient {
 public:
  TImapClient();
  ~TImapClient();
  TImapClient(const TImapClient&) = delete;
  TImapClient& operator=(const TImapClient&) = delete;

  // Called every 100 ms while the session waits for the server (set before Connect).
  void SetWaitHook(std::function<void()> hook) { Pump = std::move(hook); }
  // Connects to the account's server over TLS (imaps:// at once, imap:// through STARTTLS,
  // which a server must offer); see OpenTlsLow for what is trusted. Throws TImapError.
  void Connect(const TImapUrl& url, const std::string& caFile, int timeoutSeconds = 120);
  // Logs in as the URL's user; the password goes only to the server, never to a log.
  void Login(const std::string& password);
  // Returns the folders that can be opened, in UTF-8 with "/" between levels.
  std::vector<std::string> Folders();
  // Opens a folder: readOnly with EXAMINE (nothing in it can change), else with SELECT.
  TFolderState Open(const std::string& folder, bool readOnly);
  // True when the server can remove one message alone (UID EXPUNGE) and names what it appended.
  bool HasUidPlus() const;

  // The UIDs of the open folder's messages whose body holds text (server-side SEARCH BODY).
  std::vector<uint32_t> SearchBody(const std::string& text);
  std::vector<uint32_t> SearchAll();
  std::vector<uint32_t> SearchHeader(const std::string& field, const std::string& value);
  // The UIDs from first on ("UID first:*"; a server answers the highest one even when it is
  // lower: those are left out).
  std::vector<uint32_t> SearchUidsFrom(uint32_t first);

  // Lets the session learn what other sessions changed in the open folder (NOOP).
  void Sync();
  // Returns those of uids that the open folder still holds.
  std::vector<uint32_t> Present(const std::vector<uint32_t>& uids);
  // Returns, for each of uids that the folder holds, the types ("application/octet-stream") of
  // its parts that are neither text nor multipart, those inside a forwarded message among
  // them: what a server's search does not look into (BODYSTRUCTURE, in one command).
  std::vector<std::pair<uint32_t, std::vector<std::string>>> OtherPartTypes(
      std::vector<uint32_t> uids);
  // Fetches a message whole with its flags and internal date, without setting \Seen; nothing
  // when the folder has no message of that UID (any more).
  std::optional<TImapMessage> Fetch(uint32_t uid);
  // Fetches several messages in one command, as Fetch does; those gone are missing.
  std::vector<TImapMessage> Fetch(std::vector<uint32_t> uids);
  // Appends a message to folder with these flags and this internal date; returns the UID the
  // server gave it when it says so (UIDPLUS), else 0.
  uint32_t Append(const std::string& folder, std::string_view bytes,
                  const std::vector<std::string>& flags, const TImapDate& date);
  // Adds \Deleted to these messages of the open folder.
  void MarkDeleted(const std::vector<uint32_t>& uids);
  // Removes these messages of the open folder, which are marked \Deleted, and no other
  // (UIDPLUS).
  void ExpungeUids(const std::vector<uint32_t>& uids);
  // Says goodbye; a failure is of no interest any more.
  void Logout();

  const TImapUrl& Url() const { return Account; }

 private:
  std::string ToServerName(const std::string& folder) const;
  [[noreturn]] void Fail(int code, const std::string& what) const;
  void RefreshCapabilities();
  bool HasCapability(std::string_view name) const;
  std::vector<uint32_t> Search(::mailimap_search_key* key);
  ::clist_s* UidFetch(const std::vector<uint32_t>& uids,
                      std::initializer_list<::mailimap_fetch_att*> atts);

  mailimap* Session = nullptr;
  TImapUrl Account;
  char Delimiter = '/';
  int TimeoutSeconds = 120;
  std::function<void()> Pump;
};

}  // namespace cm
