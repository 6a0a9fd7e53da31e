// gpg.exe for the window tests under Wine, which cannot hand a Linux gpg the program's pipes.
// It answers the command lines the program sends as gpg 2.2 does (status lines, output files,
// exit codes) from a fixed key ring, and "encrypts" in the reversible form of DoubleArmour.h:
//   --batch --with-colons --fixed-list-mode --list-keys [-- NAME]
//   --output OUT [--status-fd 1] -d IN          --output OUT --armor -e -r ID... IN
//   --status-fd 1 --no-use-embedded-filename --decrypt-files IN...
//   --status-fd 1 --armor -r ID... --encrypt-files IN...
// The environment steers it: CM_GPG_DOUBLE_LOG (a file each command line is appended to),
// CM_GPG_DOUBLE_DELAY_MS (a pause before each answer) and CM_GPG_DOUBLE_HANG=NAME (an
// encryption of a file of that name waits for ever, as a gpg that hangs; other encryptions, such
// as the run's probe, go ahead).
#include <windows.h>
// After windows.h, whose types the headers below need (shellapi.h: CommandLineToArgvW).
#include <fcntl.h>
#include <io.h>
#include <shellapi.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "DoubleArmour.h"

namespace {

using cm::test::TDoubleMessage;

struct TKey {
  const char* KeyId;
  const char* SubKeyId;  // the encryption subkey: sections name it in ENC_TO
  const char* Fingerprint;
  const char* UserId;
  char Validity;
  bool Secret;
};

// Old and New have their secret keys here; Gone has expired. Sections for a key that is not
// listed (a lost one) cannot be decrypted.
constexpr TKey kKeys[] = {
    {"1111AAAA2222BBBB", "1111AAAA2222BBBC", "0123456789ABCDEF012345671111AAAA2222BBBB",
     "Old <old@example.org>", 'u', true},
    {"3333CCCC4444DDDD", "3333CCCC4444DDDE", "0123456789ABCDEF012345673333CCCC4444DDDD",
     "New <new@example.org>", 'u', true},
    {"7777AAAA8888BBBB", "7777AAAA8888BBBC", "0123456789ABCDEF012345677777AAAA8888BBBB",
     "Gone <gone@example.org>", 'e', false},
};
constexpr long long kCreated = 1700000000, kExpired = 1700003600;

std::string Narrow(const std::wstring& w) {
  if (w.empty()) return {};
  const int n = WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), nullptr, 0,
                                    nullptr, nullptr);
  std::string s(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), s.data(), n, nullptr,
                      nullptr);
  return s;
}

std::wstring Widen(const std::string& s) {
  if (s.empty()) return {};
  const int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring w(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), w.data(), n);
  return w;
}

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

bool Exists(const std::string& path) {
  return GetFileAttributesW(Widen(path).c_str()) != INVALID_FILE_ATTRIBUTES;
}

bool ReadFileBytes(const std::string& path, std::string* out) {
  FILE* f = _wfopen(Widen(path).c_str(), L"rb");
  if (!f) return false;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out->append(buf, n);
  std::fclose(f);
  return true;
}

// gpg never overwrites an output file unasked, and it cannot ask here.
bool WriteNewFile(const std::string& path, const std::string& bytes) {
  if (Exists(path)) {
    std::fprintf(stderr, "gpg: %s: File exists\n", path.c_str());
    return false;
  }
  FILE* f = _wfopen(Widen(path).c_str(), L"wb");
  if (!f) return false;
  const bool ok = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
  return std::fclose(f) == 0 && ok;
}

std::string Lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

std::string Upper(std::string s) {
  for (char& c : s)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return s;
}

