#include <vexa/table.h>

#include <algorithm>
#include <cstdint>
#include <mutex>
#include <unordered_map>

#include "src/catalog/errors.h"
#include "src/catalog/index_meta_page.h"
#include "src/catalog/stored_table.h"
#include "src/db/database.h"
#include "src/index/timedatapage/time_data_page.h"
#include "src/model/convert.h"
#include "src/model/internal_access.h"
#include "src/model/model_info.h"
#include "src/model/schema_sync.h"
#include "src/model/strict.h"
#include "src/model/table_state.h"
#include "src/query/access_paths.h"
#include "src/query/query_engine.h"
#include "src/query/stored_record.h"
#include "src/util/bytes.h"
#include "src/util/endian.h"

namespace vexa {

namespace detail {

namespace {

// A time as the core takes it: stored times lie below 2^63, so a later one names no
// reading, as -1 does not.
int64_t readingTime(uint64_t time) { return time > INT64_MAX ? -1 : static_cast<int64_t>(time); }

}  // namespace

// A query read in batches: its records built straight from the stored rows (the
// rows of a sorted query, which it holds decoded, in `rows`).
struct CursorState {
  CursorState(const TableState& s, QuerySpec q)
      : stream(*s.coreTable, *s.model, std::move(q)),
        reader(*s.coreTable, *s.model, s.fields),
        decoder(*s.coreTable) {}
  QueryStream stream;
  StoredRecordReader reader;
  StoredRowDecoder decoder;  // the rows the reader leaves to the decoded path
  std::vector<core::Row> rows;

