// Puts the gpg.exe test double (CM_GPG_DOUBLE_DIR) first on this process's PATH for as long as
// the object lives: a run in this process and the programs it starts find it there.
#pragma once

#include <windows.h>

#include <filesystem>
#include <string>

namespace cm::test {

class TGpgDoubleOnPath {
 public:
  TGpgDoubleOnPath() {
    const DWORD n = GetEnvironmentVariableW(L"PATH", nullptr, 0);
    Old.resize(n);
    if (n > 0) Old.resize(GetEnvironmentVariableW(L"PATH", Old.data(), n));
    const std::wstring dir = std::filesystem::path(CM_GPG_DOUBLE_DIR).wstring();
    SetEnvironmentVariableW(L"PATH", (dir + L";" + Old).c_str());
  }
  ~TGpgDoubleOnPath() { SetEnvironmentVariableW(L"PATH", Old.c_str()); }
  TGpgDoubleOnPath(const TGpgDoubleOnPath&) = delete;
  TGpgDoubleOnPath& operator=(const TGpgDoubleOnPath&) = delete;

 private:
  std::wstring Old;
};

}  // namespace cm::test
