// Fuzz target: CutNumberField. The first input byte is the delimiter, the rest the text; checks
// what is cut off, what remains, and the value of fields that are plain decimal numbers.
#include <charconv>
#include <cstdint>
#include <string>
#include <string_view>

#include "FuzzCheck.h"
#include "repair/GpgStatus.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const char delim = static_cast<char>(data[0]);
  const std::string original(reinterpret_cast<const char*>(data) + 1, size - 1);
  constexpr int64_t kDefault = -424242;

  std::string text = original;
  const int64_t value = cm::CutNumberField(text, delim, kDefault);

  std::string_view trimmed = original;
  while (!trimmed.empty() && static_cast<unsigned char>(trimmed.front()) <= 32)
    trimmed.remove_prefix(1);
  const size_t at = trimmed.find(delim);
  const std::string_view field = trimmed.substr(0, at);
  FUZZ_CHECK(text == (at == std::string_view::npos ? std::string_view() : trimmed.substr(at + 1)));

  // A field without any (hex) digit is no number; an optionally signed run of up to 18 decimal
  // digits is the number it spells.
  if (field.find_first_of("0123456789abcdefABCDEF") == std::string_view::npos)
    FUZZ_CHECK(value == kDefault);
  std::string_view digits = field;
  if (!digits.empty() && digits[0] == '-') digits.remove_prefix(1);
  if (!digits.empty() && digits.size() <= 18 &&
      digits.find_first_not_of("0123456789") == std::string_view::npos) {
    int64_t want = 0;
    std::from_chars(field.data(), field.data() + field.size(), want);
    FUZZ_CHECK(value == want);
  }
  // Calling it again on the rest never reads past what is left.
  while (!text.empty()) {
    const size_t before = text.size();
    cm::CutNumberField(text, delim, 0);
    FUZZ_CHECK(text.size() < before);
  }
  return 0;
}
