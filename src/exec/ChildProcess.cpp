// The platform-free half of TChildProcess: ownership, the one place where the result is formed,
// the hand-over of the captured bytes. The start, the waits and the kill live in the runner's
// file of each platform.
#include "exec/ChildProcess.h"

#include <utility>

namespace cm {

TChildProcess::TChildProcess() = default;

TChildProcess::~TChildProcess() { Kill(); }

TChildProcess::TChildProcess(TChildProcess&& other) noexcept { *this = std::move(other); }

TChildProcess& TChildProcess::operator=(TChildProcess&& other) noexcept {
  if (this == &other) return *this;
  Kill();
  Phase = std::exchange(other.Phase, TPhase::Empty);
  StartCode = std::exchange(other.StartCode, 0);
  EndCode = std::exchange(other.EndCode, 0);
  CloseFailed = std::exchange(other.CloseFailed, false);
  ChildId = std::exchange(other.ChildId, 0);
  Captured = std::exchange(other.Captured, std::string());
  Os = std::move(other.Os);
  return *this;
}

bool TChildProcess::Running() const { return Phase == TPhase::Running; }

bool TChildProcess::Poll(int waitMs) {
  TChildProcess* self = this;
  return WaitAny(std::span<TChildProcess* const>(&self, 1), waitMs) == 0;
}

int32_t TChildProcess::Result() const {
  switch (Phase) {
    case TPhase::Empty:
      return StartCode;
    case TPhase::Killed:
      return kRunStopped;
    default:
      break;
  }
  // A handle that failed to close makes the whole run suspect, whatever the child did.
  if (CloseFailed) return kRunHandleFailed;
  return Phase == TPhase::Ended ? EndCode : kRunStillActive;
}

std::string TChildProcess::TakeOutput() {
  DrainLeft();
  // Nothing more can come from an ended child that we would wait for; the pipe goes now, so a
  // caller that runs many children holds no descriptor longer than needed.
  if (Phase == TPhase::Ended) Os.reset();
  return std::exchange(Captured, std::string());
}

void TChildProcess::MarkEnded(int32_t endCode) {
  Phase = TPhase::Ended;
  EndCode = endCode;
}

int TChildProcess::FirstDone(std::span<TChildProcess* const> children) {
  for (size_t i = 0; i < children.size(); ++i) {
    if (children[i] && !children[i]->Running()) return static_cast<int>(i);
  }
  return -1;
}

}  // namespace cm
