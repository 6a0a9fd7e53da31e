// Internal seam of the file layer: each wrapper asks here whether its call is to fail (tests).
#pragma once

#include <atomic>

namespace cm::fault {

enum Op : int {
  kCreate,
  kWrite,
  kFlush,
  kClose,
  kRead,
  kRename,
  kReplace,
  kLink,
  kDelete,
  kSync,
  kOpCount
};

extern std::atomic<bool> gArmed;

// Counts one call of op while something is armed; returns true (and the error to raise in *err)
// when this is the call that was asked to fail.
bool HitSlow(Op op, int* err);

// Returns true when this call of op is to fail; costs one relaxed load while nothing is armed.
inline bool Hit(Op op, int* err) {
  return gArmed.load(std::memory_order_relaxed) && HitSlow(op, err);
}

}  // namespace cm::fault
