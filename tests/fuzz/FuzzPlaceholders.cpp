// Fuzz target: ExpandPathPlaceholders over arbitrary typed paths. Text outside the known
// placeholders is kept as typed, and each known placeholder becomes its fixed value.
#include <cstdint>
#include <string>
#include <string_view>

#include "FuzzCheck.h"
#include "FuzzEnvSetup.h"
#include "env/PathPlaceholders.h"

namespace {

const char* const kNames[] = {
    "%perspath%", "%apppath%", "%profile%", "%desktop%", "%favorites%", "%progfiles%",
    "%progpath%", "%username%", "%computername%", "%user%", "%computer%", "%appdata%",
    "%localappdata%", "%allusersprofile%", "%public%", "%programfiles%",
    "%commonprogramfiles%", "%programfiles(x86)%", "%commonprogramfiles(x86)%",
    "%programdata%"};

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  cmfuzz::FuzzHome();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  cmfuzz::FuzzHome();
  const std::string path(reinterpret_cast<const char*>(data), size);
  const std::string expanded = cm::ExpandPathPlaceholders(path);
  FUZZ_CHECK(cm::ExpandPathPlaceholders(path) == expanded);  // no hidden state

  bool known = false;
  for (const char* name : kNames) known = known || Lower(path).find(name) != std::string::npos;
  if (!known) FUZZ_CHECK(expanded == path);

  // The home folder's placeholder in any case between typed text; the names that go.
  const std::string home = cmfuzz::FuzzHome().string();
  if (path.find('%') == std::string::npos) {
    FUZZ_CHECK(cm::ExpandPathPlaceholders(path + "%Profile%" + path) == path + home + path);
    FUZZ_CHECK(cm::ExpandPathPlaceholders("%user%/" + path + "/%COMPUTER%") == "/" + path + "/");
  }
  return 0;
}
