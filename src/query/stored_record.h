// Records built straight from stored rows: each field of the record is read from
// its column's slot in place (slot_view.h) and written into the record, without
// decoding the row into column values first, and only the columns the record has
// are read. What a record gets is exactly what rowToRecord (query_engine.h) writes
// from the decoded row: a column the row does not hold (added after it was written)
// or the table does not have reads as the field's zero.
//
// Where each field's slot lies is worked out once for rows of one schema version and
// length (rows of a table mostly share both) and again when they change. A row this
// reader does not read (too short, of a version the table does not have, holding a
// column the record reads undecodable, or a field of a kind read otherwise) is left
// to the decoding path, which reports its damage as before.
//
// Thread-safety: a reader is used by one read on one thread; the table's schema must
// not change while it is in use (column changes never run beside reads).
#ifndef VEXA_QUERY_STORED_RECORD_H_
#define VEXA_QUERY_STORED_RECORD_H_

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include <vexa/describe.h>
#include "src/catalog/row.h"
#include "src/catalog/stored_table.h"
#include "src/model/model_info.h"

namespace vexa {

class StoredRecordReader {
 public:
  // Reads records of model `m` from table `t`; `fields` holds the record field of
  // each AllFields column (none where the record has no such field).
  StoredRecordReader(const core::Table& t, const ModelInfo& m,
                     std::span<const std::optional<FieldPath>> fields);

  // Writes the columns of stored row `stored` (8-byte prefix, then the encoded row)
  // into the record at `record`. False, with the record partly written, for a row
  // that must be read through the decoded row instead (see above).
  bool Read(std::span<const uint8_t> stored, void* record);

 private:
  // One field of the record as rows of the placed version and length hold it.
  struct FieldSlot {
    const FieldPath* path = nullptr;
    Kind kind = Kind::Other;
    bool plainText = false;  // a std::string field
    bool held = false;       // false: the field reads as its zero
    bool decodable = true;
    size_t offset = 0;
    uint16_t width = 0;
    types::FieldType type = 0;
  };
  // Places every field in rows of `row`'s version and length; false when this
  // reader cannot read such rows.
  bool place(std::span<const uint8_t> row);

  const core::Table& table_;
  const ModelInfo& model_;
  std::span<const std::optional<FieldPath>> fields_;
  std::vector<int> positions_;               // each AllFields column's master position (-1: none)
  std::optional<core::RowDecoder> decoder_;  // made afresh when the schema changes
  std::vector<FieldSlot> slots_;
  int placedVersion_ = -1;
  size_t placedLength_ = 0;
  // The schema the places were worked out for: its master list's length and its
  // active version (a column added or dropped changes one of them).
  size_t schemaFields_ = 0;
  int schemaVersion_ = -1;
  bool readable_ = false;  // whether rows of the placed version and length are read here
};

}  // namespace vexa

#endif  // VEXA_QUERY_STORED_RECORD_H_
