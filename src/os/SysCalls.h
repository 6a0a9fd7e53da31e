// The one seam between the core and the operating system: every call that reaches the system's
// files, folders, locks, processes, pipes and pages goes through a thin wrapper of the platform's
// table (SysCallsPosix.h, SysCallsWin32.h), and one fault tool can make any of them fail. Made
// directly: pure computations (text conversions, building a security descriptor), calls that
// cannot fail (our own process id, the page size), calls that give something back (munmap,
// FindClose), and what the environment says (folders, language, settings), which falls back
// rather than fails.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

namespace cm {

// Fault injection for tests, after the model of a system-call table that tests can make fail:
// the Nth call (1-based) of one call of the table fails with errnum (an errno value on POSIX,
// a Win32 error code on Windows) as if the system had refused it. Names are the calls' own
// ("open", "rename", "CreateFileW"); Calls() lists the platform's table. One arm per call;
// arming an unknown name throws std::invalid_argument, so that a test never arms nothing.
// While nothing is armed, each wrapper pays one relaxed atomic load.
namespace FaultInjection {
// Makes the nth call of `call` fail; FailNth(call, 0, 0) clears that call.
void FailNth(std::string_view call, int nth, int errnum);
// Counts only the calls on a path that contains pathPart; a descriptor or handle counts with
// the path it was opened by while something was armed.
void FailNthOn(std::string_view call, std::string_view pathPart, int nth, int errnum);
// Runs action just before the nth call of `call` on a path holding pathPart, which then goes
// ahead as usual: another program acting at that moment.
void ActAtNthOn(std::string_view call, std::string_view pathPart, int nth,
                std::function<void()> action);
// Makes the nth call of `call` and every later one fail, until Reset.
void FailFromNth(std::string_view call, int nth, int errnum);
// The same, counting only the calls on a path that contains pathPart.
void FailFromNthOn(std::string_view call, std::string_view pathPart, int nth, int errnum);
void Reset();
// Returns how many calls of `call` were counted since it was armed (0 once it has fired or was
// cleared). Arming with a huge nth counts the calls of a whole run without failing any.
int CallCount(std::string_view call);
// Returns the names of every call of this platform's table, in table order.
std::span<const std::string_view> Calls();
}  // namespace FaultInjection

namespace sys::detail {

extern std::atomic<bool> gArmed;

// Counts one call while something is armed; returns true, with the error to give in *err, when
// this is a call that is to fail. path is the path the call names ("" when none).
bool HitSlow(int call, std::string_view path, int* err);

// Remembers (while something is armed) the path a descriptor or handle was opened by, so that
// FailNthOn finds the calls on it; Forget drops it when it is closed.
void Remember(intptr_t handle, std::string_view path);
void Forget(intptr_t handle);
// Returns the path remembered for a descriptor or handle ("" when none).
std::string PathOfHandle(intptr_t handle);

inline bool Armed() { return gArmed.load(std::memory_order_relaxed); }

}  // namespace sys::detail

// Owns one descriptor or handle of the system and closes it once, on every way out. Traits
// gives the type, the value that holds nothing and the close, which returns the system's error
// code (0 when it closed cleanly); the value is given up either way, never closed twice.
template <typename Traits>
class TOwned {
 public:
  using Value = typename Traits::Value;

  TOwned() = default;
  explicit TOwned(Value v) : V(v) {}
  // The destructor, a move over it and Out() drop the close's code: nothing is left to report it
  // to. Close() where a failed close matters (a written file).
  ~TOwned() { (void)Close(); }
  TOwned(TOwned&& other) noexcept : V(std::exchange(other.V, Traits::Empty())) {}
  TOwned& operator=(TOwned&& other) noexcept {
    if (this != &other) {
      (void)Close();
      V = std::exchange(other.V, Traits::Empty());
    }
    return *this;
  }
  TOwned(const TOwned&) = delete;
  TOwned& operator=(const TOwned&) = delete;

  Value Get() const { return V; }
  bool Valid() const { return Traits::Valid(V); }
  // Gives up ownership without closing; returns what was held.
  Value Release() { return std::exchange(V, Traits::Empty()); }
  // Closes what it holds and returns the place for a new value (for calls with out-parameters).
  Value* Out() {
    (void)Close();
    return &V;
  }
  // Closes; returns 0 or the system's error code of the close.
  [[nodiscard]] int Close() {
    if (!Valid()) return 0;
    const int rc = Traits::Close(V);
    V = Traits::Empty();
    return rc;
  }

 private:
  Value V = Traits::Empty();
};

// A descriptor (POSIX) or handle (Windows) kept in the platform-free headers as a number; what
// holds nothing and the close are the platform's.
struct TNativeHandleTraits {
  using Value = intptr_t;
  static constexpr intptr_t Empty() { return -1; }
  static bool Valid(intptr_t v);
  static int Close(intptr_t v);
};
using TNativeHandle = TOwned<TNativeHandleTraits>;

}  // namespace cm
