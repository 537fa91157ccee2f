/*
 * Checks the registry at two levels: a local table filled by hand, where replacement and the
 * lookup of absent types can be observed, and the process-wide one, checked for its identity and
 * the range of its types. Handlers are compared by address and never run.
 */
#include "src/index/registry.h"

#include <gtest/gtest.h>

#include "testutil/recording_handler.h"

namespace vexa::index {
namespace {

class TestEntry : public IEntry {
 public:
  // A null worker is enough, since the tests never ask an entry for one.
  std::unique_ptr<IDateEntry> DataEntry() override { return nullptr; }
};

TEST(RegistryTest, HandlersAndEntryKindsByIndexType) {
  ComposeType c;
  auto a = std::make_shared<testutil::RecordingHandler>();
  auto b = std::make_shared<testutil::RecordingHandler>();
  EXPECT_EQ(c.GetHandler(page::IndexTypePrimary), nullptr);

  c.RegisterHandler(page::IndexTypePrimary, a);
  // One handler may serve several types.
  c.RegisterHandler(page::IndexTypeStr, b);
  c.RegisterHandler(page::IndexTypeBTree, b);
  EXPECT_EQ(c.GetHandler(page::IndexTypePrimary), a.get());
  EXPECT_EQ(c.GetHandler(page::IndexTypeStr), c.GetHandler(page::IndexTypeBTree));
  // Unregistered types, up to 255, the last slot of the array behind GetHandler.
  for (uint8_t t : {0, 1, 4, 6, 255}) EXPECT_EQ(c.GetHandler(t), nullptr) << int(t);

  // A later registration replaces the earlier one.
  c.RegisterHandler(page::IndexTypePrimary, b);
  EXPECT_EQ(c.GetHandler(page::IndexTypePrimary), b.get());

  auto e1 = std::make_shared<TestEntry>();
  auto e2 = std::make_shared<TestEntry>();
  c.Register(page::IndexTypeStr, e1);
  c.Register(page::IndexTypeCompose, e2);
  EXPECT_EQ(c.GetEntryHandler(page::IndexTypeStr), e1.get());
  EXPECT_EQ(c.GetEntryHandler(page::IndexTypeCompose), e2.get());
  EXPECT_EQ(c.GetEntryHandler(page::IndexTypePrimary), nullptr);
  // The unsuccessful lookup above added no element, because GetEntryHandler searches with find.
  EXPECT_EQ(c.IndexEntry.size(), 2u);
  // Four registrations leave three keys, as the second one for IndexTypePrimary replaced the
  // first.
  EXPECT_EQ(c.IndexHandlers.size(), 3u);
}

TEST(RegistryTest, ProcessRegistryIsBuiltOnceAndOnlyKnowsIndexTypes) {
  const ComposeType& c = Compose();
  EXPECT_EQ(&c, &Compose());
  // Whatever handlers are registered, they are registered under known index types.
  for (const auto& [t, h] : c.IndexHandlers) {
    EXPECT_GE(t, page::IndexTypeTime);
    EXPECT_LE(t, page::IndexTypeBTree);
    EXPECT_NE(h, nullptr);
  }
  EXPECT_EQ(c.GetHandler(0), nullptr);
  EXPECT_EQ(c.GetHandler(6), nullptr);
}

}  // namespace
}  // namespace vexa::index
