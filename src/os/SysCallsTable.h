// What both platforms' tables of the system seam share: the call numbers and names, made from the
// platform's list. Included by SysCallsPosix.h and SysCallsWin32.h once they have defined
// CM_SYS_CALLS(X), their list of calls.
#pragma once

#include <string_view>

namespace cm::sys {

enum class TCall : int {
#define CM_SYS_ENUM(name) name,
  CM_SYS_CALLS(CM_SYS_ENUM)
#undef CM_SYS_ENUM
};

namespace detail {

// The names of the table's calls, in table order (FaultInjection::Calls lists them).
inline constexpr std::string_view kCallNames[] = {
#define CM_SYS_NAME(name) #name,
    CM_SYS_CALLS(CM_SYS_NAME)
#undef CM_SYS_NAME
};

}  // namespace detail
}  // namespace cm::sys
