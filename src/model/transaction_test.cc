// Transactions through the model layer: the guard, the function form, and their
// errors.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include <vexa/db.h>
#include <vexa/table.h>
#include "testutil/model_records.h"
#include "testutil/testutil.h"

namespace model_transaction_test {

using vexa::testutil::Record;

struct Line : vexa::BaseModel {
  int64_t Order = 0;
  int64_t Qty = 0;
};
VEXA_MODEL(Line, vexa::base<vexa::BaseModel>, (Order, "8byte"), (Qty, "8byte"));

class TransactionTest : public ::testing::Test {
 protected:
  void SetUp() override { Open(); }

  void Open() {
    db = std::move(vexa::DB::Open(path).value());
    db->SetAutoCommitDelay(std::chrono::nanoseconds(0));
    orders.emplace(vexa::UseTable<Record>(*db, "orders").value());
    lines.emplace(vexa::UseTable<Line>(*db, "lines").value());
  }
  void Reopen() {
    ASSERT_TRUE(db->Close());
    orders.reset();
    lines.reset();
    Open();
  }
  int64_t Count(vexa::Table<Record>& t) { return t.Query().Count().value(); }
  int64_t Count(vexa::Table<Line>& t) { return t.Query().Count().value(); }

  vexa::testutil::TempDir dir;
  std::string path = dir.File("txn.db");
  std::unique_ptr<vexa::DB> db;
  std::optional<vexa::Table<Record>> orders;
  std::optional<vexa::Table<Line>> lines;
};

TEST_F(TransactionTest, UpdateCommitsWhatItsFunctionDidOrNothing) {
  auto order = [&](int64_t qty) -> vexa::Result<void> {
    Record o;
    o.Name = "order";
    if (auto r = orders->Insert(o); !r) return vexa::Fail(r.error());
    Line l;
    l.Order = static_cast<int64_t>(o.ID);
    l.Qty = qty;
    if (auto r = lines->Insert(l); !r) return vexa::Fail(r.error());
    if (qty < 0) return vexa::Fail(vexa::ErrInvalid);
    return {};
  };
  ASSERT_TRUE(db->Update([&] { return order(3); }));
  auto failed = db->Update([&] { return order(-1); });
  ASSERT_FALSE(failed.has_value());
  EXPECT_TRUE(failed.error().Is(vexa::ErrInvalid));
  EXPECT_EQ(Count(*orders), 1);
  EXPECT_EQ(Count(*lines), 1);
  ASSERT_TRUE(db->Update([&] { return order(5); }));
  Reopen();
  EXPECT_EQ(Count(*orders), 2);
  EXPECT_EQ(Count(*lines), 2);
  EXPECT_EQ(lines->Get(2).value()->Qty, 5);
  EXPECT_EQ(lines->Get(2).value()->Order, 2);  // the rolled-back order's key was given again
}

TEST_F(TransactionTest, AGuardRollsBackUnlessCommitted) {
  {
    auto txn = db->Begin();
    ASSERT_TRUE(txn.has_value());
    Record o;
    ASSERT_TRUE(orders->Insert(o));
    EXPECT_EQ(Count(*orders), 1);  // its own work is visible to its thread
  }
  EXPECT_EQ(Count(*orders), 0);

  auto txn = db->Begin().value();
  Record o;
  ASSERT_TRUE(orders->Insert(o));
  ASSERT_TRUE(txn.Rollback());
  EXPECT_TRUE(txn.Commit().error().Is(vexa::ErrTxnDone));
  EXPECT_EQ(Count(*orders), 0);

  auto kept = db->Begin().value();
  ASSERT_TRUE(orders->Insert(o));
  ASSERT_TRUE(kept.Commit());
  EXPECT_TRUE(kept.Rollback().error().Is(vexa::ErrTxnDone));
  Reopen();
  EXPECT_EQ(Count(*orders), 1);
}

// A transfer between two records, with a record deleted on the way: rolled back,
// every record reads as before; committed, the changes survive a reopen together.
TEST_F(TransactionTest, UpdatesAndDeletesOfATransactionGoTogether) {
  Line a, b, c;
  a.Qty = 10;
  b.Qty = 20;
  c.Qty = 30;
  ASSERT_TRUE(lines->Insert(a));
  ASSERT_TRUE(lines->Insert(b));
  ASSERT_TRUE(lines->Insert(c));
  ASSERT_TRUE(db->Commit());
  auto transfer = [&](int64_t qty) -> vexa::Result<void> {
    Line from = *lines->Get(a.ID).value();
    Line to = *lines->Get(b.ID).value();
    from.Qty -= qty;
    to.Qty += qty;
    if (auto r = lines->Update(from); !r) return r;
    if (auto r = lines->Update(to); !r) return r;
    if (auto r = lines->Delete(c.ID); !r) return r;
    if (from.Qty < 0) return vexa::Fail(vexa::ErrInvalid);
    return {};
  };
  EXPECT_TRUE(db->Update([&] { return transfer(15); }).error().Is(vexa::ErrInvalid));
  EXPECT_EQ(lines->Get(a.ID).value()->Qty, 10);
  EXPECT_EQ(lines->Get(b.ID).value()->Qty, 20);
  EXPECT_EQ(lines->Get(c.ID).value()->Qty, 30);
  ASSERT_TRUE(db->Update([&] { return transfer(4); }));
  Reopen();
  EXPECT_EQ(lines->Get(a.ID).value()->Qty, 6);
  EXPECT_EQ(lines->Get(b.ID).value()->Qty, 24);
  EXPECT_FALSE(lines->Get(c.ID).value().has_value());
  EXPECT_EQ(Count(*lines), 2);
}

// A refused insert leaves the record as it was passed: retried later, it is stored.
TEST_F(TransactionTest, ARefusedInsertLeavesTheRecordsKey) {
  ASSERT_TRUE(orders->CreateIndex("Name", /*unique=*/true));
  Record first, second;
  first.Name = second.Name = "same";
  ASSERT_TRUE(orders->Insert(first));
  auto refused = orders->Insert(second);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().Is(vexa::ErrDuplicateKey));
  EXPECT_EQ(second.ID, 0u);
  Record other;
  other.Name = "other";
  ASSERT_TRUE(orders->Insert(other));
  second.Name = "second";
  ASSERT_TRUE(orders->Insert(second)) << "retried after another insert";
  EXPECT_EQ(second.ID, 3u);
  EXPECT_EQ(orders->Get(3).value()->Name, "second");
}

