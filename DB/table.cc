#include "DB/table.h"

#include <unordered_map>

#include "DB/core/errors.h"
#include "DB/core/index_meta_page.h"
#include "DB/core/util/utils.h"

namespace vexa {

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

  TableBase tb;
  tb.coreTable_ = t;
  tb.model_ = *model;
  tb.name_ = std::move(tableName);
  if (m.PKInStruct) tb.pkField_ = findField(*m.StructType, m.AllFields[m.PKIndex].Name);
  tb.refreshActiveColumns();
  return tb;
}

void TableBase::refreshActiveColumns() {
  std::vector<std::string> names = coreTable_->GetActiveFieldNames();
  activeColumns_ = std::unordered_set<std::string>(names.begin(), names.end());
  // Values are converted by the type the stored column has, which can differ from
  // the model's when the column was created by an earlier version of the record.
  std::unordered_map<std::string, types::FieldType> stored;
  for (const types::FieldInfo& f : coreTable_->Fields()) {
    if (util::IsHighBitSet(f.FieldType)) continue;  // dropped
    stored.try_emplace(
        util::BytesToString(std::span<const uint8_t>(
            reinterpret_cast<const uint8_t*>(f.FieldName.data()), f.FieldName.size())),
        f.FieldType);
  }
  plan_ = planColumns(*model_, *model_->StructType, &activeColumns_, &stored);
  values_.clear();
}

Result<void> TableBase::insert(void* record) {
  if (pkField_) {
    Value key(*pkField_->field().type, pkField_->Resolve(record), true);
    if (toUint64(key) == 0) key.SetUint(coreTable_->TotalRows() + 1);
  }
  fillFieldValues(plan_, record, values_);
  Result<uint64_t> r = coreTable_->InsertRow(values_);
  if (!r) return Fail(Error::Wrap("vexa: insert", r.error()));
  return {};
}

void TableBase::readRow(const core::Row& row, void* record) const {
  if (readFields_.empty() && !model_->AllFields.empty()) {
    // Worked out on the first read: master positions never change, and a column
    // added later by another handle is not in this handle's model anyway.
    readPositions_ = columnPositions(*coreTable_, *model_);
    for (const FieldDef& d : model_->AllFields)
      readFields_.push_back(findField(*model_->StructType, d.Name));
  }
  rowToRecord(*coreTable_, *model_, readPositions_, readFields_, row, record);
}

Result<bool> TableBase::get(uint64_t key, void* record) const {
  const ModelInfo& m = *model_;
  Result<void> r;
  bool found = false;
  if (m.IsTimeSeries) {
    r = coreTable_->ScanRows(core::KeyRange::Equal(core::PKBytes(key)), [&](const core::Row& row) {
      readRow(row, record);
      found = true;
      return false;
    });
  } else {
    auto row = coreTable_->GetRow(key);
    if (!row) {
      r = Fail(row.error());
    } else if (*row) {
      // The row's stored key must be the key asked for.
      const int keyCol = m.PKInStruct ? coreTable_->findFieldIndex(m.PKField) : -1;
      const core::ColumnValue* c = keyCol >= 0 ? (*row)->Column(uint8_t(keyCol)) : nullptr;
      if (keyCol < 0 || (c != nullptr && c->Value && *c->Value == types::Value(key))) {
        readRow(**row, record);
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
  if (model_->IsTimeSeries) return fail(index::ErrNotSupported);
  const FieldDef* def = findModelField(*model_, field);
  const int pos = def != nullptr ? coreTable_->findFieldIndex(def->ColName) : -1;
  if (pos < 0 || util::IsHighBitSet(coreTable_->Fields()[pos].FieldType))
    return fail(core::ErrFieldNotFound);
  static constexpr uint8_t kBTree[] = {page::IndexTypeBTree, page::IndexTypeStr};
  if (coreTable_->IndexOn(uint8_t(pos), kBTree) != nullptr) return {};
  const uint8_t columns[] = {uint8_t(pos)};
  auto idx = coreTable_->CreateIndexOverRows("ix_" + def->ColName, page::IndexTypeBTree, columns);
  if (!idx) return fail(idx.error());
  return {};
}

}  // namespace vexa
