#include <gtest/gtest.h>

#include "src/index/registry.h"

namespace vexa::index {
namespace {

// After start-up every index kind has its handler, and exactly the time and composite
// kinds (and type 3, which shares the composite entry kind) have entry kinds.
TEST(RegisterAllTest, EveryIndexTypeHasItsHandler) {
  const ComposeType& c = Compose();
  for (int t = 0; t <= 255; t++) {
    bool handler = t >= 1 && t <= 5;
    bool entry = t == 1 || t == 3 || t == 4;
    EXPECT_EQ(c.GetHandler(uint8_t(t)) != nullptr, handler) << t;
    EXPECT_EQ(c.GetEntryHandler(uint8_t(t)) != nullptr, entry) << t;
  }
  EXPECT_EQ(c.GetHandler(page::IndexTypeStr), c.GetHandler(page::IndexTypeBTree));
}

}  // namespace
}  // namespace vexa::index
