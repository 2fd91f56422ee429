// The uploaders' spool: what it holds survives a restart, settles once, and is bounded by age and
// by count, both counted.
#include "spool.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace corvid::station {
namespace {

// Every test works in a folder named after itself, so none sees another's journal. Opening the
// same folder a second time stands for a restart.
class SpoolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_ = std::filesystem::path(::testing::TempDir()) /
              ("spool-" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
    // A run that broke off may have left a journal behind, and its items would be loaded as held.
    std::filesystem::remove_all(folder_);
  }
  void TearDown() override { std::filesystem::remove_all(folder_); }
  std::unique_ptr<Spool> open(std::size_t limit = Spool::kDefaultLimit) {
    auto spool = Spool::open(folder_.string(), limit);
    EXPECT_TRUE(spool) << spool.error();
    return spool ? std::move(*spool) : nullptr;
  }
  static std::vector<int> values(const Spool& s) {
    std::vector<int> out;
    for (const auto& e : s.held()) out.push_back(e.item.get<int>());
    return out;
  }
  std::filesystem::path folder_;
};

TEST_F(SpoolTest, HeldItemsSurviveARestartAndSettledOnesDoNot) {
  {
    auto s = open();
    // Item i carries the value i, so a list of values shows which items are left and in what
    // order.
    for (int i = 1; i <= 5; ++i) ASSERT_TRUE(s->add(1000.0 + i, i));
    const auto held = s->held();
    // Settles the first and third, values 1 and 3, so the gaps must be kept on reload and not just
    // a shorter tail.
    ASSERT_TRUE(s->settle({held[0].id, held[2].id}));
  }
  {
    auto s = open();
    EXPECT_EQ(values(*s), (std::vector<int>{2, 4, 5}));
    ASSERT_TRUE(s->add(2000.0, 6));
    // Items are settled by id, so an id used again could settle the wrong one.
    EXPECT_GT(s->held().back().id, s->held().front().id) << "ids keep growing after a restart";
  }
  // A line cut short by a crash is skipped, not fatal.
  { std::ofstream(folder_ / "journal.jsonl", std::ios::app) << "{\"add\":99,\"t\":1,\"it"; }
  auto s = open();
  EXPECT_EQ(values(*s), (std::vector<int>{2, 4, 5, 6}));
  EXPECT_EQ(s->counts().held, 4u);
}

TEST_F(SpoolTest, ItemsOlderThanADayExpireAndTheOldestMakeRoomBothCounted) {
  auto s = open(3);
  ASSERT_TRUE(s->add(0.0, 1));
  ASSERT_TRUE(s->add(10.0, 2));
  ASSERT_TRUE(s->add(20.0, 3));
  ASSERT_TRUE(s->add(30.0, 4));  // pushes 1 out
  EXPECT_EQ(values(*s), (std::vector<int>{2, 3, 4}));
  EXPECT_EQ(s->counts().dropped, 1u);
  // The limit is at 15 s on this scale: item 2, from 10 s, is 5 s too old, while item 3, from 20
  // s, has 5 s left.
  s->expire(Spool::kMaxAgeS + 15.0);  // 2 is older than a day, 3 is not
  EXPECT_EQ(values(*s), (std::vector<int>{3, 4}));
  EXPECT_EQ(s->counts().expired, 1u);
  s.reset();
  EXPECT_EQ(values(*open(3)), (std::vector<int>{3, 4})) << "dropped and expired stay gone after a restart";
}

TEST_F(SpoolTest, TheJournalIsCompactedAsItemsSettle) {
  auto s = open();
  for (int round = 0; round < 3; ++round) {
    // Each pass adds one item and settles it, so the journal grows while the spool stays empty.
    for (std::size_t i = 0; i < Spool::kCompactAfter; ++i) {
      ASSERT_TRUE(s->add(1.0, 7));
      ASSERT_TRUE(s->settle({s->held().front().id}));
    }
  }
  ASSERT_TRUE(s->add(1.0, 8));
  // Bounds the file by size, since the held items look the same with or without compaction.
  EXPECT_LT(std::filesystem::file_size(folder_ / "journal.jsonl"), 200'000u);
  s.reset();
  EXPECT_EQ(values(*open()), (std::vector<int>{8}));
}

TEST(SpoolMemory, WithoutAFolderNothingTouchesTheDisk) {
  auto s = Spool::open("", 2);
  ASSERT_TRUE(s);
  ASSERT_TRUE((*s)->add(1.0, 1));
  ASSERT_TRUE((*s)->add(1.0, 2));
  ASSERT_TRUE((*s)->add(1.0, 3));
  // The limit of 2 holds here too: the third item pushes out one, which is counted as dropped.
  EXPECT_EQ((*s)->size(), 2u);
  EXPECT_EQ((*s)->counts().dropped, 1u);
}

}  // namespace
}  // namespace corvid::station