  // Reads stored row `stored` into `record`.
  Result<void> Read(const TableState& s, std::span<const uint8_t> stored, void* record) {
    if (!reader.Read(stored, record)) {
      auto row = decoder.Decode(stored);
      if (!row) return Fail(row.error());
      return s.ReadRow(**row, record);
    }
    if (s.seriesBase)
      s.Series(record).RecordID = timedatapage::RecordIDOfPrefix(util::LoadBE64(stored.data()));
    return {};
  }
};

TableHandle::TableHandle(std::shared_ptr<const TableState> state,
                         std::unique_ptr<InsertState> insert)
    : state_(std::move(state)), insert_(std::move(insert)) {}
TableHandle::TableHandle(const TableHandle& other)
    : state_(other.state_), insert_(std::make_unique<InsertState>(*other.insert_)) {}
TableHandle& TableHandle::operator=(const TableHandle& other) {
  if (this != &other) {
    state_ = other.state_;
    insert_ = std::make_unique<InsertState>(*other.insert_);
  }
  return *this;
}
TableHandle::TableHandle(TableHandle&&) noexcept = default;
TableHandle& TableHandle::operator=(TableHandle&&) noexcept = default;
TableHandle::~TableHandle() = default;

const std::string& TableHandle::Name() const { return state_->name; }

}  // namespace detail

namespace {

Result<std::shared_ptr<const ModelInfo>> parseSharedModel(const TypeDesc& t) {
  Result<ModelInfo> m = ParseModel(t);
  if (!m) return Fail(m.error());
  return std::make_shared<const ModelInfo>(std::move(*m));
}

// The parsed model of the record type that `recordRef` refers to, parsed once per
// type for the life of the process.
const Result<std::shared_ptr<const ModelInfo>>& cachedModel(const TypeDesc& recordRef) {
  static std::mutex mu;
  static std::unordered_map<const TypeDesc*, Result<std::shared_ptr<const ModelInfo>>> models;
  std::lock_guard<std::mutex> lk(mu);
  auto it = models.find(&recordRef);
  if (it == models.end()) it = models.emplace(&recordRef, parseSharedModel(recordRef)).first;
  return it->second;  // map nodes stay where they are
}

}  // namespace

void syncSchema(core::Table& coreTbl, const ModelInfo& model) {
  std::unordered_map<std::string_view, const FieldDef*> structCols;
  for (const FieldDef& d : model.Fields) structCols[d.ColName] = &d;
  const std::vector<std::string> dbCols = coreTbl.GetActiveFieldNames();
  std::unordered_set<std::string_view> dbColSet;
  for (const std::string& c : dbCols) {
    if (c != "_id" && c != "_ts") dbColSet.insert(c);
  }
  for (const FieldDef& d : model.Fields) {
    if (!dbColSet.contains(d.ColName)) {
      (void)coreTbl.AddField(types::FieldInfo{d.FieldType, d.ColName, d.Nullable});
    }
  }
  for (const std::string& c : dbCols) {
    if (c == "_id" || c == "_ts") continue;
    if (!structCols.contains(c)) (void)coreTbl.DropField(c);
  }
}

namespace {

Result<void> createKeyIndex(core::Table& t, const ModelInfo& model, const std::string& name) {
  const uint8_t columns[] = {model.CorePKField};
  Result<core::IndexMeta> idx = t.CreateIndex("pk_" + name, model.GetIndexType(), columns);
  if (!idx)
    return Fail(Error::Wrap(util::Sprintf("vexa: create index for %s", name.c_str()), idx.error()));
  return {};
}

// A table whose key index is declared under another name than "pk_<name>" (by
// another program or the tool) is not one the model layer declared: it names the
// index rather than declaring a second one, which the rows would refuse.
Result<void> otherKeyIndex(const core::Table& t, const ModelInfo& model, const std::string& name) {
  for (const core::IndexMeta& m : t.IndexCatalog().Metas()) {
    if (m.Deleted() || m.IndexType != model.GetIndexType()) continue;
    return Fail(Error::Msg(util::Sprintf(
        "vexa: table %s: its key index is named \"%s\", not \"pk_%s\" as the model layer names it",
        name.c_str(), m.Name().c_str(), name.c_str())));
  }
  return {};
}

}  // namespace

namespace detail {

Result<TableHandle> OpenTable(DB& db, const TypeDesc& recordRef, std::string_view name) {
  const Result<std::shared_ptr<const ModelInfo>>& model = cachedModel(recordRef);
  if (!model) return Fail(Error::Wrap("vexa: parse model", model.error()));
  const ModelInfo& m = **model;
  std::string tableName = name.empty() ? typeNameToTableName(*recordRef.Elem()) : std::string(name);

  const std::shared_ptr<DBState>& dbState = internal::Access::SharedState(db);
  core::DB& coreDB = *dbState->core;
  core::Table* t = coreDB.FindTable(tableName);
  if (dbState->options.Strict) {
    if (auto r = checkStrictModel(m, t); !r) {
      return Fail(Error::Wrap(util::Sprintf("vexa: use table %s", tableName.c_str()), r.error()));
    }
  }
  if (t != nullptr) {
    syncSchema(*t, m);
    // A crash between creating the table and declaring its index leaves a table
    // without its key index, in which every insert would be counted and stored
    // nowhere: declare the index as for a new table.
    if (t->FindIndex("pk_" + tableName) == nullptr) {
      if (auto r = otherKeyIndex(*t, m, tableName); !r) return Fail(r.error());
      if (auto r = createKeyIndex(*t, m, tableName); !r) return Fail(r.error());
    }
  } else {
    Result<core::Table*> created = coreDB.CreateTable(tableName, m.CoreFields);
    if (!created) {
      return Fail(
          Error::Wrap(util::Sprintf("vexa: create table %s", tableName.c_str()), created.error()));
    }
    t = *created;
    if (auto r = createKeyIndex(*t, m, tableName); !r) return Fail(r.error());
  }

  auto state = std::make_shared<TableState>();
  state->db = dbState;
  state->coreTable = t;
  state->model = *model;
  state->name = std::move(tableName);
  for (const FieldDef& d : m.AllFields) state->fields.push_back(findField(*m.StructType, d.Name));
  if (m.PKInStruct) state->pkField = state->fields[m.PKIndex];
  if (state->pkField) state->readKey = numberReader(*state->pkField->field().type);
  if (m.IsTimeSeries && state->pkField) {
    state->seriesBase = *state->pkField;
    state->seriesBase->steps.pop_back();  // TS is a field of the embedded TimeSeriesModel
    state->timePosition = t->findFieldIndex(m.PKField);
  }
  auto insert = std::make_unique<InsertState>();
  RefreshInsertPlan(*state, *insert);
  return TableHandle(std::move(state), std::move(insert));
}

void RefreshInsertPlan(const TableState& table, InsertState& s) {
  const core::Table& t = *table.coreTable;
  const ModelInfo& m = *table.model;
  std::vector<std::string> names = t.GetActiveFieldNames();
  s.activeColumns = std::unordered_set<std::string>(names.begin(), names.end());
  // Values are converted by the type the stored column has, which can differ from
  // the model's when the column was created by an earlier version of the record.
  std::unordered_map<std::string, types::FieldType> stored;
  for (const types::FieldInfo& f : t.Fields()) {
    if (util::IsHighBitSet(f.FieldType)) continue;  // dropped
    stored.try_emplace(
        util::BytesToString(std::span<const uint8_t>(
            reinterpret_cast<const uint8_t*>(f.FieldName.data()), f.FieldName.size())),
        f.FieldType);
  }
  s.plan = planColumns(m, *m.StructType, &s.activeColumns, &stored);
  s.keyColumn = -1;
  for (size_t i = 0; i < s.plan.size(); ++i) {
    if (s.plan[i].ColName == m.PKField) s.keyColumn = static_cast<int>(i);
  }
  s.values.clear();
}

Result<void> TableState::ReadRow(const core::Row& row, void* record) const {
  // Column changes never run beside reads of the table, so the positions change only
  // between reads.
  const size_t entries = coreTable->Fields().size();
  if (readFor_.load(std::memory_order_acquire) != entries) {
    std::lock_guard<std::mutex> lk(readMu_);
    if (readFor_.load(std::memory_order_relaxed) != entries) {
      if (!model->AllFields.empty()) readPositions_ = columnPositions(*coreTable, *model);
      readFor_.store(entries, std::memory_order_release);
    }
  }
  // A value the row holds undecodable is never read as a zero.
  for (const core::ColumnValue& c : row.Columns) {
    if (c.Value) continue;
    for (size_t i = 0; i < readPositions_.size() && i < fields.size(); ++i) {
      if (fields[i] && readPositions_[i] == c.Position) {
        return Fail(
            Error::Wrap(util::Sprintf("row %llu, field %s", static_cast<unsigned long long>(row.PK),
                                      model->AllFields[i].Name.c_str()),
                        core::ErrValueUndecodable));
      }
    }
  }
  rowToRecord(*coreTable, *model, readPositions_, fields, row, record);
  if (seriesBase) Series(record).RecordID = timedatapage::RecordIDOfPrefix(row.PK);
  return {};
}

std::optional<TableState::ReadingName> TableState::NameOf(const core::Row& row) const {
  const core::ColumnValue* c = timePosition >= 0 ? row.Column(uint8_t(timePosition)) : nullptr;
  const uint64_t* time = c != nullptr && c->Value ? std::get_if<uint64_t>(&*c->Value) : nullptr;
  if (time == nullptr) return std::nullopt;
  return ReadingName{static_cast<int64_t>(*time), timedatapage::RecordIDOfPrefix(row.PK)};
}

Result<void> TableState::CheckStrict(std::span<const ColumnSource> plan, void* record) const {
  if (!db->options.Strict) return {};
  for (const ColumnSource& c : plan) {
    if (!c.Field) continue;
    const FieldDesc& f = c.Field->field();
    if (auto r = checkExact(f.name, *f.type, c.Field->Resolve(record), c.FieldType); !r) return r;
  }
  return {};
}

Result<void> TableHandle::Insert(void* record) {
  const TableState& t = *state_;
  if (auto open = t.db->CheckOpen("vexa: insert"); !open) return open;
  InsertState& s = *insert_;
  if (auto r = t.CheckStrict(s.plan, record); !r)
    return Fail(Error::Wrap("vexa: insert", r.error()));
  fillFieldValues(s.plan, record, s.values);
  Result<uint64_t> r;
  void* key = t.pkField ? t.pkField->Resolve(record) : nullptr;
  const uint64_t passed = key != nullptr ? t.readKey(key) : 0;
  auto setKey = [&](uint64_t pk) {
    Value(*t.pkField->field().type, key, true).SetUint(pk);
    // Convert the key column again, as fillFieldValues did with the key passed.
    if (s.keyColumn >= 0) s.plan[s.keyColumn].Fill(record, s.values[s.keyColumn].Value);
  };
  if (key != nullptr && passed == 0) {
    // The key is the row's primary key, which the core table hands over under its
    // lock: inserts through other handles cannot take the same key.
    r = t.coreTable->InsertRow(s.values, setKey);
  } else if (key != nullptr && !t.model->IsTimeSeries) {
    // A record key of its own must be the key the row gets (a row is found by it),
    // unless it is a key given to an insert that was rolled back.
    r = t.coreTable->InsertRowWithKey(s.values, passed, setKey);
  } else {
    r = t.coreTable->InsertRow(s.values);
  }
  if (!r) {
    // A refused insert leaves the record as it was passed.
    if (key != nullptr && t.readKey(key) != passed) setKey(passed);
    return Fail(Error::Wrap("vexa: insert", r.error()));
  }
  if (t.seriesBase) t.Series(record).RecordID = *r;
  return {};
}

Result<void> TableHandle::Update(void* record) {
  const TableState& t = *state_;
  if (auto open = t.db->CheckOpen("vexa: update"); !open) return open;
  auto fail = [](const Error& e) { return Fail(Error::Wrap("vexa: update", e)); };
  // Only a record that carries its own key names the row to replace: its ID, or the
  // time and record id of a reading.
  if (!t.pkField) return fail(index::ErrNotSupported);
  InsertState& s = *insert_;
  if (auto r = t.CheckStrict(s.plan, record); !r) return fail(r.error());
  fillFieldValues(s.plan, record, s.values);
  const uint64_t key = t.readKey(t.pkField->Resolve(record));
  auto r = t.seriesBase
               ? t.coreTable->UpdateReading(readingTime(key), t.Series(record).RecordID, s.values)
               : t.coreTable->UpdateRow(key, s.values);
  if (!r) return fail(r.error());
  return {};
}

Result<void> TableHandle::Delete(uint64_t key) {
  const TableState& t = *state_;
  if (auto open = t.db->CheckOpen("vexa: delete"); !open) return open;
  if (auto r = t.coreTable->DeleteRow(key); !r) return Fail(Error::Wrap("vexa: delete", r.error()));
  return {};
}

Result<void> TableHandle::DeleteReading(uint64_t time, uint64_t recordId) {
  const TableState& t = *state_;
  if (auto open = t.db->CheckOpen("vexa: delete"); !open) return open;
  if (auto r = t.coreTable->DeleteReading(readingTime(time), recordId); !r)
    return Fail(Error::Wrap("vexa: delete", r.error()));
  return {};
}

Result<int64_t> TableHandle::DeleteBefore(uint64_t time) {
  const TableState& t = *state_;
  if (auto open = t.db->CheckOpen("vexa: delete before"); !open) return Fail(open.error());
  // Stored times lie below 2^63: a later bound takes them all.
  const auto bound = static_cast<int64_t>(std::min<uint64_t>(time, INT64_MAX));
  auto n = t.coreTable->DeleteRowsBefore(bound);
  if (!n) return Fail(Error::Wrap("vexa: delete before", n.error()));
  return static_cast<int64_t>(*n);
}

Result<bool> TableHandle::Get(uint64_t key, void* record) const {
  const TableState& s = *state_;
  if (auto open = s.db->CheckOpen("vexa: get"); !open) return Fail(open.error());
  const core::Table* t = s.coreTable;
  const ModelInfo& m = *s.model;
  Result<void> r;
  bool found = false;
  if (m.IsTimeSeries) {
    Result<void> read;
    r = t->ScanRows(core::KeyRange::Equal(core::PKBytes(key)), [&](const core::Row& row) {
      read = s.ReadRow(row, record);
      found = read.has_value();
      return false;
    });
    if (r && !read) r = read;
  } else {
    auto row = t->GetRow(key);
    if (!row) {
      r = Fail(row.error());
    } else if (*row) {
      // The row's stored key must be the key asked for.
      const int keyCol = m.PKInStruct ? t->findFieldIndex(m.PKField) : -1;
      const core::ColumnValue* c = keyCol >= 0 ? (*row)->Column(uint8_t(keyCol)) : nullptr;
      if (keyCol < 0 || (c != nullptr && c->Value && *c->Value == types::Value(key))) {
        r = s.ReadRow(**row, record);
        found = r.has_value();
      }
    }
  }
  if (!r) return Fail(Error::Wrap("vexa: get", r.error()));
  return found;
}

Result<void> TableHandle::CreateIndex(std::string_view field, bool unique) {
  const std::string op = util::Sprintf("vexa: create index %.*s", int(field.size()), field.data());
  auto fail = [&](const Error& e) { return Fail(Error::Wrap(op, e)); };
  const TableState& s = *state_;
  if (auto open = s.db->CheckOpen(op); !open) return open;
  const ModelInfo& m = *s.model;
  core::Table* t = s.coreTable;
  const FieldDef* def = findModelField(m, field);
  const int pos = def != nullptr ? t->findFieldIndex(def->ColName) : -1;
  if (pos < 0 || util::IsHighBitSet(t->Fields()[pos].FieldType))
    return fail(core::ErrFieldNotFound);
  static constexpr uint8_t kBTree[] = {page::IndexTypeBTree, page::IndexTypeStr};
  if (const core::IndexMeta* held = t->IndexOn(uint8_t(pos), kBTree)) {
    if (held->Unique() == unique) return {};
    return fail(Error::Wrap(util::Sprintf("index %s is %s", held->Name().c_str(),
                                          held->Unique() ? "unique" : "not unique"),
                            core::ErrIndexExists));
  }
  const uint8_t columns[] = {uint8_t(pos)};
  auto idx = t->CreateIndexOverRows("ix_" + def->ColName, page::IndexTypeBTree, columns, unique);
  if (!idx) return fail(idx.error());
  return {};
}

QueryHandle::QueryHandle(const TableHandle& table)
    : table_(table.state_), spec_(std::make_unique<QuerySpec>()) {}
QueryHandle::QueryHandle(const QueryHandle& other)
    : table_(other.table_), spec_(std::make_unique<QuerySpec>(*other.spec_)) {}
QueryHandle& QueryHandle::operator=(const QueryHandle& other) {
  if (this != &other) {
    table_ = other.table_;
    spec_ = std::make_unique<QuerySpec>(*other.spec_);
  }
  return *this;
}
QueryHandle::QueryHandle(QueryHandle&&) noexcept = default;
QueryHandle& QueryHandle::operator=(QueryHandle&&) noexcept = default;
QueryHandle::~QueryHandle() = default;

void QueryHandle::Where(std::string field, std::string op, HeldValue value) {
  spec_->wheres.push_back(
      whereClause{std::move(field), std::move(op), value.value, std::move(value.hold)});
}
void QueryHandle::OrderBy(std::string field, bool desc) {
  spec_->orders.push_back({std::move(field), desc});
}
void QueryHandle::Limit(int64_t n) { spec_->limit = n; }
void QueryHandle::Offset(int64_t n) { spec_->offset = n; }

Result<void> QueryHandle::Read(RecordSink sink, bool firstOnly) const {
  const TableState& s = *table_;
  if (auto open = s.db->CheckOpen("vexa: query"); !open) return open;
  QuerySpec first;
  if (firstOnly) {
    first = *spec_;
    first.limit = 1;
  }
  Result<void> read;
  auto r = runQuery(*s.coreTable, *s.model, firstOnly ? first : *spec_, [&](const core::Row& row) {
    void* record = sink.next(sink.ctx);
    if (record == nullptr) return false;
    read = s.ReadRow(row, record);
    return read.has_value();
  });
  if (!r) return r;
  if (!read) return Fail(Error::Wrap("vexa: query", read.error()));
  return {};
}

Result<void> QueryHandle::ReadLast(RecordSink sink) const {
  const TableState& s = *table_;
  if (auto open = s.db->CheckOpen("vexa: query"); !open) return open;
  QuerySpec q = *spec_;
  const int64_t offset = std::max<int64_t>(q.offset, 0);
  // Without a limit the last record is the first read backwards; it is All's last
  // when more than `offset` records match.
  const bool backwards = q.limit < 0 && offset < INT64_MAX;
  if (backwards) {
    q.reverse = true;
    q.limit = offset + 1;
    q.offset = 0;
  }
  std::optional<core::Row> last;
  int64_t read = 0;
  auto r = runQuery(*s.coreTable, *s.model, q, [&](const core::Row& row) {
    if (!backwards || read == 0) last = row;
    ++read;
    return true;
  });
  if (!r) return r;
  if (!last || (backwards && read < q.limit)) return {};
  if (void* record = sink.next(sink.ctx)) {
    if (auto read = s.ReadRow(*last, record); !read)
      return Fail(Error::Wrap("vexa: query", read.error()));
  }
  return {};
}

QueryCursor::QueryCursor(std::shared_ptr<const TableState> table,
                         std::unique_ptr<CursorState> state)
    : table_(std::move(table)), state_(std::move(state)) {}
QueryCursor::QueryCursor(QueryCursor&&) noexcept = default;
QueryCursor& QueryCursor::operator=(QueryCursor&&) noexcept = default;
QueryCursor::~QueryCursor() = default;

Result<bool> QueryCursor::Next(RecordSink sink) {
  const TableState& s = *table_;
  if (auto open = s.db->CheckOpen("vexa: query"); !open) return Fail(open.error());
  CursorState& c = *state_;
  std::optional<Error> failed;
  auto put = [&](std::span<const uint8_t> stored) {
    void* record = sink.next(sink.ctx);
    if (record == nullptr) return false;
    if (auto read = c.Read(s, stored, record); !read) {
      failed = read.error();
      return false;
    }
    return true;
  };
  auto n = c.stream.NextStored(put, c.rows);
  if (!n) return Fail(n.error());
  if (failed) return Fail(Error::Wrap("vexa: query", *failed));
  for (const core::Row& row : c.rows) {
    void* record = sink.next(sink.ctx);
    if (record == nullptr) break;
    if (auto read = s.ReadRow(row, record); !read)
      return Fail(Error::Wrap("vexa: query", read.error()));
  }
  return *n > 0;
}

QueryCursor QueryHandle::Stream() const {
  return QueryCursor(table_, std::make_unique<CursorState>(*table_, *spec_));
}

Result<int64_t> QueryHandle::Count() const {
  const TableState& s = *table_;
  if (auto open = s.db->CheckOpen("vexa: query"); !open) return Fail(open.error());
  return countQuery(*s.coreTable, *s.model, *spec_);
}

Result<std::string> QueryHandle::Explain() const {
  const TableState& s = *table_;
  if (auto open = s.db->CheckOpen("vexa: query"); !open) return Fail(open.error());
  return explainQuery(*s.coreTable, *s.model, *spec_);
}

Result<int64_t> QueryHandle::Delete() const {
  const TableState& s = *table_;
  if (auto open = s.db->CheckOpen("vexa: query"); !open) return Fail(open.error());
  // The keys are gathered first: a read must not change the pages it walks. A
  // reading is named by its time and record id, a row of a keyed table by its key.
  std::vector<TableState::ReadingName> keys;
  auto r = runQuery(*s.coreTable, *s.model, *spec_, [&](const core::Row& row) {
    if (!s.model->IsTimeSeries) {
      keys.push_back({0, row.PK});
    } else if (std::optional<TableState::ReadingName> name = s.NameOf(row)) {
      keys.push_back(*name);
    }
    return true;
  });
  if (!r) return Fail(r.error());
  for (const TableState::ReadingName& key : keys) {
    auto d = s.model->IsTimeSeries ? s.coreTable->DeleteReading(key.time, key.recordId)
                                   : s.coreTable->DeleteRow(key.recordId);
    if (!d) return Fail(Error::Wrap("vexa: delete", d.error()));
  }
  return static_cast<int64_t>(keys.size());
}

}  // namespace detail

}  // namespace vexa
