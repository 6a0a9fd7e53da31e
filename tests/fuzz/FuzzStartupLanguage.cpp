// Fuzz target: ReadStartupLanguage over argument lists (NUL-separated input). The code is the
// last "lang" option's value cut to two characters, else the configuration file's, never more
// than two characters; reading never fails.
#include <cstdint>
#include <string>
#include <vector>

#include "FuzzCheck.h"
#include "FuzzEnvSetup.h"
#include "env/LanguageSelect.h"
#include "env/SpecialFolders.h"

namespace {

size_t CodePoints(const std::string& s) {
  size_t n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

// Returns true when name, in any case, is a leading part of full.
bool Abbreviates(const std::string& name, const std::string& full) {
  if (name.size() > full.size()) return false;
  for (size_t i = 0; i < name.size(); ++i) {
    char c = name[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    if (c != full[i]) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // The default configuration file, in the roaming settings folder, names German.
  std::string name = cm::ProgramFilePath();
  name = name.substr(name.rfind('/') + 1);
  cmfuzz::WriteFile(cmfuzz::FuzzHome() / "config" / (name + ".cfg"), "[Language]\nLangID=de\n");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> args;
  for (size_t start = 0; !input.empty();) {
    size_t end = input.find('\0', start);
    args.push_back(input.substr(start, end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  cm::SetProgramArguments(args);
  cm::SettingsSubFolder.clear();
  cm::ConfigFileName.clear();
  const std::string code = cm::ReadStartupLanguage();
  FUZZ_CHECK(CodePoints(code) <= 2);
  FUZZ_CHECK(!cm::ConfigFileName.empty());

  // The last option that "lang" accepts decides, when it gives a code; options that name the
  // configuration file matter only when none does.
  std::string last;
  bool otherFile = false;
  for (const std::string& a : args) {
    if (a.empty() || (a[0] != '/' && a[0] != '-')) continue;
    const std::string rest = a.substr(1);
    const size_t colon = rest.find(':');
    if (colon != std::string::npos && Abbreviates(rest.substr(0, colon), "lang")) {
      last = rest.substr(colon + 1);
    } else if ((colon != std::string::npos && Abbreviates(rest.substr(0, colon), "ini")) ||
               Abbreviates(rest, "portable")) {
      otherFile = true;
    }
  }
  if (!last.empty()) {
    FUZZ_CHECK(!code.empty() && last.compare(0, code.size(), code) == 0);
  } else if (!otherFile) {
    FUZZ_CHECK(code == "de");
  }
  return 0;
}
