// Fuzz target: the INI read of the configuration file. Arbitrary file bytes never break it;
// section and key names match in any case; a well-formed pair at the top is always found.
#include <cstdint>
#include <string>

#include "FuzzCheck.h"
#include "FuzzEnvSetup.h"
#include "env/LanguageSelect.h"

namespace {

std::string Swapped(std::string s) {
  for (char& c : s) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
    else if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  const std::string file = (cmfuzz::FuzzHome() / "fuzz.ini").string();

  cmfuzz::WriteFile(file, bytes);
  const std::string value = cm::ReadIniString(file, "Language", "LangID");
  // Lines end at LF; a lone CR stays inside its line, as in the text-mode reads it mirrors.
  FUZZ_CHECK(value.find('\n') == std::string::npos);
  FUZZ_CHECK(value.size() <= bytes.size());
  FUZZ_CHECK(cm::ReadIniString(file, Swapped("Language"), Swapped("LangID")) == value);

  // A value made of the input's plain characters, in the first section of the file, is found
  // exactly as written, whatever follows it.
  std::string plain;
  for (unsigned char c : bytes) {
    if (plain.size() < 40 && c > 32 && c < 127 && c != ';' && c != '#' && c != '"' && c != '\'')
      plain.push_back(static_cast<char>(c));
  }
  cmfuzz::WriteFile(file, "[language]\r\nLANGID=" + plain + "\r\n" + bytes);
  FUZZ_CHECK(cm::ReadIniString(file, "Language", "LangID") == plain);
  cmfuzz::WriteFile(file, "[Language]\nLangID = \"" + plain + "\"\n" + bytes);
  FUZZ_CHECK(cm::ReadIniString(file, "Language", "LangID") == plain);
  return 0;
}
