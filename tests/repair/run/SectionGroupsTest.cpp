// Tests of how sections are cut into groups for the lanes: an even share of those left, a cap on
// a group's bytes, and the first free lane.
#include <gtest/gtest.h>

#include <vector>

#include "repair/run/SectionGroups.h"

namespace cm {
namespace {

// Sections of the given sizes, one after the other.
std::vector<TSectionSpan> Sections(const std::vector<uint64_t>& sizes) {
  std::vector<TSectionSpan> index;
  uint64_t at = 0;
  for (uint64_t size : sizes) {
    TSectionSpan& s = index.emplace_back();
    s.BeginOffset = at;
    s.EndOffset = at += size;
  }
  return index;
}

// Returns the sizes of the groups that GroupSize cuts from `from` on with `plan`.
std::vector<size_t> Cuts(const std::vector<TSectionSpan>& index, size_t from, TGroupPlan plan) {
  std::vector<size_t> cuts;
  while (from < index.size()) {
    const size_t n = GroupSize(index, from, plan);
    cuts.push_back(n);
    from += n;
  }
  return cuts;
}

TEST(SectionGroups, TheSectionsAreSharedEvenlyAmongAMultipleOfTheLanes) {
  struct Case {
    const char* Name;
    size_t Rest, Slots, Groups;
  } plans[] = {
      {"a few sections: one group a lane", 5, 4, 4},
      {"at most 32 sections a group", 100, 2, 4},
      {"rounded up to the lanes", 33, 3, 3},
      {"more groups than lanes", 200, 3, 9},
  };
  for (const Case& c : plans) {
    SCOPED_TRACE(c.Name);
    EXPECT_EQ(PlanGroups(c.Rest, c.Slots).Groups, c.Groups);
  }
  const std::vector<TSectionSpan> small = Sections(std::vector<uint64_t>(10, 100));
  EXPECT_EQ(Cuts(small, 0, TGroupPlan{4}), (std::vector<size_t>{3, 3, 2, 2}));
  EXPECT_EQ(Cuts(small, 7, TGroupPlan{1}), (std::vector<size_t>{3}));
}

TEST(SectionGroups, AGroupHoldsAtMostTwoMiBUnlessOneSectionAloneIsLarger) {
  constexpr uint64_t kMiB = uint64_t{1} << 20;
  const std::vector<TSectionSpan> index = Sections({kMiB, kMiB, 1, 3 * kMiB, 1, 1});
  EXPECT_EQ(Cuts(index, 0, TGroupPlan{1}), (std::vector<size_t>{2, 1, 1, 2}));
}

TEST(SectionGroups, TheFirstFreeLaneIsTaken) {
  EXPECT_EQ(FreeLane({1, 0, 0}), 1u);
  EXPECT_EQ(FreeLane({0}), 0u);
  EXPECT_EQ(FreeLane({1, 1}), SIZE_MAX);
  EXPECT_EQ(FreeLane({}), SIZE_MAX);
}

}  // namespace
}  // namespace cm
