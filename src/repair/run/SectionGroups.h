// Sections in groups, side by side: each group goes through gpg's multi-file modes in a folder
// of its own, each call in a lane with an agent of its own, and counts only when gpg's output
// proves it section by section.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "env/UserFiles.h"
#include "exec/ChildProcess.h"
#include "os/FileSys.h"
#include "repair/run/CopyWriter.h"
#include "repair/run/Recipients.h"
#include "repair/run/RunContext.h"
#include "repair/run/SectionJob.h"

namespace cm {

// The gpg calls of a group, one after the other: the decryption; then the encryption, or, to
// keep what the sender wrote, the unwrap, the encryption of the inner packets and the proof.
enum class TGroupStage : uint8_t { Decrypt, Encrypt, Unwrap, Rewrap, Proof, Done };

// Sections that each of gpg's calls takes at once (its multi-file modes), in a folder of their
// own. A group holds a lane only while one of its calls runs.
struct TSectionGroup {
  std::string Dir;
  std::vector<TSectionJob> Jobs;
  TChildProcess Child;
  std::chrono::steady_clock::time_point Deadline;
  TGroupStage Stage = TGroupStage::Decrypt;
  std::string Options;              // the stage's call between "gpg" and its files
  std::vector<size_t> Part;         // the jobs this call takes, in order
  std::vector<std::string> Inputs;  // their files, as the call names them
  bool Waiting = false;             // the call waits for a free lane
  size_t Lane = SIZE_MAX;           // where the call runs; SIZE_MAX while none runs
  uint64_t Bytes = 0;               // of its sections
  bool OwnAgent = false;  // a key asks (a passphrase, a card): decrypted by the user's own agent
  bool Proven = false;    // every section judged by its own status lines and output

  // Sets the next call: its stage and options; its files follow with Add.
  void Next(TGroupStage stage, std::string options) {
    Stage = stage;
    Options = std::move(options);
    Part.clear();
    Inputs.clear();
  }
  void Add(size_t job, std::string file) {
    Part.push_back(job);
    Inputs.push_back(std::move(file));
  }
};

// How many groups the sections left are still to be cut into.
struct TGroupPlan {
  size_t Groups = 1;
};

// Returns the plan for `rest` sections after the first (which goes alone) in `slots` lanes: as
// many groups as a multiple of the lanes, each at most kGroupSections.
TGroupPlan PlanGroups(size_t rest, size_t slots);

// Returns how many of the sections from `first` go into the next group: an even share of those
// left among the groups left (so that the lanes end together), and no more than kGroupBytes of
// them unless one section alone is larger; counts the group off the plan.
size_t GroupSize(const std::vector<TSectionSpan>& index, size_t first, TGroupPlan& plan);

// Returns a lane no call runs in, or SIZE_MAX.
size_t FreeLane(const std::vector<char>& busy);

// Where the groups' sections go once a group is proven, in file order.
class TGroupSink {
 public:
  // "Processing section: k": k is the first section not yet written.
  virtual void Announce(size_t k) = 0;
  // Writes a proven group; false when the run ends here (reported).
  virtual bool EmitGroup(TSectionGroup& group) = 0;

 protected:
  ~TGroupSink() = default;
};

// One group's calls: its section files, the command line of each stage, and the judgement of
// each call's output section by section.
class TGroupCalls {
 public:
  TGroupCalls(TRunContext& run, const TRunRecipients& to, TSectionReader& reader)
      : Run(run), To(to), Reader(reader) {}

  // Writes each section of a group to its folder and sets the call that decrypts them all.
  void StartGroup(TSectionGroup& group, TInFile& sections, size_t first, size_t count);
  // Starts the group's waiting call in lane `lane`.
  void StartCall(TSectionGroup& group, size_t lane);
  // Judges a group's gpg call that has ended and sets its next call, or Done (Proven or not).
  void AfterGroupCall(TSectionGroup& group);

 private:
  using TPerFile = std::vector<std::vector<std::string>>;
  void AfterGroupDecrypt(TSectionGroup& group, const TPerFile& perFile);
  bool DecryptedOne(TSectionGroup& group, size_t j, const std::vector<std::string>& status);
  void AfterGroupUnwrap(TSectionGroup& group, const TPerFile& perFile);
  void AfterGroupRewrap(TSectionGroup& group, const TPerFile& perFile);
  static std::string UnwrapName(const TSectionGroup& group, size_t j);
  bool TakeGroupArmour(TSectionJob& job, const std::vector<std::string>& status,
                       const std::string& armourFile);
  bool ProveKept(TSectionJob& job, const std::vector<std::string>& status,
                 const std::string& check);

  TRunContext& Run;
  const TRunRecipients& To;
  TSectionReader& Reader;
};

// The groups of sections side by side, their lanes and the order they reach the copy in.
class TGroupRunner {
 public:
  TGroupRunner(TRunContext& run, const TRunRecipients& to, TSectionReader& reader, TGroupSink& sink)
      : Run(run), Calls(run, to, reader), Sink(sink) {}

  // Groups of sections from `from` on, up to `slots` calls at once. The first group in file
  // order that is not proven section by section ends the grouping: *resume is its first section
  // and *count its size, for the single-section calls (then groups go on after them); *resume
  // is the number of sections when all were done. Returns false when the run ended (stopped, or
  // the sink ended it; Result set).
  bool RunInGroups(size_t from, size_t slots, size_t* resume, size_t* count);

 private:
  struct TRound;
  enum class TDone { Going, Unproven, Ended };
  void OpenLanes(size_t slots);
  void Launch(TRound& round);
  void Harvest(TRound& round);
  TDone EmitDone(TRound& round, size_t* resume, size_t* count);

  TRunContext& Run;
  TGroupCalls Calls;
  TGroupSink& Sink;
  bool LanesTried = false;
};

}  // namespace cm
