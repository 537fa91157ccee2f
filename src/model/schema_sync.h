// Bringing a stored table's columns in line with a record type.
//
// Thread-safety: as the core table's; called by UseTable with the table's database
// open.
#ifndef VEXA_MODEL_SCHEMA_SYNC_H_
#define VEXA_MODEL_SCHEMA_SYNC_H_

#include "src/catalog/stored_table.h"
#include "src/model/model_info.h"

namespace vexa {

// Brings the stored table's active columns in line with the model's own columns
// (Fields): adds the model columns the table lacks, in model order, then drops the
// table's columns that the model no longer has, in stored order. The key columns
// "_id" and "_ts" are never dropped; no column's type is changed. Every failure of
// a single addition or drop is ignored.
void syncSchema(core::Table& coreTbl, const ModelInfo& model);

}  // namespace vexa

#endif  // VEXA_MODEL_SCHEMA_SYNC_H_
