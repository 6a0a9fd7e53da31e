// The IMAP accounts of a Thunderbird profile, as its prefs.js names them.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "imap/ImapUrl.h"

namespace cm {

struct TImapAccount {
  std::string Name;  // what Thunderbird shows for it (the server's "name"), else user@host
  TImapUrl Url;      // no folder: the whole account
  // Signs in through the provider's web page only (Thunderbird's OAuth2 method): this program
  // needs an app password for it.
  bool OAuth2 = false;
  // Thunderbird talks to it without TLS: this program asks for STARTTLS all the same.
  bool WithoutTls = false;
};

// Returns the IMAP accounts that prefs.js text lists in mail.accountmanager.accounts, in that
// order: their server's host, port, connection security (SSL/TLS: imaps://, else imap:// with
// STARTTLS) and user name. A server with no host or user name is left out.
std::vector<TImapAccount> ImapAccountsFromPrefs(std::string_view prefs);

// Reads the profile's prefs.js; none when it cannot be read.
std::vector<TImapAccount> ImapAccountsOf(const std::filesystem::path& profile);

}  // namespace cm