bool EndsWith(const std::string& s, const std::string& tail) {
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// How gpg reads a key name: a key ID or fingerprint (with or without 0x), "<address>" exactly,
// else a part of a user ID without regard to case.
bool Names(const TKey& key, const std::string& name) {
  std::string hex = Upper(name.rfind("0x", 0) == 0 ? name.substr(2) : name);
  if ((hex.size() == 16 || hex.size() == 40) &&
      hex.find_first_not_of("0123456789ABCDEF") == std::string::npos)
    return EndsWith(key.Fingerprint, hex) || hex == key.SubKeyId;
  if (name.size() > 2 && name.front() == '<' && name.back() == '>')
    return std::string(key.UserId).find(name) != std::string::npos;
  return !name.empty() && Lower(key.UserId).find(Lower(name)) != std::string::npos;
}

const TKey* BySubKey(const std::string& id) {
  for (const TKey& k : kKeys)
    if (id == k.SubKeyId) return &k;
  return nullptr;
}

// gpg's percent escapes of a name in a status line.
std::string Escaped(const std::string& s) {
  std::string out;
  for (unsigned char c : s) {
    if (c <= 0x20 || c == '%' || c == 0x7F) {
      char hex[4];
      std::snprintf(hex, sizeof hex, "%%%02X", c);
      out += hex;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

std::string BaseName(const std::string& path) {
  const size_t cut = path.find_last_of("\\/:");
  return cut == std::string::npos ? path : path.substr(cut + 1);
}

struct TCall {
  std::string Output;
  bool Status = false;  // --status-fd 1
  bool Armor = false, Decrypt = false, Encrypt = false, DecryptFiles = false, EncryptFiles = false,
       ListKeys = false;
  std::vector<std::string> Recipients, Files;
};

std::string gStatus;  // the status lines of the answer, written at the end

void Status(const std::string& line) { gStatus += "[GNUPG:] " + line + "\n"; }

int ListKeys(const TCall& call) {
  std::string out = "tru::1:" + std::to_string(kCreated) + ":0:3:1:5\n";
  bool any = false;
  for (const TKey& k : kKeys) {
    bool named = call.Files.empty();
    for (const std::string& name : call.Files) named = named || Names(k, name);
    if (!named) continue;
    any = true;
    const std::string expires = k.Validity == 'e' ? std::to_string(kExpired) : "";
    out += std::string("pub:") + k.Validity + ":255:22:" + k.KeyId + ":" +
           std::to_string(kCreated) + ":" + expires + "::u:::scESC:::::ed25519:::0:\n";
    out += std::string("fpr:::::::::") + k.Fingerprint + ":\n";
    out += std::string("uid:") + k.Validity + "::::" + std::to_string(kCreated) +
           "::" + std::string(40, 'A') + "::" + k.UserId + "::::::::::0:\n";
    out += std::string("sub:") + k.Validity + ":255:18:" + k.SubKeyId + ":" +
           std::to_string(kCreated) + ":" + expires + ":::::e:::::cv25519::\n";
    out += std::string("fpr:::::::::") + k.Fingerprint + "0" + ":\n";
  }
  if (!any) {
    std::fprintf(stderr, "gpg: error reading key: No public key\n");
    return 2;
  }
  std::fwrite(out.data(), 1, out.size(), stdout);
  return 0;
}

// One decryption with its status lines; true when it succeeded.
bool DecryptOne(const std::string& in, const std::string& out) {
  std::string bytes;
  TDoubleMessage m;
  if (!ReadFileBytes(in, &bytes)) {
    std::fprintf(stderr, "gpg: can't open '%s': No such file or directory\n", in.c_str());
    Status("FAILURE decrypt 2");
    return false;
  }
  if (!cm::test::ReadDoubleArmour(bytes, &m)) {
    Status("NODATA 1");
    Status("FAILURE decrypt 58");
    return false;
  }
  const TKey* key = nullptr;
  for (const std::string& id : m.KeyIds) {
    Status("ENC_TO " + id + " 18 0");
    const TKey* k = BySubKey(id);
    if (k && k->Secret && !key) key = k;
  }
  for (const std::string& id : m.KeyIds)
    if (!key || id != key->SubKeyId) Status("NO_SECKEY " + id);
  Status("BEGIN_DECRYPTION");
  if (!key) {
    std::fprintf(stderr, "gpg: decryption failed: No secret key\n");
    Status("DECRYPTION_FAILED");
    Status("END_DECRYPTION");
    return false;
  }
  Status(std::string("DECRYPTION_KEY ") + key->Fingerprint + "0 " + key->Fingerprint + " u");
  Status("DECRYPTION_INFO 2 9 2");
  Status("PLAINTEXT 74 " + std::to_string(kCreated) + " " + Escaped(m.Name));
  Status("PLAINTEXT_LENGTH " + std::to_string(m.Plaintext.size()));
  if (!WriteNewFile(out, m.Plaintext)) {
    Status("FAILURE decrypt 33554433");
    return false;
  }
  Status("DECRYPTION_OKAY");
  Status("GOODMDC");
  Status("END_DECRYPTION");
  return true;
}

// True when the call encrypts a file of the name CM_GPG_DOUBLE_HANG gives.
bool HangsHere(const TCall& call) {
  const std::string name = Env("CM_GPG_DOUBLE_HANG");
  for (const std::string& file : call.Files)
    if (!name.empty() && BaseName(file) == name) return true;
  return false;
}

// The encryption keys the recipients name: each must name exactly one usable key.
bool Recipients(const TCall& call, std::vector<std::string>* subKeys) {
  for (const std::string& r : call.Recipients) {
    const TKey* found = nullptr;
    int count = 0;
    for (const TKey& k : kKeys)
      if (Names(k, r) && k.Validity != 'e') found = &k, ++count;
    if (count != 1) {
      std::fprintf(stderr, "gpg: %s: skipped: No public key\n", r.c_str());
      Status("INV_RECP 0 " + r);
      Status("FAILURE encrypt 9");
      return false;
    }
    subKeys->push_back(found->SubKeyId);
  }
  return !subKeys->empty();
}

bool EncryptOne(const std::vector<std::string>& subKeys, const std::string& in,
                const std::string& out) {
  TDoubleMessage m;
  m.KeyIds = subKeys;
  m.Name = BaseName(in);
  if (!ReadFileBytes(in, &m.Plaintext)) {
    std::fprintf(stderr, "gpg: can't open '%s'\n", in.c_str());
    Status("FAILURE encrypt 2");
    return false;
  }
  Status("BEGIN_ENCRYPTION 2 9");
  if (!WriteNewFile(out, cm::test::DoubleArmour(m, "\n"))) {
    Status("FAILURE encrypt 33554433");
    return false;
  }
  Status("END_ENCRYPTION");
  return true;
}

// The name gpg's --decrypt-files gives a plaintext: its input without the armour's extension.
bool PlainName(const std::string& in, std::string* out) {
  for (const char* ext : {".asc", ".gpg", ".pgp"}) {
    if (EndsWith(Lower(in), ext)) {
      *out = in.substr(0, in.size() - 4);
      return true;
    }
  }
  return false;
}

int Answer(const TCall& call) {
  if (call.ListKeys) return ListKeys(call);
  if (call.Encrypt || call.EncryptFiles) {
    if (HangsHere(call)) Sleep(INFINITE);
    std::vector<std::string> subKeys;
    if (call.Encrypt) {
      if (!Recipients(call, &subKeys) || call.Files.size() != 1 || call.Output.empty()) return 2;
      return EncryptOne(subKeys, call.Files[0], call.Output) ? 0 : 2;
    }
    bool ok = true;
    for (const std::string& file : call.Files) {
      Status("FILE_START 2 " + Escaped(file));
      subKeys.clear();
      ok = Recipients(call, &subKeys) && EncryptOne(subKeys, file, file + ".asc") && ok;
      Status("FILE_DONE");
    }
    return ok ? 0 : 2;
  }
  if (call.Decrypt) {
    if (call.Files.size() != 1 || call.Output.empty()) return 2;
    return DecryptOne(call.Files[0], call.Output) ? 0 : 2;
  }
  if (call.DecryptFiles) {
    bool ok = true;
    for (const std::string& file : call.Files) {
      Status("FILE_START 3 " + Escaped(file));
      std::string out;
      ok = PlainName(file, &out) && DecryptOne(file, out) && ok;
      Status("FILE_DONE");
    }
    return ok ? 0 : 2;
  }
  std::fprintf(stderr, "gpg: no command given\n");
  return 2;
}

void Log(const std::vector<std::string>& args) {
  const std::string log = Env("CM_GPG_DOUBLE_LOG");
  if (log.empty()) return;
  std::string line;
  for (size_t i = 1; i < args.size(); ++i) line += (i > 1 ? " " : "") + args[i];
  line += "\n";
  // Appended in one write: groups of sections run several gpg at once.
  HANDLE h = CreateFileW(Widen(log).c_str(), FILE_APPEND_DATA,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return;
  DWORD written = 0;
  WriteFile(h, line.data(), static_cast<DWORD>(line.size()), &written, nullptr);
  CloseHandle(h);
}

}  // namespace

int main() {
  _setmode(_fileno(stdout), _O_BINARY);
  int argc = 0;
  wchar_t** wargv = CommandLineToArgvW(GetCommandLineW(), &argc);
  std::vector<std::string> args;
  for (int i = 0; i < argc; ++i) args.push_back(Narrow(wargv[i]));
  LocalFree(wargv);
  Log(args);
  if (const int ms = std::atoi(Env("CM_GPG_DOUBLE_DELAY_MS").c_str()); ms > 0) Sleep(ms);

  TCall call;
  bool options = true;
  for (size_t i = 1; i < args.size(); ++i) {
    const std::string& a = args[i];
    const bool hasValue = i + 1 < args.size();
    if (!options || a.empty() || a[0] != '-') {
      call.Files.push_back(a);
    } else if (a == "--") {
      options = false;
    } else if (a == "--output" && hasValue) {
      call.Output = args[++i];
    } else if (a == "--status-fd" && hasValue) {
      call.Status = args[++i] == "1";
    } else if ((a == "-r" || a == "--recipient") && hasValue) {
      call.Recipients.push_back(args[++i]);
    } else if (a == "--armor" || a == "-a") {
      call.Armor = true;
    } else if (a == "-d" || a == "--decrypt") {
      call.Decrypt = true;
    } else if (a == "-e" || a == "--encrypt") {
      call.Encrypt = true;
    } else if (a == "--decrypt-files") {
      call.DecryptFiles = true;
    } else if (a == "--encrypt-files") {
      call.EncryptFiles = true;
    } else if (a == "--list-keys") {
      call.ListKeys = true;
    } else if (a == "--batch" || a == "--with-colons" || a == "--fixed-list-mode" ||
               a == "--no-use-embedded-filename") {
      // What the double does anyway.
    } else {
      std::fprintf(stderr, "gpg: invalid option \"%s\"\n", a.c_str());
      return 2;
    }
  }
  if ((call.Encrypt || call.EncryptFiles) && !call.Armor) {
    std::fprintf(stderr, "gpg: the double writes armour only\n");
    return 2;
  }
  const int rc = Answer(call);
  if (call.Status) std::fwrite(gStatus.data(), 1, gStatus.size(), stdout);
  std::fflush(stdout);
  return rc;
}
