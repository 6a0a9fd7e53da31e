// The fault tool of the system-call table, shared by the POSIX and the Win32 table.
#include "os/SysCalls.h"

#include <functional>
#include <mutex>
#include <stdexcept>
#include <unordered_map>
#include <vector>

#include "os/SysError.h"

namespace cm {

namespace sys::detail {

// True while at least one arm has Nth above 0. UpdateArmed recomputes it under gMutex after each
// change to the arms; the arms themselves are protected by the mutex, not by this flag.
std::atomic<bool> gArmed{false};

// The names of the platform's table (SysCallsPosix.cpp, SysCallsWin32.cpp).
std::span<const std::string_view> TableNames();

namespace {

struct TArm {
  int Nth = 0;    // 0: not armed
  int Calls = 0;  // calls counted since it was armed
  int Err = 0;
  bool Persist = false;  // every call from the nth on fails
  std::string PathPart;  // only calls on such a path count
  std::function<void()> Action;  // run instead of failing the call
};

// Guards gArms and gPaths.
std::mutex gMutex;
std::vector<TArm> gArms;
std::unordered_map<intptr_t, std::string> gPaths;

// The caller must hold gMutex. The first use makes one slot per table name, so a call's index in
// TableNames is also its slot here.
std::vector<TArm>& Arms() {
  if (gArms.empty()) gArms.resize(TableNames().size());
  return gArms;
}

int IndexOf(std::string_view call) {
  const std::span<const std::string_view> names = TableNames();
  for (size_t i = 0; i < names.size(); ++i)
    if (names[i] == call) return static_cast<int>(i);
  throw std::invalid_argument("no system call \"" + std::string(call) + "\" in the table");
}

void UpdateArmed() {
  bool any = false;
  for (const TArm& a : Arms()) any = any || a.Nth > 0;
  gArmed.store(any, std::memory_order_relaxed);
}

// A call has one slot, so arming it again drops the earlier arm and its count. An nth of 0 or less
// disarms; an unknown name throws and leaves the arms unchanged.
void Arm(std::string_view call, TArm arm) {
  std::lock_guard<std::mutex> lock(gMutex);
  if (arm.Nth <= 0) arm = TArm{};
  Arms()[static_cast<size_t>(IndexOf(call))] = std::move(arm);
  UpdateArmed();
}

}  // namespace

// Returns true when the call must fail, with the error in err; on false, err is untouched. Calls
// on paths without PathPart are not counted.
bool HitSlow(int call, std::string_view path, int* err) {
  std::unique_lock<std::mutex> lock(gMutex);
  TArm& a = Arms()[static_cast<size_t>(call)];
  if (a.Nth <= 0) return false;
  if (!a.PathPart.empty() && path.find(a.PathPart) == std::string_view::npos) return false;
  ++a.Calls;
  // With Nth 3, calls 1 and 2 pass; a one-shot arm hits on call 3, a persistent one on 3, 4 and so
  // on.
  if (a.Persist ? a.Calls < a.Nth : a.Calls != a.Nth) return false;
  if (a.Action) {
    // Outside the lock: the action may itself reach the table.
    std::function<void()> action = std::move(a.Action);
    // Cleared before the unlock, so that table calls made by the action cannot set it off again.
    a = TArm{};
    UpdateArmed();
    lock.unlock();
    action();
    return false;
  }
  *err = a.Err;
  if (!a.Persist) {
    a = TArm{};  // fires once
    UpdateArmed();
  }
  return true;
}

void Remember(intptr_t handle, std::string_view path) {
  std::lock_guard<std::mutex> lock(gMutex);
  gPaths[handle] = std::string(path);
}

// The system may reuse a closed handle's value, which must not bring the old path with it.
void Forget(intptr_t handle) {
  std::lock_guard<std::mutex> lock(gMutex);
  gPaths.erase(handle);
}

std::string PathOfHandle(intptr_t handle) {
  std::lock_guard<std::mutex> lock(gMutex);
  auto it = gPaths.find(handle);
  return it == gPaths.end() ? std::string() : it->second;
}

}  // namespace sys::detail

namespace FaultInjection {

void FailNth(std::string_view call, int nth, int errnum) {
  sys::detail::Arm(call, {nth, 0, errnum, false, {}});
}

void FailNthOn(std::string_view call, std::string_view pathPart, int nth, int errnum) {
  sys::detail::Arm(call, {nth, 0, errnum, false, std::string(pathPart)});
}

void FailFromNth(std::string_view call, int nth, int errnum) {
  sys::detail::Arm(call, {nth, 0, errnum, true, {}});
}

void FailFromNthOn(std::string_view call, std::string_view pathPart, int nth, int errnum) {
  sys::detail::Arm(call, {nth, 0, errnum, true, std::string(pathPart)});
}

void ActAtNthOn(std::string_view call, std::string_view pathPart, int nth,
                std::function<void()> action) {
  sys::detail::Arm(call, {nth, 0, 0, false, std::string(pathPart), std::move(action)});
}

// Also forgets the paths, so PathOfHandle returns an empty string for handles remembered earlier.
void Reset() {
  std::lock_guard<std::mutex> lock(sys::detail::gMutex);
  for (auto& a : sys::detail::Arms()) a = sys::detail::TArm{};
  sys::detail::gPaths.clear();
  sys::detail::UpdateArmed();
}

// Counts only while armed, and only calls that match the path filter. Back to 0 once a one-shot
// arm or an action has fired.
int CallCount(std::string_view call) {
  std::lock_guard<std::mutex> lock(sys::detail::gMutex);
  return sys::detail::Arms()[static_cast<size_t>(sys::detail::IndexOf(call))].Calls;
}

std::span<const std::string_view> Calls() { return sys::detail::TableNames(); }

}  // namespace FaultInjection

bool TSysError::Busy() const {
  return Op == TSysOp::Lock && Code != 0 && KindOfSystemCode(Code) == TSysCodeKind::Busy;
}

}  // namespace cm
