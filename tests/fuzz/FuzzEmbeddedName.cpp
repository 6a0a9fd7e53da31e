// Fuzz target: the embedded file name from gpg's status text. Whatever the text, the name is
// either empty or one plain file name that stays inside the working folder and that Windows
// would accept.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "FuzzCheck.h"
#include "env/PathNames.h"
#include "repair/GpgStatus.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  // Status lines as the runner hands them on: split at line ends, none of them kept.
  std::vector<std::string> lines;
  std::string line;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r' || text[i] == '\n') {
      lines.push_back(line), line.clear();
      if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
    } else {
      line.push_back(text[i]);
    }
  }
  if (!line.empty()) lines.push_back(line);

  std::string name = cm::EmbeddedName(lines);
  if (name.empty()) return 0;
  FUZZ_CHECK(text.find("[GNUPG:] PLAINTEXT ") != std::string::npos);
  FUZZ_CHECK(name != "." && name != "..");
  FUZZ_CHECK(name.find_first_of("/\\:<>\"|?*") == std::string::npos);
  for (unsigned char c : name) FUZZ_CHECK(c >= 32 && c != 0x7F);
  FUZZ_CHECK(name.back() != '.' && name.back() != ' ');
  FUZZ_CHECK(!cm::IsRefusedFileName(name));
  std::string lower;
  for (char c : name) lower.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c);
  FUZZ_CHECK(lower != "enc.tmp");
  // Joined to a folder it names a file directly inside that folder.
  std::string joined = cm::JoinPath("/work/", name);
  FUZZ_CHECK(joined.rfind('/') == 5);
  return 0;
}
