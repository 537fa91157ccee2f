#include <vexa/table.h>

#include <unordered_map>

#include "src/catalog/errors.h"
#include "src/catalog/index_meta_page.h"
#include "src/catalog/stored_table.h"
#include "src/db/database.h"
#include "src/model/convert.h"
#include "src/model/model_info.h"
#include "src/model/schema_sync.h"
#include "src/query/query_engine.h"
#include "src/util/bytes.h"

namespace vexa {

// The state of a table handle.
struct TableBase::Impl {
  core::Table* coreTable = nullptr;
  std::shared_ptr<const ModelInfo> model;
  std::string name;
  std::unordered_set<std::string> activeColumns;
  std::vector<ColumnSource> plan;
  // The record field of each model column (AllFields order), none where the record
  // has no such field.
  std::vector<std::optional<FieldPath>> fields;
  std::optional<FieldPath> pkField;       // the record's key field, when it has one
  int keyColumn = -1;                     // the key column's place in `plan`, or -1
  std::vector<types::FieldValue> values;  // reused by every insert
  // Where each model column is read from in a row; worked out by the first read.
  std::vector<int> readPositions;

  // Writes the columns of `row` into the record.
  void readRow(const core::Row& row, void* record);
};

TableBase::TableBase(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
TableBase::TableBase(const TableBase& other) : impl_(std::make_unique<Impl>(*other.impl_)) {}
TableBase& TableBase::operator=(const TableBase& other) {
  if (this != &other) impl_ = std::make_unique<Impl>(*other.impl_);
  return *this;
}
TableBase::TableBase(TableBase&&) noexcept = default;
TableBase& TableBase::operator=(TableBase&&) noexcept = default;
TableBase::~TableBase() = default;

const std::string& TableBase::Name() const { return impl_->name; }
const ModelInfo& TableBase::Model() const { return *impl_->model; }
core::Table& TableBase::CoreTable() const { return *impl_->coreTable; }
const std::unordered_set<std::string>& TableBase::ActiveColumns() const {
  return impl_->activeColumns;
}
const std::vector<ColumnSource>& TableBase::Columns() const { return impl_->plan; }

Result<std::shared_ptr<const ModelInfo>> parseSharedModel(const TypeDesc& t) {
  Result<ModelInfo> m = ParseModel(t);
  if (!m) return Fail(m.error());
  return std::make_shared<const ModelInfo>(std::move(*m));
}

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
      (void)coreTbl.AddField(types::FieldInfo{d.FieldType, d.ColName});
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

}  // namespace

Result<TableBase> useTable(DB& db, const Result<std::shared_ptr<const ModelInfo>>& model,
                           const TypeDesc& type, std::string_view name) {
  if (!model) return Fail(Error::Wrap("vexa: parse model", model.error()));
  const ModelInfo& m = **model;
  std::string tableName = name.empty() ? typeNameToTableName(type) : std::string(name);

  core::Table* t = db.Core().FindTable(tableName);
  if (t != nullptr) {
    syncSchema(*t, m);
    // A crash between creating the table and declaring its index leaves a table
    // without its key index, in which every insert would be counted and stored
    // nowhere: declare the index as for a new table.
    if (t->FindIndex("pk_" + tableName) == nullptr) {
      if (auto r = createKeyIndex(*t, m, tableName); !r) return Fail(r.error());
    }
  } else {
    Result<core::Table*> created = db.Core().CreateTable(tableName, m.CoreFields);
    if (!created) {
      return Fail(
          Error::Wrap(util::Sprintf("vexa: create table %s", tableName.c_str()), created.error()));
    }
    t = *created;
    if (auto r = createKeyIndex(*t, m, tableName); !r) return Fail(r.error());
  }

  auto impl = std::make_unique<TableBase::Impl>();
  impl->coreTable = t;
  impl->model = *model;
  impl->name = std::move(tableName);
  for (const FieldDef& d : m.AllFields) impl->fields.push_back(findField(*m.StructType, d.Name));
  if (m.PKInStruct) impl->pkField = impl->fields[m.PKIndex];
  TableBase tb(std::move(impl));
  tb.refreshActiveColumns();
  return tb;
}

void TableBase::refreshActiveColumns() {
  Impl& s = *impl_;
  std::vector<std::string> names = s.coreTable->GetActiveFieldNames();
  s.activeColumns = std::unordered_set<std::string>(names.begin(), names.end());
  // Values are converted by the type the stored column has, which can differ from
  // the model's when the column was created by an earlier version of the record.
  std::unordered_map<std::string, types::FieldType> stored;
  for (const types::FieldInfo& f : s.coreTable->Fields()) {
    if (util::IsHighBitSet(f.FieldType)) continue;  // dropped
    stored.try_emplace(
        util::BytesToString(std::span<const uint8_t>(
            reinterpret_cast<const uint8_t*>(f.FieldName.data()), f.FieldName.size())),
        f.FieldType);
  }
  s.plan = planColumns(*s.model, *s.model->StructType, &s.activeColumns, &stored);
  s.keyColumn = -1;
  for (size_t i = 0; i < s.plan.size(); ++i) {
    if (s.plan[i].ColName == s.model->PKField) s.keyColumn = static_cast<int>(i);
  }
  s.values.clear();
}

Result<void> TableBase::insert(void* record) {
  Impl& s = *impl_;
  fillFieldValues(s.plan, record, s.values);
  Result<uint64_t> r;
  const Value key =
      s.pkField ? Value(*s.pkField->field().type, s.pkField->Resolve(record), true) : Value();
  if (key.Valid() && toUint64(key) == 0) {
    // The key is the row's primary key, which the core table hands over under its
    // lock: inserts through other handles cannot take the same key.
    r = s.coreTable->InsertRow(s.values, [&](uint64_t pk) {
      key.SetUint(pk);
      // Convert the key column again, as fillFieldValues did with the key 0.
      if (s.keyColumn >= 0 && s.plan[s.keyColumn].Field) {
        const ColumnSource& c = s.plan[s.keyColumn];
        normalizeInto(Value(*c.Field->field().type, c.Field->Resolve(record), false), c.FieldType,
                      s.values[s.keyColumn].Value);
      }
    });
  } else {
    r = s.coreTable->InsertRow(s.values);
  }
  if (!r) return Fail(Error::Wrap("vexa: insert", r.error()));
  return {};
}

void TableBase::Impl::readRow(const core::Row& row, void* record) {
  if (readPositions.empty() && !model->AllFields.empty()) {
    // Worked out on the first read: master positions never change, and a column
    // added later by another handle is not in this handle's model anyway.
    readPositions = columnPositions(*coreTable, *model);
  }
  rowToRecord(*coreTable, *model, readPositions, fields, row, record);
}

Result<void> TableBase::query(const QuerySpec& q, RecordSink sink) const {
  Impl& s = *impl_;
  return runQuery(*s.coreTable, *s.model, q, [&](const core::Row& row) {
    void* record = sink.next(sink.ctx);
    if (record == nullptr) return false;
    s.readRow(row, record);
    return true;
  });
}

Result<int64_t> TableBase::count(const QuerySpec& q) const {
  return countQuery(*impl_->coreTable, *impl_->model, q);
}

Result<bool> TableBase::get(uint64_t key, void* record) const {
  Impl& s = *impl_;
  core::Table* t = s.coreTable;
  const ModelInfo& m = *s.model;
  Result<void> r;
  bool found = false;
  if (m.IsTimeSeries) {
    r = t->ScanRows(core::KeyRange::Equal(core::PKBytes(key)), [&](const core::Row& row) {
      s.readRow(row, record);
      found = true;
      return false;
    });
  } else {
    auto row = t->GetRow(key);
    if (!row) {
      r = Fail(row.error());
    } else if (*row) {
      // The row's stored key must be the key asked for.
      const int keyCol = m.PKInStruct ? t->findFieldIndex(m.PKField) : -1;
      const core::ColumnValue* c = keyCol >= 0 ? (*row)->Column(uint8_t(keyCol)) : nullptr;
      if (keyCol < 0 || (c != nullptr && c->Value && *c->Value == types::Value(key))) {
        s.readRow(**row, record);
        found = true;
      }
    }
  }
  if (!r) return Fail(Error::Wrap("vexa: get", r.error()));
  return found;
}

Result<void> TableBase::createIndex(std::string_view field) {
  auto fail = [&](const Error& e) {
    return Fail(
        Error::Wrap(util::Sprintf("vexa: create index %.*s", int(field.size()), field.data()), e));
  };
  const ModelInfo& m = *impl_->model;
  core::Table* t = impl_->coreTable;
  if (m.IsTimeSeries) return fail(index::ErrNotSupported);
  const FieldDef* def = findModelField(m, field);
  const int pos = def != nullptr ? t->findFieldIndex(def->ColName) : -1;
  if (pos < 0 || util::IsHighBitSet(t->Fields()[pos].FieldType))
    return fail(core::ErrFieldNotFound);
  static constexpr uint8_t kBTree[] = {page::IndexTypeBTree, page::IndexTypeStr};
  if (t->IndexOn(uint8_t(pos), kBTree) != nullptr) return {};
  const uint8_t columns[] = {uint8_t(pos)};
  auto idx = t->CreateIndexOverRows("ix_" + def->ColName, page::IndexTypeBTree, columns);
  if (!idx) return fail(idx.error());
  return {};
}

}  // namespace vexa
