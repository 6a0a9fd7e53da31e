// CodePageToText on Windows: the system's code-page conversion, strict for UTF-8.
#include <windows.h>

#include <string>

#include "env/UserError.h"
#include "exec/ConsoleRunner.h"
#include "os/WinText.h"

namespace cm {
namespace {

// MultiByteToWideChar knows no UTF-16 code pages: they are byte pairs already.
std::wstring Utf16Units(const std::string& bytes, bool bigEndian) {
  std::wstring out(bytes.size() / 2, L'\0');
  for (size_t i = 0; i < out.size(); ++i) {
    auto b0 = static_cast<unsigned char>(bytes[2 * i]);
    auto b1 = static_cast<unsigned char>(bytes[2 * i + 1]);
    out[i] = static_cast<wchar_t>(bigEndian ? (b0 << 8) | b1 : (b1 << 8) | b0);
  }
  return out;
}

[[noreturn]] void RaiseConversionError(DWORD err) {
  const TSysOp op = err == ERROR_NO_UNICODE_TRANSLATION ? TSysOp::Decode : TSysOp::CodePage;
  throw DecodeError({op, {}, static_cast<int>(err)});
}

}  // namespace

std::string CodePageToText(const std::string& bytes, int32_t CodePage) {
  if (bytes.empty()) return {};
  if (CodePage == 1200 || CodePage == 1201) return Narrow(Utf16Units(bytes, CodePage == 1201));

  // Only UTF-8 is strict; UTF-7 and several other code pages refuse any flag at all.
  const UINT cp = static_cast<UINT>(CodePage);
  const DWORD flags = CodePage == CP_UTF8 ? MB_ERR_INVALID_CHARS : 0;
  const int inLen = static_cast<int>(bytes.size());
  int n = MultiByteToWideChar(cp, flags, bytes.data(), inLen, nullptr, 0);
  if (n <= 0) RaiseConversionError(GetLastError());
  std::wstring wide(static_cast<size_t>(n), L'\0');
  if (MultiByteToWideChar(cp, flags, bytes.data(), inLen, wide.data(), n) <= 0) {
    RaiseConversionError(GetLastError());
  }
  return Narrow(wide);
}

}  // namespace cm
