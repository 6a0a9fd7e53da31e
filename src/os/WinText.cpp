// Helpers of the Win32 implementation files: conversions, system messages, private folders
// (whose calls to the system go through its seam).
#include "os/WinText.h"

#include "os/SysCallsWin32.h"

namespace cm {

std::wstring Widen(std::string_view text) {
  if (text.empty()) return {};
  // The first call has no buffer and only measures. The length is passed explicitly, so no
  // terminating zero is counted and n is the exact size of the result.
  int n = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  if (n <= 0) return {};
  std::wstring out(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n);
  return out;
}

std::string Narrow(std::wstring_view text) {
  if (text.empty()) return {};
  // Measured first and converted second, as in Widen. The last two arguments must be null for
  // CP_UTF8, or the call fails.
  int n = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0,
                              nullptr, nullptr);
  if (n <= 0) return {};
  std::string out(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n,
                      nullptr, nullptr);
  return out;
}

std::string NarrowZ(const wchar_t* buffer, size_t capacity) {
  // The bound is tested before the character is read, so a buffer filled without a zero gives all
  // of its capacity.
  size_t len = 0;
  while (len < capacity && buffer[len] != L'\0') ++len;
  return Narrow(std::wstring_view(buffer, len));
}

std::string SystemMessage(DWORD code) {
  wchar_t* buf = nullptr;
  // With ALLOCATE_BUFFER the function stores a pointer to its own buffer in buf, hence the cast of
  // &buf and the LocalFree below. IGNORE_INSERTS is needed because no arguments are given for
  // placeholders such as %1.
  DWORD n = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, 0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
  std::wstring text = n ? std::wstring(buf, n) : std::wstring();
  if (buf) LocalFree(buf);
  while (!text.empty() && (text.back() == L'\n' || text.back() == L'\r' || text.back() == L' '))
    text.pop_back();
  return Narrow(text);
}

// Each checked step that fails returns with Ready still false. UserSid may be set by then, so
// OwnsPath can work on an object that is not Ready.
TOwnerOnlySecurity::TOwnerOnlySecurity() {
  sys::THandle token;
  if (!sys::OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, token.Out())) return;
  DWORD len = 0;
  // This call is expected to fail for want of a buffer; it only reports the size in len. If it
  // reports none, len stays 0 and the next test ends the setup.
  sys::GetTokenInformation(token.Get(), TokenUser, nullptr, 0, &len);
  User.resize(len);
  if (!len || !sys::GetTokenInformation(token.Get(), TokenUser, User.data(), len, &len)) return;
  // The SID lies inside User's bytes, so User must not be resized or cleared while UserSid is in
  // use.
  UserSid = reinterpret_cast<TOKEN_USER*>(User.data())->User.Sid;
  EXPLICIT_ACCESSW ea{};
  ea.grfAccessPermissions = GENERIC_ALL;
  ea.grfAccessMode = SET_ACCESS;
  ea.grfInheritance = SUB_CONTAINERS_AND_OBJECTS_INHERIT;
  ea.Trustee.TrusteeForm = TRUSTEE_IS_SID;
  ea.Trustee.TrusteeType = TRUSTEE_IS_USER;
  ea.Trustee.ptstrName = static_cast<LPWSTR>(UserSid);
  if (sys::SetEntriesInAclW(1, &ea, nullptr, &Acl) != ERROR_SUCCESS) return;
  if (!InitializeSecurityDescriptor(&Sd, SECURITY_DESCRIPTOR_REVISION)) return;
  if (!SetSecurityDescriptorDacl(&Sd, TRUE, Acl, FALSE)) return;
  SetSecurityDescriptorControl(&Sd, SE_DACL_PROTECTED, SE_DACL_PROTECTED);
  Attr.nLength = sizeof Attr;
  // Attr points to the member Sd, which points to Acl, so the object must outlive every call that
  // is given Attr.
  Attr.lpSecurityDescriptor = &Sd;
  Attr.bInheritHandle = FALSE;
  Ready = true;
}

TOwnerOnlySecurity::~TOwnerOnlySecurity() {
  if (Acl) LocalFree(Acl);
}

bool TOwnerOnlySecurity::OwnsPath(const std::wstring& path) const {
  if (!UserSid) return false;
  PSID owner = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  // On success owner points into the block returned in sd, so the SIDs are compared before that
  // block is freed.
  if (sys::GetNamedSecurityInfoW(path.c_str(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner,
                                 nullptr, nullptr, nullptr, &sd) != ERROR_SUCCESS) {
    return false;
  }
  bool ours = owner && EqualSid(owner, UserSid);
  LocalFree(sd);
  return ours;
}

}  // namespace cm