// Records of a rolled-back transaction keep the keys they were given; inserted again,
// in any order, each gets the next key, until another record took its key.
TEST_F(TransactionTest, RecordsOfARolledBackTransactionInsertAgain) {
  Record a, b, c;
  a.Name = "a";
  b.Name = "b";
  c.Name = "c";
  auto batch = [&]() -> vexa::Result<void> {
    for (Record* r : {&a, &b, &c}) {
      if (auto ok = orders->Insert(*r); !ok) return ok;
    }
    return vexa::Fail(vexa::ErrInvalid);
  };
  EXPECT_TRUE(db->Update(batch).error().Is(vexa::ErrInvalid));
  EXPECT_EQ(std::vector<uint64_t>({a.ID, b.ID, c.ID}), std::vector<uint64_t>({1, 2, 3}));
  EXPECT_EQ(Count(*orders), 0);

  ASSERT_TRUE(orders->Insert(c));
  ASSERT_TRUE(orders->Insert(b));
  EXPECT_EQ(c.ID, 1u);
  EXPECT_EQ(b.ID, 2u);
  EXPECT_EQ(orders->Get(1).value()->Name, "c");
  EXPECT_EQ(orders->Get(2).value()->Name, "b");
  // a's key 1 went to c: a would stand for c's row.
  auto taken = orders->Insert(a);
  ASSERT_FALSE(taken);
  EXPECT_TRUE(taken.error().Is(vexa::ErrKeyExists));
  EXPECT_EQ(a.ID, 1u);
  a.ID = 0;
  ASSERT_TRUE(orders->Insert(a));
  EXPECT_EQ(a.ID, 3u);
  Record beyond;
  beyond.ID = 9;
  EXPECT_TRUE(orders->Insert(beyond).error().Is(vexa::ErrKeyNotNext));
  EXPECT_EQ(beyond.ID, 9u);
  Reopen();
  EXPECT_EQ(Count(*orders), 3);
}

TEST_F(TransactionTest, OneTransactionAtATimeAndNoneAfterClose) {
  auto txn = db->Begin().value();
  EXPECT_TRUE(db->Begin().error().Is(vexa::ErrTxnOpen));
  EXPECT_TRUE(db->Commit().error().Is(vexa::ErrTxnOpen));
  std::thread([&] { EXPECT_TRUE(db->TryBegin().error().Is(vexa::ErrTxnBusy)); }).join();
  Record o;
  ASSERT_TRUE(orders->Insert(o));
  // Close rolls back the transaction of its thread; the guard then has nothing to do.
  ASSERT_TRUE(db->Close());
  EXPECT_TRUE(txn.Commit().error().Is(vexa::ErrClosed));
  EXPECT_TRUE(db->Begin().error().Is(vexa::ErrClosed));
  orders.reset();
  lines.reset();
  Open();
  EXPECT_EQ(Count(*orders), 0);
}

}  // namespace model_transaction_test
