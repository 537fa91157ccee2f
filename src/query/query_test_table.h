// A core table made for a model on in-memory pages, as UseTable makes it, for the
// query engine's tests.
#ifndef VEXA_QUERY_QUERY_TEST_TABLE_H_
#define VEXA_QUERY_QUERY_TEST_TABLE_H_

#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "src/catalog/index_meta_page.h"
#include "src/catalog/table_page.h"
#include "src/model/convert.h"
#include "src/query/query_engine.h"
#include "testutil/mem_pages.h"

namespace query_test {

// A time-series record.
struct Tick : vexa::TimeSeriesModel {
  int32_t Value = 0;
};
VEXA_MODEL(Tick, vexa::base<vexa::TimeSeriesModel>, (Value));

}  // namespace query_test

namespace vexa {

// A core table made for model T on in-memory pages, as UseTable makes it.
template <class T>
class ModelTable {
 public:
  ModelTable() {
    catalog.Init(0);
    auto m = ParseModel(TypeOf<T>());
    EXPECT_TRUE(m) << m.error().Text();
    model = *m;
    auto t = catalog.Create("t", model.CoreFields);
    EXPECT_TRUE(t) << t.error().Text();
    table = *t;
    const uint8_t pk[] = {model.CorePKField};
    EXPECT_TRUE(table->CreateIndex("pk_t", model.GetIndexType(), pk));
    for (const FieldDef& d : model.AllFields)
      fields.push_back(findField(*model.StructType, d.Name));
  }
  void Insert(const T& rec) {
    auto values = structToFieldValues(Value::Of(rec), model, nullptr);
    ASSERT_TRUE(values) << values.error().Text();
    ASSERT_TRUE(table->InsertRow(*values));
  }
  // Replaces the stored record of `rec`'s key.
  void Update(const T& rec) {
    auto values = structToFieldValues(Value::Of(rec), model, nullptr);
    ASSERT_TRUE(values) << values.error().Text();
    auto r = table->UpdateRow(rec.ID, *values);
    ASSERT_TRUE(r) << r.error().Text();
  }
  // Declares a B-tree index over the column of `field` and indexes the rows.
  void Index(const std::string& field) {
    const uint8_t f[] = {uint8_t(table->findFieldIndex(field))};
    ASSERT_TRUE(table->CreateIndexOverRows("ix_" + field, page::IndexTypeBTree, f));
  }
  // The records a query returns, and the way it read.
  std::vector<T> All(const QuerySpec& q, QueryPath* path = nullptr) {
    std::vector<T> out;
    const auto positions = columnPositions(*table, model);
    auto r = runQuery(
        *table, model, q,
        [&](const core::Row& row) {
          T rec{};
          rowToRecord(*table, model, positions, fields, row, &rec);
          out.push_back(std::move(rec));
          return true;
        },
        path);
    EXPECT_TRUE(r) << r.error().Text();
    return out;
  }

  testutil::MemPages mem;
  core::TablePage catalog{mem.Handle()};
  core::Table* table = nullptr;
  ModelInfo model;
  std::vector<std::optional<FieldPath>> fields;
};

}  // namespace vexa

#endif  // VEXA_QUERY_QUERY_TEST_TABLE_H_
