// Sections in groups through gpg's multi-file modes, side by side in their lanes.
#include "repair/run/SectionGroups.h"

#include <algorithm>

#include "env/PathNames.h"
#include "env/Translate.h"
#include "env/UserError.h"
#include "env/UserFiles.h"
#include "exec/ConsoleRunner.h"
#include "repair/GpgLanes.h"
#include "repair/GpgStatus.h"

namespace cm {
namespace {

// The longest wait for side-by-side gpg calls between two rounds of the window's events.
constexpr int kParallelStepMs = 10;
// A group of sections for one pair of gpg calls: large enough that starting gpg costs little
// per section, small enough that the progress moves and that a group stays well within the
// run's memory.
constexpr size_t kGroupSections = 32;
constexpr uint64_t kGroupBytes = uint64_t{2} << 20;
// The most bytes of sections that groups in flight hold (their new armours, and for a proof
// their old bytes, wait in memory until the copy reaches them), unless one group alone holds more.
constexpr uint64_t kLiveBytes = uint64_t{12} << 20;

std::string ReadIfThere(const std::string& file) {
  return FileExists(PathFromUtf8(file)) ? ReadWorkFile(PathFromUtf8(file)) : std::string();
}

}  // namespace

TGroupPlan PlanGroups(size_t rest, size_t slots) {
  return TGroupPlan{((rest + kGroupSections - 1) / kGroupSections + slots - 1) / slots * slots};
}

size_t GroupSize(const std::vector<TSectionSpan>& index, size_t first, TGroupPlan& plan) {
  const size_t left = index.size() - first;
  const size_t want =
      std::max<size_t>((left + plan.Groups - 1) / std::max<size_t>(plan.Groups, 1), 1);
  size_t count = 0;
  uint64_t bytes = 0;
  while (count < want && first + count < index.size()) {
    bytes += index[first + count].EndOffset - index[first + count].BeginOffset;
    if (count > 0 && bytes > kGroupBytes) break;
    ++count;
  }
  if (plan.Groups > 1) --plan.Groups;
  return count;
}

size_t FreeLane(const std::vector<char>& busy) {
  for (size_t i = 0; i < busy.size(); ++i)
    if (!busy[i]) return i;
  return SIZE_MAX;
}

void TGroupCalls::StartGroup(TSectionGroup& group, TInFile& sections, size_t first, size_t count) {
  // A folder left by an earlier group that could not be removed is used again.
  if (const TSysError error = MakeFolder(PathFromUtf8(group.Dir), false); !error.Ok())
    throw SystemIoError(error);
  // Each plaintext is named after its input, whatever a gpg.conf says about embedded names.
  group.Next(TGroupStage::Decrypt, " --status-fd 1 --no-use-embedded-filename --decrypt-files");
  group.Waiting = true;
  for (size_t i = 0; i < count; ++i) {
    TSectionJob& job = group.Jobs.emplace_back();
    job.K = first + i;
    // "<i>.asc" decrypts to "<i>"; a plaintext that is encrypted again moves to "<i>p/<name>".
    job.Dir = JoinPath(group.Dir, std::to_string(i));
    std::string bytes = Reader.Bytes(sections, Run.Index[job.K]);
    job.Place = TArmourPlace(bytes);
    group.Bytes += bytes.size();
    std::vector<std::string> keyIds;
    if (!ArmourRecipients(bytes, &keyIds) || !Run.Files.Lanes.MayTake(keyIds))
      group.OwnAgent = true;
    job.EncName = job.Dir + ".asc";
    job.DecName = job.Dir;
    WriteSectionFile(job.EncName, bytes);
    if (Run.Input.KeepSignatures) job.Bytes = std::move(bytes);  // written again for the unwrap
    group.Add(group.Jobs.size() - 1, job.EncName);
  }
}

// The user's own agent decrypts what a key would ask for.
void TGroupCalls::StartCall(TSectionGroup& group, size_t lane) {
  const bool decrypting = group.Stage == TGroupStage::Decrypt || group.Stage == TGroupStage::Proof;
  std::string cmd = "gpg" + Run.Files.Lanes.Options(group.OwnAgent && decrypting ? SIZE_MAX : lane);
  cmd += group.Options;
  for (const std::string& file : group.Inputs) cmd.append(" ").append(Quoted(file));
  group.Waiting = false;
  group.Lane = lane;
  // The time-out is per section: a group of n may take n times as long.
  if (Run.Input.GpgTimeoutSeconds > 0)
    group.Deadline = std::chrono::steady_clock::now() +
                     std::chrono::seconds(Run.Input.GpgTimeoutSeconds) * group.Part.size();
  // In the group's folder: nothing gpg writes by a relative name lands outside it. A call that
  // cannot start ends at once, unproven: one by one says why.
  // its code comes back as Result()
  (void)group.Child.Start(Run.GpgCall(cmd), group.Dir, {}, true, false, Run.GpgInput());
}

// Every section counts only by its own status lines (between FILE_START and FILE_DONE), its own
// output file and an exit code 0 of the call; anything else leaves the group unproven, and its
// sections are then done one by one.
void TGroupCalls::AfterGroupCall(TSectionGroup& group) {
  const TGroupStage stage = group.Stage;
  group.Stage = TGroupStage::Done;  // unless the stage sets the next call
  const int32_t rc = group.Child.Result();
  const std::string raw = group.Child.TakeOutput();
  group.Child = TChildProcess();
  if (!RunSucceeded(rc) || (rc & ~ExitCodeFlag) != 0) return;
  TPerFile perFile;
  try {
    if (!SplitPerFile(SplitTextLines(CapturedText(raw, 65001)), group.Inputs, &perFile)) return;
  } catch (const TUserError& e) {
    if (!IsDecodeError(e)) throw;
    return;  // an old Latin-1 name: one by one, where it costs only that section its name
  }
  const std::vector<size_t> part = group.Part;
  switch (stage) {
    case TGroupStage::Decrypt:
      return AfterGroupDecrypt(group, perFile);
    case TGroupStage::Encrypt:
      for (size_t i = 0; i < part.size(); ++i)
        if (!TakeGroupArmour(group.Jobs[part[i]], perFile[i], group.Jobs[part[i]].EncName)) return;
      break;
    case TGroupStage::Unwrap:
      return AfterGroupUnwrap(group, perFile);
    case TGroupStage::Rewrap:
      return AfterGroupRewrap(group, perFile);
    case TGroupStage::Proof:
      for (size_t i = 0; i < part.size(); ++i)
        if (!ProveKept(group.Jobs[part[i]], perFile[i], UnwrapName(group, part[i]))) return;
      break;
    case TGroupStage::Done:
      return;
  }
  group.Proven = true;
}

// The decryption of a group: each section judged as DecryptCommandLine's call is; those to be
// encrypted again go on to the next call.
void TGroupCalls::AfterGroupDecrypt(TSectionGroup& group, const TPerFile& perFile) {
  if (Run.Input.KeepSignatures)
    group.Next(TGroupStage::Unwrap, " --status-fd 1 --unwrap --decrypt-files");
  else
    group.Next(TGroupStage::Encrypt,
               " --status-fd 1 --armor -r " + RecipientsText(Run.Input) + " --encrypt-files");
  for (size_t j = 0; j < group.Jobs.size(); ++j)
    if (!DecryptedOne(group, j, perFile[j])) return group.Next(TGroupStage::Done, {});
  group.Waiting = !group.Inputs.empty();
  if (group.Inputs.empty()) {
    group.Stage = TGroupStage::Done;
    group.Proven = true;  // signed only, already for the recipients, or a check
  }
}

// Judges the decryption of a group's section j and adds it to the next call where it goes on;
// false when the group is unproven.
bool TGroupCalls::DecryptedOne(TSectionGroup& group, size_t j,
                               const std::vector<std::string>& status) {
  TSectionJob& job = group.Jobs[j];
  job.Facts = SectionFacts(status);
  const TDecryptVerdict verdict = JudgeDecryption(status, 0, FileSizeOrMinus1(job.DecName));
  job.Opens = verdict.Kind != TDecryptVerdict::Failed;
  job.Reason = verdict.Reason;
  const bool already = To.Exactly(job.Facts.KeyIds);
  if (verdict.Kind == TDecryptVerdict::Failed && !already) return false;
  const bool stays = already || verdict.Kind == TDecryptVerdict::NotEncrypted;
  if (stays || Run.Input.CheckOnly) {
    DeleteIfThere(job.DecName);
    if (stays) job.Fate = TSectionFate::Unchanged;
    if (already) job.Kept = TSectionOutcome::AlreadyForRecipient;
    return true;  // in a check, a section that opens would be replaced
  }
  if (Run.Input.KeepSignatures) {
    job.OldStatus = status;
    WriteSectionFile(UnwrapName(group, j) + ".asc", job.Bytes);
    group.Add(j, UnwrapName(group, j) + ".asc");
    return true;
  }
  // gpg adds ".asc" to the plaintext's name.
  if (!MovePlaintext(job, EmbeddedName(status))) return false;
  job.EncName = job.DecName + ".asc";
  group.Add(j, job.DecName);
  return true;
}

// The name of a kept section's unwrapped packets in its group ("u<i>"): its copy to unwrap is
// "u<i>.asc", whose name the new armour takes once the unwrap has ended, and the new armour
// decrypts to "u<i>" again for the proof, once the packets are encrypted.
std::string TGroupCalls::UnwrapName(const TSectionGroup& group, size_t j) {
  return JoinPath(group.Dir, "u" + std::to_string(j));
}

void TGroupCalls::AfterGroupUnwrap(TSectionGroup& group, const TPerFile& perFile) {
  const std::vector<size_t> part = group.Part;
  group.Next(TGroupStage::Rewrap, " --status-fd 1 --no-literal -z 0 --armor -r " +
                                      RecipientsText(Run.Input) + " --encrypt-files");
  for (size_t i = 0; i < part.size(); ++i) {
    const std::string inner = UnwrapName(group, part[i]);
    if (!UnwrappedInStatus(perFile[i]) || !FileExists(PathFromUtf8(inner)))
      return group.Next(TGroupStage::Done, {});
    DeleteIfThere(inner + ".asc");  // gpg writes no output over a file that is there
    group.Add(part[i], inner);
  }
  group.Waiting = true;
}

void TGroupCalls::AfterGroupRewrap(TSectionGroup& group, const TPerFile& perFile) {
  const std::vector<size_t> part = group.Part;
  group.Next(TGroupStage::Proof, " --status-fd 1 --no-use-embedded-filename --decrypt-files");
  group.OwnAgent = false;
  for (size_t i = 0; i < part.size(); ++i) {
    TSectionJob& job = group.Jobs[part[i]];
    const std::string inner = UnwrapName(group, part[i]);
    if (!EncryptedInStatus(perFile[i])) return group.Next(TGroupStage::Done, {});
    job.Armour = ReadIfThere(inner + ".asc");
    std::vector<std::string> keyIds;
    if (!IsCompleteArmour(job.Armour) || !ArmourRecipients(job.Armour, &keyIds))
      return group.Next(TGroupStage::Done, {});
    if (!Run.Files.Lanes.MayTake(keyIds)) group.OwnAgent = true;
    DeleteIfThere(inner);
    group.Add(part[i], inner + ".asc");
  }
  group.Waiting = true;
}

// Takes a group's new armour for a section once its call's status lines, the armour itself and
// its session-key packets show it encrypted as asked; false leaves the group unproven.
bool TGroupCalls::TakeGroupArmour(TSectionJob& job, const std::vector<std::string>& status,
                                  const std::string& armourFile) {
  DeleteIfThere(job.DecName);
  if (!EncryptedInStatus(status)) return false;
  job.Armour = ReadIfThere(armourFile);
  // Done again one by one, which names the fault.
  std::vector<std::string> keyIds;
  return IsCompleteArmour(job.Armour) && ArmourRecipients(job.Armour, &keyIds) &&
         AsAsked(job, keyIds, To);
}

// The proof of a kept section, as the single-section rewrap makes it: decrypted here, the new
// armour gives the same plaintext, PLAINTEXT line and signature as the old one, for the keys
// asked for.
bool TGroupCalls::ProveKept(TSectionJob& job, const std::vector<std::string>& status,
                            const std::string& check) {
  const TDecryptVerdict verdict = JudgeDecryption(status, 0, FileSizeOrMinus1(check));
  const TSectionFacts before = SectionFacts(job.OldStatus), after = SectionFacts(status);
  const bool same = verdict.Kind == TDecryptVerdict::Decrypted && AsAsked(job, after.KeyIds, To) &&
                    ReadWorkFile(PathFromUtf8(check)) == ReadWorkFile(PathFromUtf8(job.DecName)) &&
                    PlaintextFields(status) == PlaintextFields(job.OldStatus) &&
                    after.Signature == before.Signature && after.Signer == before.Signer;
  DeleteIfThere(check);
  DeleteIfThere(job.DecName);
  if (same) job.Fate = TSectionFate::Replaced;
  return same;
}

// The groups of one RunInGroups: those in flight in file order, the lanes their calls hold.
struct TGroupRunner::TRound {
  TInFile Sections;
  std::deque<std::unique_ptr<TSectionGroup>> Live;
  std::vector<char> Busy;  // per lane: a call runs in it
  size_t Next = 0, Made = 0;
  uint64_t LiveBytes = 0;  // of the groups in Live
  TGroupPlan Plan;
  bool Launching = true;
};

// Sets up a lane per job, each with its own gpg-agent, once per run; a run that cannot have them
// goes on through the user's own agent, and says so.
void TGroupRunner::OpenLanes(size_t slots) {
  if (LanesTried) return;
  LanesTried = true;
  const std::string why =
      Run.Files.Lanes.Open(JoinPath(Run.TempDir, std::string(kLanesFolder)), slots);
  if (!why.empty())
    Run.Result.Notes.push_back(TrFormat(
        "The sections went through your own gpg-agent alone, which is slower with RSA keys: the "
        "agents side by side could not be set up (%s).",
        why.c_str()));
}

// Starts the calls that wait for a lane, in file order, and then new groups while lanes are
// free. The first section goes alone, and the others wait until gpg has decrypted it: a
// passphrase it asked for is then in the agent's cache. Asked side by side, the agent can prompt
// a second time while the first answer is still being checked.
void TGroupRunner::Launch(TRound& round) {
  for (auto& group : round.Live) {
    const size_t lane = FreeLane(round.Busy);
    if (lane == SIZE_MAX) return;
    if (!group->Waiting) continue;
    round.Busy[lane] = 1;
    Calls.StartCall(*group, lane);
  }
  const size_t slots = round.Busy.size();
  while (round.Launching && round.Next < Run.Index.size() && round.Live.size() < 2 * slots &&
         (round.Live.empty() || round.LiveBytes < kLiveBytes)) {
    const size_t lane = FreeLane(round.Busy);
    if (lane == SIZE_MAX) return;
    const TSectionGroup* first = round.Live.empty() ? nullptr : round.Live.front().get();
    if (round.Made == 1 && first && first->Stage == TGroupStage::Decrypt) return;
    auto group = std::make_unique<TSectionGroup>();
    // Folders are reused in turn; the one taken now was removed with its group.
    group->Dir = JoinPath(Run.TempDir, "g" + std::to_string(round.Made++ % (2 * slots + 1)));
    const size_t count = round.Made == 1 ? 1 : GroupSize(Run.Index, round.Next, round.Plan);
    Calls.StartGroup(*group, round.Sections, round.Next, count);
    if (round.Made == 1) group->OwnAgent = true;
    round.Next += count;
    round.Busy[lane] = 1;
    Calls.StartCall(*group, lane);
    round.LiveBytes += group->Bytes;
    round.Live.push_back(std::move(group));
  }
}

// Judges the calls that have ended (or ran out of time) and frees their lanes.
void TGroupRunner::Harvest(TRound& round) {
  const auto now = std::chrono::steady_clock::now();
  for (auto& group : round.Live) {
    if (group->Lane == SIZE_MAX) continue;
    if (Run.Input.GpgTimeoutSeconds > 0 && now >= group->Deadline) group->Child.Kill();
    if (group->Child.Running()) continue;
    round.Busy[group->Lane] = 0;
    group->Lane = SIZE_MAX;
    Calls.AfterGroupCall(*group);
    if (group->Stage == TGroupStage::Done && !group->Proven) round.Launching = false;
  }
}

// Hands the groups that are done at the front to the sink, in file order; an unproven one sets
// where the sections go on one by one.
TGroupRunner::TDone TGroupRunner::EmitDone(TRound& round, size_t* resume, size_t* count) {
  while (!round.Live.empty() && round.Live.front()->Stage == TGroupStage::Done) {
    TSectionGroup& done = *round.Live.front();
    if (!done.Proven) {
      *resume = done.Jobs.front().K;
      *count = done.Jobs.size();
      return TDone::Unproven;
    }
    if (!Sink.EmitGroup(done)) return TDone::Ended;
    round.LiveBytes -= done.Bytes;
    round.Live.pop_front();
  }
  return TDone::Going;
}

bool TGroupRunner::RunInGroups(size_t from, size_t slots, size_t* resume, size_t* count) {
  const size_t n = Run.Index.size();
  TRound round;
  round.Sections.Open(Run.MailFile);  // read ahead of the copy, at the sections' offsets
  if (!(round.Sections.Stamp() == Run.Expected)) throw TUserError(kChangedText);
  round.Busy.assign(slots, 0);
  round.Next = from;
  const size_t rest = n - from - 1;
  round.Plan = PlanGroups(rest, slots);
  // A lane for each group at once; a few sections (a maildir message's) are not worth agents.
  if (rest >= 2) OpenLanes(std::min(slots, rest));
  *resume = n;
  *count = 0;
  while (!round.Live.empty() || (round.Launching && round.Next < n)) {
    Launch(round);
    Sink.Announce(round.Live.front()->Jobs.front().K);
    std::vector<TChildProcess*> running;
    for (auto& group : round.Live)
      if (group->Lane != SIZE_MAX) running.push_back(&group->Child);
    // Short steps: the window's events are served between them, however long gpg takes.
    if (!running.empty()) TChildProcess::WaitAny(running, kParallelStepMs);
    Run.Driver.ProcessPendingEvents();
    if (Run.Driver.StopRequested()) {
      round.Live.clear();  // ends every gpg
      return Run.Stopped();
    }
    Harvest(round);
    const TDone done = EmitDone(round, resume, count);
    if (done == TDone::Going) continue;
    // The later groups' gpg calls end with them; no plaintext waits for the run's end.
    for (auto& group : round.Live) RemoveFolderTree(PathFromUtf8(group->Dir));
    round.Live.clear();
    return done == TDone::Unproven;
  }
  return true;
}

}  // namespace cm
