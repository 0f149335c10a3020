// use_workers grammar: counts and inclusive worker ranges.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <unordered_set>

#include "graph/worker_range.hpp"

namespace varek_core {
namespace {

// An empty error marks a case that must parse; otherwise display is ignored and the message must
// match exactly.
struct SpecCase {
  const char* text;
  std::string display;  // display form on success
  std::string error;    // message on failure
};

class WorkerRangeSpecParse : public ::testing::TestWithParam<SpecCase> {};

TEST_P(WorkerRangeSpecParse, DisplayOrError) {
  const SpecCase& c = GetParam();
  auto r = WorkerRangeSpec::parse(c.text);
  if (c.error.empty()) {
    // The ASSERT stops the case before r is read as a value it does not hold, and prints the
    // unexpected outcome.
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r->display(), c.display);
  } else {
    ASSERT_FALSE(r.ok()) << r->display();
    EXPECT_EQ(r.error(), c.error);
  }
}

// Blanks around the text and around both ends are dropped, and a leading plus is accepted.
// 18446744073709551616 is 2^64, one more than 64 bits hold, so it fails as a format error. A dash
// selects the range form, which makes "-5" a range with an empty start, not a negative count.
INSTANTIATE_TEST_SUITE_P(
    Cases, WorkerRangeSpecParse,
    ::testing::Values(
        SpecCase{"4", "4 workers", ""}, SpecCase{" 4 ", "4 workers", ""}, SpecCase{"+4", "4 workers", ""},
        SpecCase{"0", "", "Worker count must be > 0"},
        SpecCase{"18446744073709551616", "",
                 "Invalid use_workers format '18446744073709551616'. Expected count (e.g., '4') or range (e.g., '0-7')"},
        SpecCase{"0-7", "workers 0-7", ""}, SpecCase{"3-3", "workers 3-3", ""}, SpecCase{"0 - 7", "workers 0-7", ""},
        SpecCase{"\t2-+5 ", "workers 2-5", ""},
        SpecCase{"5-2", "", "Invalid range '5-2': start 5 > end 2"},
        SpecCase{"1-2-3", "", "Invalid range format: '1-2-3'. Expected 'start-end'"},
        SpecCase{"-5", "", "Invalid start value '' in range '-5'"},
        SpecCase{"a-3", "", "Invalid start value 'a' in range 'a-3'"},
        SpecCase{"1 -x", "", "Invalid end value 'x' in range '1 -x'"},
        SpecCase{"1-", "", "Invalid end value '' in range '1-'"},
        SpecCase{"abc", "", "Invalid use_workers format 'abc'. Expected count (e.g., '4') or range (e.g., '0-7')"},
        SpecCase{"  ", "", "Invalid use_workers format ''. Expected count (e.g., '4') or range (e.g., '0-7')"}));

// The text names the last worker, the struct the one after it: "0-7" is stored as 0 and 8, and
// display subtracts one again. Without the check for end <= start, {5, 5} would print as 5-4.
TEST(WorkerRange, StoresExclusiveEndAndFormats) {
  auto r = WorkerRange::parse("0-7");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->start, 0u);
  EXPECT_EQ(r->end, 8u);
  EXPECT_EQ(r->display(), "0-7");
  EXPECT_EQ(r->debug_text(), "WorkerRange { start: 0, end: 8 }");
  EXPECT_EQ((WorkerRange{5, 5}).display(), "[empty]");
  EXPECT_EQ((WorkerRange{6, 5}).display(), "[empty]");
  // The range parser itself keeps the untrimmed piece in its messages.
  EXPECT_EQ(WorkerRange::parse(" x-1").error(), "Invalid start value ' x' in range ' x-1'");
}

TEST(WorkerRange, OrderingEqualityAndHashing) {
  // Sorts by start first and then by end, so {0, 2} comes before {0, 4}.
  std::set<WorkerRange> ordered{{4, 8}, {0, 4}, {0, 2}};
  EXPECT_EQ(std::vector<WorkerRange>(ordered.begin(), ordered.end()),
            (std::vector<WorkerRange>{{0, 2}, {0, 4}, {4, 8}}));

  std::unordered_set<WorkerRangeSpec> specs;
  // The parse results are dereferenced unchecked, so all texts here must be valid. Spelling must
  // not affect equality or hash: " 0-3" equals "0-3", and "+4" equals "4".
  for (const char* t : {"0-3", " 0-3", "4", "+4", "4-4", "0-3"}) specs.insert(*WorkerRangeSpec::parse(t));
  EXPECT_EQ(specs.size(), 3u);  // 0-3, count 4, range 4-4
  // Both describe one worker, but a count and a range must stay unequal.
  EXPECT_NE(*WorkerRangeSpec::parse("1"), *WorkerRangeSpec::parse("1-1"));
}

}  // namespace
}  // namespace varek_core
