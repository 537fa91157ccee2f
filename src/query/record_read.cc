/*
 * Fills a record from a decoded row. columnPositions resolves each model column against the table,
 * and rowToRecord pairs that list and the record's fields with AllFields by index, so all three
 * must keep the same order.
 */
#include "src/query/query_engine.h"

#include "src/query/conditions.h"

namespace vexa {

// A field name wins over a column name: ColName is tried only after no Name in the whole list has
// matched.
const FieldDef* findModelField(const ModelInfo& m, std::string_view field) {
  for (const FieldDef& d : m.AllFields) {
    if (d.Name == field) return &d;
  }
  for (const FieldDef& d : m.AllFields) {
    if (d.ColName == field) return &d;
  }
  return nullptr;
}

std::vector<int> columnPositions(const core::Table& t, const ModelInfo& m) {
  std::vector<int> pos;
  pos.reserve(m.AllFields.size());
  for (const FieldDef& d : m.AllFields) pos.push_back(t.findFieldIndex(d.ColName));
  return pos;
}

void rowToRecord(const core::Table& t, const ModelInfo& m, std::span<const int> positions,
                 std::span<const std::optional<FieldPath>> fields, const core::Row& row,
                 void* record) {
  for (size_t i = 0; i < m.AllFields.size() && i < fields.size(); ++i) {
    if (!fields[i]) continue;
    const Value field(*fields[i]->field().type, fields[i]->Resolve(record), true);
    if (field.kind() != Kind::Optional) {
      setField(field, rowScalar(row, columnAt(t, m.AllFields[i], positions[i], field.kind())));
      continue;
    }
    // A std::optional field: none for a null (or a column the table lacks), else
    // the value as its held type reads it.
    const Column col = columnAt(t, m.AllFields[i], positions[i], field.Type().Elem()->kind);
    // The position is tested first, so rowIsNull is not called with the negative position of a
    // missing column.
    if (col.position < 0 || rowIsNull(row, col.position, col.nullable)) {
      field.Reset();
    } else {
      setField(field.Emplace(), rowScalar(row, col));
    }
  }
}

}  // namespace vexa
