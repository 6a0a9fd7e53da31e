// Fault injection for the file layer, shared by the POSIX and Win32 wrappers.
#include "env/FaultPoint.h"

#include <array>
#include <mutex>
#include <string_view>

#include "env/FileSys.h"

namespace cm {
namespace fault {

// Holds one countdown per file operation and makes the chosen call fail once. FailNth arms a slot
// by name; Hit reads gArmed without a lock and enters HitSlow only when it is set; HitSlow counts
// under gMutex, which guards gArms.
std::atomic<bool> gArmed{false};

namespace {
struct TArm {
  int Nth = 0;    // 0: not armed
  int Calls = 0;  // calls counted since it was armed
  int Err = 0;
};
std::mutex gMutex;
std::array<TArm, kOpCount> gArms;

// Indexed by Op, so the order here must follow the enum.
constexpr std::array<std::string_view, kOpCount> kNames = {
    "create", "write", "flush", "close", "read", "rename", "replace", "link", "delete", "sync"};

void UpdateArmed() {
  bool any = false;
  for (const TArm& a : gArms) any = any || a.Nth > 0;
  gArmed.store(any, std::memory_order_relaxed);
}
}  // namespace

bool HitSlow(Op op, int* err) {
  std::lock_guard<std::mutex> lock(gMutex);
  TArm& a = gArms[op];
  if (a.Nth <= 0) return false;
  // With Nth 3, two calls pass as Calls becomes 1 and 2; the third fails.
  if (++a.Calls != a.Nth) return false;
  *err = a.Err;
  a = TArm{};  // fires once
  UpdateArmed();
  return true;
}

}  // namespace fault

namespace FaultInjection {

void FailNth(std::string_view op, int nth, int errnum) {
  std::lock_guard<std::mutex> lock(fault::gMutex);
  for (int i = 0; i < fault::kOpCount; ++i) {
    if (fault::kNames[i] == op) fault::gArms[i] = fault::TArm{nth > 0 ? nth : 0, 0, errnum};
  }
  fault::UpdateArmed();
}

void Reset() {
  std::lock_guard<std::mutex> lock(fault::gMutex);
  fault::gArms = {};
  fault::UpdateArmed();
}

// Reads 0 once the fault has fired, since firing clears the slot.
int CallCount(std::string_view op) {
  std::lock_guard<std::mutex> lock(fault::gMutex);
  for (int i = 0; i < fault::kOpCount; ++i) {
    if (fault::kNames[i] == op) return fault::gArms[i].Calls;
  }
  return 0;
}

}  // namespace FaultInjection
}  // namespace cm
