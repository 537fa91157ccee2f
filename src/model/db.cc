/*
 * Forwards the public DB and Txn calls to the core database, naming the operation in errors such
 * as those from Open and Compact. Open wraps the core in a DBState shared by the DB and each Txn
 * it starts, so a Txn may outlive the DB object and then finds the closed flag set. Begin hands
 * out a Txn, which ends once, by Commit, Rollback or its destructor. ListTable turns a core table
 * into a plain listing.
 */
#include <vexa/db.h>

#include <algorithm>

#include "src/catalog/index_meta_page.h"
#include "src/db/database.h"
#include "src/model/internal_access.h"
#include "src/model/model_info.h"
#include "src/model/table_state.h"
#include "src/util/bytes.h"

namespace vexa {

namespace detail {

Result<void> DBState::CheckOpen(std::string_view op) const {
  if (!closed.load()) return {};
  return Fail(Error::Wrap(std::string(op), ErrClosed));
}

}  // namespace detail

namespace {

// The name of master position `position` of `t`, or "?" for a position outside it.
std::string ColumnName(const core::Table& t, uint8_t position) {
  const std::vector<types::FieldInfo>& fields = t.Fields();
  return position < fields.size() ? fields[position].FieldName : "?";
}

}  // namespace

namespace internal {

TableListing ListTable(const core::Table& t) {
  TableListing out;
  out.Name = t.Info().NameString();
  out.Inserted = t.TotalRows();
  out.Deleted = t.DeletedRows();
  // Deleted is capped at Inserted so the difference cannot drop below zero: 5 inserted and 2
  // deleted give 3, 5 and 7 give 0.
  out.Rows = out.Inserted - std::min(out.Deleted, out.Inserted);
  for (uint8_t pos : t.ActivePositions()) {
    const types::FieldInfo& f = t.Fields()[pos];
    out.Columns.push_back({f.FieldName, std::string(fieldTypeWord(f.FieldType))});
  }
  for (const core::IndexMeta& m : t.IndexCatalog().Metas()) {
    if (m.Deleted()) continue;
    IndexListing idx{m.Name(), std::string(page::IndexTypeName(m.IndexType)), {}, m.Unique()};
    // The second bound stops a FieldCnt larger than MaxIndexFields from running on past that many
    // FieldIDs.
    for (uint8_t i = 0; i < m.FieldCnt && i < core::MaxIndexFields; i++)
      idx.Columns.push_back(ColumnName(t, m.FieldIDs[i]));
    out.Indexes.push_back(std::move(idx));
  }
  return out;
}

}  // namespace internal

DB::DB(std::shared_ptr<detail::DBState> state) : state_(std::move(state)) {}

DB::~DB() {
  // The core database stays in memory for the tables and queries still holding it,
  // closed: they get ErrClosed.
  if (!state_->closed.exchange(true)) (void)state_->core->Close();
}

Result<std::unique_ptr<DB>> DB::Open(const std::string& path) { return Open(path, Options{}); }

Result<std::unique_ptr<DB>> DB::Open(const std::string& path, const Options& options) {
  Result<std::unique_ptr<core::DB>> c = core::DB::Open(path);
  if (!c) return Fail(Error::Wrap(util::Sprintf("vexa: open %s", path.c_str()), c.error()));
  auto state = std::make_shared<detail::DBState>(std::move(*c));
  state->options = options;
  return std::unique_ptr<DB>(new DB(std::move(state)));
}

Result<void> DB::Close() {
  // The flag goes up first, so a Begin arriving while the core closes is refused.
  state_->closed = true;
  return state_->core->Close();
}

void DB::SetAutoCommitDelay(std::chrono::nanoseconds d) { state_->core->SetAutoCommitDelay(d); }

void DB::SetDirtyThreshold(int threshold) { state_->core->SetDirtyThreshold(threshold); }

void DB::SetCacheSize(std::size_t bytes) {
  // Whole pages only: two and a half pages of bytes become 2, and less than one page becomes 0.
  state_->core->SetCacheSize(static_cast<int64_t>(bytes / page::PageSize));
}

Result<void> DB::Commit() { return state_->core->Commit(); }

Result<void> DB::DropTable(std::string_view name) {
  if (auto r = state_->core->DropTable(name); !r) {
    return Fail(Error::Wrap(
        util::Sprintf("vexa: drop table %.*s", static_cast<int>(name.size()), name.data()),
        r.error()));
  }
  return {};
}

Result<void> DB::Compact() {
  if (auto r = state_->core->Compact(); !r) return Fail(Error::Wrap("vexa: compact", r.error()));
  return {};
}

Result<void> DB::Backup(const std::string& path) {
  if (auto r = state_->core->Backup(path); !r)
    return Fail(Error::Wrap("vexa: backup " + path, r.error()));
  return {};
}

Result<std::vector<TableListing>> DB::Tables() const {
  std::vector<TableListing> out;
  Result<void> r = state_->core->VisitTables(
      [&](const core::Table& t) { out.push_back(internal::ListTable(t)); });
  if (!r) return Fail(Error::Wrap("vexa: tables", r.error()));
  return out;
}

Result<Txn> DB::Begin() {
  if (auto r = state_->CheckOpen("vexa: begin"); !r) return Fail(r.error());
  if (auto r = state_->core->Begin(); !r) return Fail(Error::Wrap("vexa: begin", r.error()));
  // The Txn is made only after the core has begun, because its destructor would otherwise roll
  // back a transaction that never started.
  return Txn(state_);
}

Result<Txn> DB::TryBegin() {
  if (auto r = state_->CheckOpen("vexa: begin"); !r) return Fail(r.error());
  if (auto r = state_->core->TryBegin(); !r) return Fail(Error::Wrap("vexa: begin", r.error()));
  return Txn(state_);
}

// Runs fn inside one transaction. If fn fails, its own error is returned and a rollback error is
// dropped; if fn throws, the Txn destructor rolls back during unwinding.
Result<void> DB::Update(const std::function<Result<void>()>& fn) {
  auto txn = Begin();
  if (!txn) return Fail(txn.error());
  if (Result<void> r = fn(); !r) {
    (void)txn->Rollback();
    return r;
  }
  return txn->Commit();
}

void DB::SetTxnLimit(int64_t pages) { state_->core->SetTxnLimit(pages); }

Txn::Txn(Txn&& o) noexcept : state_(std::move(o.state_)) {}

Txn& Txn::operator=(Txn&& o) noexcept {
  if (this != &o) {
    // The transaction held here is rolled back before another is taken over; the self check keeps
    // an object assigned to itself from losing its own.
    if (state_) (void)Rollback();
    state_ = std::move(o.state_);
  }
  return *this;
}

Txn::~Txn() {
  if (state_) (void)Rollback();
}

Result<void> Txn::Commit() { return end("vexa: commit", true); }

Result<void> Txn::Rollback() { return end("vexa: rollback", false); }

Result<void> Txn::end(const char* op, bool commit) {
  if (!state_) return Fail(Error::Wrap(op, ErrTxnDone));
  // The state is moved out before anything can fail, so the Txn is finished whatever the outcome:
  // after a failed commit a second call gets ErrTxnDone and the destructor does nothing.
  std::shared_ptr<detail::DBState> s = std::move(state_);
  if (auto r = s->CheckOpen(op); !r) return r;
  Result<void> r = commit ? s->core->CommitTxn() : s->core->RollbackTxn();
  if (!r) return Fail(Error::Wrap(op, r.error()));
  return {};
}

}  // namespace vexa
