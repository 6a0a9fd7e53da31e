// Thunderbird keeps its accounts in prefs.js, one user_pref("key", value); line each.
#include "repair/ImapAccounts.h"

#include <map>
#include <sstream>

#include "os/FileSys.h"

namespace cm {
namespace {

// Reads a JavaScript string literal at text[*i] (just behind its opening quote).
std::string ReadString(std::string_view text, size_t* i) {
  std::string out;
  while (*i < text.size() && text[*i] != '"') {
    char c = text[(*i)++];
    if (c == '\\' && *i < text.size()) {
      c = text[(*i)++];
      if (c == 'n') c = '\n';
      if (c == 'u' && *i + 4 <= text.size()) {
        const unsigned cp =
            static_cast<unsigned>(std::stoul(std::string(text.substr(*i, 4)), nullptr, 16));
        *i += 4;
        if (cp < 0x80) {
          out.push_back(static_cast<char>(cp));
        } else if (cp < 0x800) {
          out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
          out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else {
          out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
          out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
          out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        }
        // The bytes are already in out, so the push_back below must not run for this escape.
        continue;
      }
    }
    out.push_back(c);
  }
  // Steps over the closing quote. When the text ends without one, *i lands one past text.size(),
  // so a caller must check it before indexing again.
  ++*i;
  return out;
}

// Every user_pref of the text: key -> value (a string's text, or a number or word as written).
std::map<std::string, std::string> ReadPrefs(std::string_view text) {
  std::map<std::string, std::string> prefs;
  constexpr std::string_view kHead = "user_pref(\"";
  for (size_t at = text.find(kHead); at != std::string_view::npos; at = text.find(kHead, at)) {
    size_t i = at + kHead.size();
    // The next search starts behind this head, so the loop moves on whatever the rest of the line
    // holds.
    at = i;
    const std::string key = ReadString(text, &i);
    while (i < text.size() && (text[i] == ',' || text[i] == ' ')) ++i;
    if (i >= text.size()) break;
    std::string value;
    if (text[i] == '"') {
      ++i;
      value = ReadString(text, &i);
    } else {
      // A bare value such as 993 or true runs up to the ")"; without one it is stored as empty.
      const size_t end = text.find(')', i);
      value = std::string(text.substr(i, end == std::string_view::npos ? 0 : end - i));
      while (!value.empty() && value.back() == ' ') value.pop_back();
    }
    // When a key occurs twice, the later line wins.
    prefs[key] = value;
  }
  return prefs;
}

// Blanks around an item are trimmed and blank items dropped: "a1, ,a2" gives "a1" and "a2".
std::vector<std::string> SplitCommas(const std::string& list) {
  std::vector<std::string> items;
  std::stringstream in(list);
  for (std::string item; std::getline(in, item, ',');) {
    const size_t b = item.find_first_not_of(' ');
    if (b != std::string::npos) items.push_back(item.substr(b, item.find_last_not_of(' ') - b + 1));
  }
  return items;
}

}  // namespace

// Follows the keys in two hops: the account list names each account, the account's "server" pref
// names its server, and the details are read under "mail.server.<server>.".
std::vector<TImapAccount> ImapAccountsFromPrefs(std::string_view text) {
  const std::map<std::string, std::string> prefs = ReadPrefs(text);
  // A missing key reads as empty, so the checks below treat absent and empty prefs alike.
  const auto get = [&](const std::string& key) {
    const auto it = prefs.find(key);
    return it == prefs.end() ? std::string() : it->second;
  };
  std::vector<TImapAccount> accounts;
  for (const std::string& account : SplitCommas(get("mail.accountmanager.accounts"))) {
    const std::string server = get("mail.account." + account + ".server");
    if (server.empty()) continue;
    const std::string base = "mail.server." + server + ".";
    if (get(base + "type") != "imap") continue;
    TImapAccount a;
    a.Url.Host = get(base + "hostname");
    a.Url.User = get(base + "userName");
    if (a.Url.Host.empty() || a.Url.User.empty()) continue;
    // Thunderbird's socketType: 3 SSL/TLS, 2 STARTTLS (1 its old "if offered"), 0 none.
    const std::string socket = get(base + "socketType");
    a.Url.ImplicitTls = socket == "3";
    // A missing socketType counts as no TLS, like "0".
    a.WithoutTls = socket == "0" || socket.empty();
    a.Url.Port = a.Url.ImplicitTls ? 993 : 143;
    const std::string port = get(base + "port");
    // The digit and length checks come first so that std::stoul cannot throw. "70000" passes them
    // but fails the range check, and the default port stays.
    if (!port.empty() && port.find_first_not_of("0123456789") == std::string::npos &&
        port.size() <= 5 && std::stoul(port) >= 1 && std::stoul(port) <= 65535)
      a.Url.Port = static_cast<uint16_t>(std::stoul(port));
    a.OAuth2 = get(base + "authMethod") == "10";
    a.Name = get(base + "name");
    if (a.Name.empty()) a.Name = a.Url.User + "@" + a.Url.Host;
    accounts.push_back(std::move(a));
  }
  return accounts;
}

std::vector<TImapAccount> ImapAccountsOf(const std::filesystem::path& profile) {
  TByteBuffer prefs;
  if (!ReadWholeFile(profile / "prefs.js", &prefs).Ok()) return {};
  return ImapAccountsFromPrefs(prefs.View());
}

}  // namespace cm
