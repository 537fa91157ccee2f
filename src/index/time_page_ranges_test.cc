// TimePageRanges kept by Note: after every note each page's span holds the smallest
// and largest time noted for it and how many, and both orders stay sorted, whatever
// order the notes come in.
#include "src/index/time_page_ranges.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>

namespace vexa::index {
namespace {

void ExpectMatches(const TimePageRanges& r, const std::map<uint32_t, TimePageSpan>& want) {
  auto low = r.ByLow(), high = r.ByHigh();
  ASSERT_EQ(low.size(), want.size());
  ASSERT_EQ(high.size(), want.size());
  auto check = [&](const TimePageSpan& s) {
    const TimePageSpan& w = want.at(s.page);
    EXPECT_EQ(s.low, w.low);
    EXPECT_EQ(s.high, w.high);
    EXPECT_EQ(s.rows, w.rows);
  };
  for (size_t i = 0; i < low.size(); ++i) {
    check(low[i]);
    check(high[i]);
    if (i > 0) {
      EXPECT_LT(std::pair(low[i - 1].low, low[i - 1].page), std::pair(low[i].low, low[i].page));
      EXPECT_LT(std::pair(high[i - 1].high, high[i - 1].page),
                std::pair(high[i].high, high[i].page));
    }
  }
}

TEST(TimePageRangesTest, NotesWidenSpansAndKeepBothOrders) {
  struct Case {
    const char* name;
    int pages;
    bool ordered;  // times ascending, pages filled one after another
  };
  for (const Case c : {Case{"in time order", 40, true}, Case{"at random", 40, false},
                       Case{"one page", 1, false}}) {
    SCOPED_TRACE(c.name);
    std::mt19937_64 rng(7);
    TimePageRanges r;
    std::map<uint32_t, TimePageSpan> want;
    for (int i = 0; i < 3000; ++i) {
      const uint32_t page = c.ordered ? 10 + uint32_t(i * c.pages / 3000) : 10 + rng() % c.pages;
      const uint64_t time = c.ordered ? uint64_t(i / 3) : rng() % 500;
      r.Note(page, time);
      auto it = want.try_emplace(page, TimePageSpan{page, time, time, 0}).first;
      it->second.low = std::min(it->second.low, time);
      it->second.high = std::max(it->second.high, time);
      ++it->second.rows;
      if (i % 97 == 0 || i == 2999) ExpectMatches(r, want);
    }
  }
}

}  // namespace
}  // namespace vexa::index
