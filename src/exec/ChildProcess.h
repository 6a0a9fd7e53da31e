// A started console child as an object: its start, bounded waits that drain its output, its end
// with its whole tree, its result. Several can be watched at once from one thread.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "exec/ConsoleRunner.h"

namespace cm {

// The result of a child that still runs (Windows' STILL_ACTIVE with ExitCodeFlag).
inline constexpr int32_t kRunStillActive = 259 | ExitCodeFlag;

// The most a child's standard input may hold: it is written into the pipe before the child
// starts, so it must fit the pipe's buffer on every system (a start with more fails with
// kRunHandleFailed).
inline constexpr size_t kMaxChildInput = 4096;

// One child program with its standard output on a pipe of ours. Move-only; the object that
// holds a running child ends it, with its tree, when it is destroyed or assigned over, so that
// no child outlives a caller that threw. Not thread-safe: one thread drives an object.
class TChildProcess {
 public:
  TChildProcess();
  ~TChildProcess();
  TChildProcess(TChildProcess&& other) noexcept;
  TChildProcess& operator=(TChildProcess&& other) noexcept;
  TChildProcess(const TChildProcess&) = delete;
  TChildProcess& operator=(const TChildProcess&) = delete;

  // Starts CmdLine with standard output on a close-on-exec pipe, standard input and standard
  // error on the null device, in a session of its own (a job object on Windows), in WorkDir
  // when it is not empty. A non-empty AppName is the program to start (relative to our folder,
  // never searched); else the first argument of CmdLine is, a bare name searched as
  // ProgramCandidates says (PATH, then our own GnuPG folder). Hidden gives the
  // child no console at all (Windows only), so that a question it would put there fails at once.
  // A child the object still held is ended first. The child dies with this program even when it
  // is killed (a parent-death signal on Linux, the job on Windows), so that no gpg goes on to
  // write a plaintext after us.
  // Returns 0 when the child runs; else kRunPipeFailed, kRunHandleFailed (its handles could not be
  // set up) or the system error code of the failed start (2 for a missing program), and the
  // object holds no child. WithTerminal keeps the child in our session with our standard input
  // and error (our console on Windows), so that it may ask the user there; its output still
  // comes through the pipe. A non-empty Input (at most kMaxChildInput bytes) is the child's whole
  // standard input instead of the null device: a passphrase for gpg's --passphrase-fd 0, which
  // so never stands on a command line.
  [[nodiscard]] int32_t Start(const std::string& CmdLine, const std::string& WorkDir,
                              const std::string& AppName = {}, bool Hidden = true,
                              bool WithTerminal = false, std::string_view Input = {});

  // Returns true while the started child runs: not yet seen ended, killed or released.
  bool Running() const;

  // Waits until the child has ended or waitMs milliseconds have passed, whichever comes first,
  // and drains its output into the object meanwhile, so the child never blocks on a full pipe.
  // waitMs 0 looks once without waiting; a negative waitMs waits for the end. Returns true when
  // the object holds no running child any more (it ended and was reaped, now or before, or was
  // killed, released or never started).
  bool Poll(int waitMs);

  // Poll for several children at once (one poll() over every process descriptor and pipe on
  // POSIX, WaitForMultipleObjects on Windows): waits until one of them holds no running child
  // or waitMs has passed, draining every pipe meanwhile. Null entries are skipped. Returns the
  // index of the first such child in the list, or -1 when all still run.
  static int WaitAny(std::span<TChildProcess* const> children, int waitMs);

  // Ends a running child and every process of its process group (its job on Windows) at once,
  // then reaps it; a daemon that left the group (gpg-agent) stays. Result() is then kRunStopped
  // and no more output is read. Does nothing when no child runs.
  void Kill();

  // Lets a running child go on without us: our handles close, the child is neither ended nor
  // reaped, Result() stays kRunStillActive. Does nothing when no child runs.
  void Release();

  // Returns the result in the runner's form: 0, exit code | ExitCodeFlag (on POSIX a signal
  // gives 128 + its number), kRunStillActive while the child runs or after Release, kRunStopped
  // after Kill, kRunHandleFailed when our copy of the pipe's write end failed to close, the
  // system error code when the end could not be read, or the start's code when no child ran.
  int32_t Result() const;

  // Returns every byte captured since the last call, after a read without waiting of what the
  // pipe holds now (at most one pipe's worth, so a process the child left behind that holds the
  // pipe never delays it). Once the child has ended, the pipe is closed after this read.
  std::string TakeOutput();

  // Returns the system's id of the started child; 0 when none was started.
  long long Id() const { return ChildId; }

 private:
  // The platform's handles: pipe, process descriptor or handle, job. Defined per platform; the
  // deleter closes them and lets a child that still runs go on.
  struct TOs;
  struct TOsDeleter {
    void operator()(TOs* os) const;
  };
  enum class TPhase : uint8_t { Empty, Running, Ended, Killed, Released };

  // Reads what the pipe holds now without waiting, at most one pipe's worth (per platform).
  void DrainLeft();
  // Records the end that the platform saw: its result code in the runner's form.
  void MarkEnded(int32_t endCode);
  // Returns the index of the first non-null child that does not run, or -1.
  static int FirstDone(std::span<TChildProcess* const> children);

  TPhase Phase = TPhase::Empty;
  int32_t StartCode = 0;
  int32_t EndCode = 0;
  bool CloseFailed = false;
  long long ChildId = 0;
  std::string Captured;
  std::unique_ptr<TOs, TOsDeleter> Os;
};

}  // namespace cm
