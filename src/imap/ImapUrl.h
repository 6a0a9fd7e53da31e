// The address of an IMAP account or folder as the user types it: imaps://USER@HOST[:PORT]/FOLDER.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace cm {

struct TImapUrl {
  // imaps:// speaks TLS from the first byte; imap:// starts plain and must switch to TLS
  // (STARTTLS) before the password is sent.
  bool ImplicitTls = true;
  std::string User;
  std::string Host;  // a name or an address; an IPv6 address without its brackets
  uint16_t Port = 993;
  std::string Folder;  // UTF-8, "/" between levels; empty: every folder of the account
  bool operator==(const TImapUrl&) const = default;
};

// True when text begins with imap:// or imaps:// (any case): the CLI takes it for an account.
bool LooksLikeImapUrl(std::string_view text);

// Returns the address read from text, or nothing with *error set to a translated reason. The
// user name may hold "@" (the last one ends it); "%XX" escapes are decoded in the user name and
// the folder. Refused: another scheme, no user or host, a password in the address (it is asked
// for), a port outside 1..65535, and control characters, which no IMAP command may carry.
std::optional<TImapUrl> ParseImapUrl(std::string_view text, std::string* error);

// Returns the address for a user to read, without a password: "imaps://alice@host:993/INBOX".
std::string ImapUrlText(const TImapUrl& url);

// Returns a folder name (UTF-8) in IMAP's modified UTF-7, as the server names folders.
std::string FolderToImap(std::string_view utf8);
// Returns a folder name the server gave (modified UTF-7) in UTF-8; a broken "&...-" run is kept
// as it stands.
std::string FolderFromImap(std::string_view imap);

}  // namespace cm
