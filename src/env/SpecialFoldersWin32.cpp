// Folders and names on Windows: the shell's special folders, the environment and kernel32.
// Our CSIDL names come first: shlobj.h defines the same names as macros of the same values.
#include <windows.h>

#include "env/SpecialFolders.h"
// The shell needs the types of windows.h first.
#include <shlobj.h>

#include <string>
#include <vector>

#include "os/WinText.h"

namespace cm {
namespace {

constexpr DWORD kNameBufferChars = 1024;
constexpr DWORD kExpandBufferChars = 1024;

// Returns the variable's value; empty when it is not set.
std::string Env(const wchar_t* name) {
  wchar_t buf[kExpandBufferChars];
  DWORD n = GetEnvironmentVariableW(name, buf, kExpandBufferChars);
  if (n == 0 || n >= kExpandBufferChars) return {};
  return Narrow(std::wstring_view(buf, n));
}

// Expands a text with %references% into the fixed buffer; false when it fails or does not fit.
bool Expand(const wchar_t* text, std::string* out) {
  wchar_t buf[kExpandBufferChars];
  DWORD n = ExpandEnvironmentStringsW(text, buf, kExpandBufferChars);
  if (n == 0 || n > kExpandBufferChars) return false;
  *out = NarrowZ(buf, kExpandBufferChars);
  return true;
}

}  // namespace

std::string SpecialFolderPath(int csidl) {
  PIDLIST_ABSOLUTE items = nullptr;
  if (FAILED(SHGetSpecialFolderLocation(nullptr, csidl, &items)) || items == nullptr) return {};
  wchar_t buf[MAX_PATH] = {};  // 260
  BOOL ok = SHGetPathFromIDListW(items, buf);
  // The conversion leaves a stale error behind for folders without a file-system path.
  SetLastError(0);
  CoTaskMemFree(items);
  return ok ? NarrowZ(buf, MAX_PATH) : std::string();
}

std::string EnvironmentValue(const std::string& name) { return Env(Widen(name).c_str()); }

std::string WindowsFolder() {
  wchar_t buf[261];
  UINT n = GetWindowsDirectoryW(buf, 261);
  if (n == 0 || n >= 261) return {};
  return Narrow(std::wstring_view(buf, n));
}

std::string CurrentUserName() {
  wchar_t buf[kNameBufferChars];
  DWORD n = kNameBufferChars;
  return GetUserNameW(buf, &n) ? NarrowZ(buf, kNameBufferChars) : std::string();
}

std::string LocalComputerName() {
  wchar_t buf[kNameBufferChars];
  DWORD n = kNameBufferChars;
  return GetComputerNameW(buf, &n) ? NarrowZ(buf, kNameBufferChars) : std::string();
}

std::string UserProfileFolder() {
  std::string value;
  // An unset variable stays unexpanded: "%USERPROFILE%".
  if (!Expand(L"%USERPROFILE%", &value) || (!value.empty() && value.front() == '%')) {
    return WindowsFolder();
  }
  return value;
}

std::string AllUsersProfileFolder() {
  std::string value;
  return Expand(L"%ALLUSERSPROFILE%", &value) ? value : WindowsFolder();
}

std::string PublicFolder() {
  std::string value;
  return Expand(L"%PUBLIC%", &value) ? value : std::string();
}

bool IsNT4OrLater() {
  // GetVersionEx would be told a compatibility version; the platform and major version of
  // RtlGetVersion are the real ones.
  using RtlGetVersionFn = LONG(WINAPI*)(OSVERSIONINFOW*);
  OSVERSIONINFOW info{};
  info.dwOSVersionInfoSize = sizeof info;
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  auto rtlGetVersion = ntdll ? reinterpret_cast<RtlGetVersionFn>(
                                   reinterpret_cast<void*>(GetProcAddress(ntdll, "RtlGetVersion")))
                             : nullptr;
  if (!rtlGetVersion || rtlGetVersion(&info) != 0) return false;
  return info.dwPlatformId == VER_PLATFORM_WIN32_NT && info.dwMajorVersion >= 4;
}

std::string ProgramFilePath() {
  std::vector<wchar_t> buf(MAX_PATH);
  for (;;) {
    DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) return {};
    if (n < buf.size()) return Narrow(std::wstring_view(buf.data(), n));
    buf.resize(buf.size() * 2);  // cut off: try a larger buffer
  }
}

std::string ProgramFolder() {
  std::string file = ProgramFilePath();
  size_t cut = file.find_last_of("\\/:");
  return cut == std::string::npos ? std::string() : file.substr(0, cut + 1);
}

}  // namespace cm
