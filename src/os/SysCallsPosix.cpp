// The POSIX half of the system seam: the names of its table and what its error codes mean.
#include "os/SysCallsPosix.h"

#include <cstring>

#include "os/SysError.h"

namespace cm {

namespace sys::detail {

std::span<const std::string_view> TableNames() { return kCallNames; }

}  // namespace sys::detail

bool TNativeHandleTraits::Valid(intptr_t v) { return v >= 0; }

int TNativeHandleTraits::Close(intptr_t v) { return sys::TFdTraits::Close(static_cast<int>(v)); }

bool IsNameTooLong(int code) { return code == ENAMETOOLONG; }

TSysCodeKind KindOfSystemCode(int code) {
  switch (code) {
    case ENOENT:
      return TSysCodeKind::NotFound;
    case ENOTDIR:
    case ENAMETOOLONG:
      return TSysCodeKind::BadName;
    case EMFILE:
      return TSysCodeKind::TooManyOpen;
    case EACCES:
    case EPERM:
      return TSysCodeKind::Denied;
    case EILSEQ:
      return TSysCodeKind::NoMapping;
    case EWOULDBLOCK:
      return TSysCodeKind::Busy;
    default:
      return TSysCodeKind::Other;
  }
}

std::string SystemDescription(int code) { return std::strerror(code); }

TSysError LastSysError(TSysOp op, const std::filesystem::path& path) {
  const int code = errno;
  return TSysError{op, path, code};
}

}  // namespace cm
