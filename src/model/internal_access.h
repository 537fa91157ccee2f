// The engine behind the public handles, for the library's own tool, benchmark and
// tests: the core database of a DB, the core table, model and insert plan of a
// Table. Applications never see this header (it is not installed); the public
// classes name internal::Access as their friend for it.
//
// Thread-safety: as the core objects reached; the core database and tables must not
// be used after the DB was closed.
#ifndef VEXA_MODEL_INTERNAL_ACCESS_H_
#define VEXA_MODEL_INTERNAL_ACCESS_H_

#include <memory>
#include <string>
#include <unordered_set>

#include <vexa/db.h>
#include <vexa/table.h>
#include "src/db/database.h"
#include "src/model/model_info.h"
#include "src/model/table_state.h"

namespace vexa::internal {

struct Access {
  static const std::shared_ptr<detail::DBState>& SharedState(DB& db) { return db.state_; }
  template <class T>
  static detail::TableHandle& Handle(Table<T>& t) {
    return t.handle_;
  }
  template <class T>
  static const detail::TableHandle& Handle(const Table<T>& t) {
    return t.handle_;
  }
  static const detail::TableState& State(const detail::TableHandle& h) { return *h.state_; }
  static detail::InsertState& Insert(detail::TableHandle& h) { return *h.insert_; }
  static const detail::InsertState& Insert(const detail::TableHandle& h) { return *h.insert_; }
};

// The storage core's database handle.
inline core::DB& Core(DB& db) { return *Access::SharedState(db)->core; }

// A stored table as DB::Tables lists it (for the tool, which reads a core database).
TableListing ListTable(const core::Table& t);

// The core table, the parsed model and the insert plan behind a typed table.
template <class T>
core::Table& CoreTable(const Table<T>& t) {
  return *Access::State(Access::Handle(t)).coreTable;
}
template <class T>
const ModelInfo& Model(const Table<T>& t) {
  return *Access::State(Access::Handle(t)).model;
}
// The names of the columns active in the stored table when the handle's insert plan
// was made.
template <class T>
const std::unordered_set<std::string>& ActiveColumns(const Table<T>& t) {
  return Access::Insert(Access::Handle(t)).activeColumns;
}
// Makes the handle's insert plan again from the columns now active.
template <class T>
void RefreshActiveColumns(Table<T>& t) {
  detail::TableHandle& h = Access::Handle(t);
  detail::RefreshInsertPlan(Access::State(h), Access::Insert(h));
}

}  // namespace vexa::internal

#endif  // VEXA_MODEL_INTERNAL_ACCESS_H_
