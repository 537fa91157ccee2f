#include "DB/table.h"

#include <unordered_map>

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
    // The table may have lost the race with a crash between its creation and its
    // index's: without the key index every insert would be counted and stored
    // nowhere.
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

}  // namespace vexa
