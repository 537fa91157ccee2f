// Bringing a stored table's columns in line with a record type: the step UseTable
// takes when the table exists already. Defined in table.cc, beside UseTable, its one
// caller.
//
// Thread-safety: each column change takes the database lock on its own, but the
// table's columns are read without it between the changes, so nothing else may use
// or change the table meanwhile (the rule for column changes in include/vexa/db.h).
#ifndef VEXA_MODEL_SCHEMA_SYNC_H_
#define VEXA_MODEL_SCHEMA_SYNC_H_

#include "src/catalog/stored_table.h"
#include "src/model/model_info.h"

namespace vexa {

// Brings the stored table's active columns in line with the model's own columns
// (Fields): adds the model columns the table lacks, in model order, then drops the
// table's columns that the model no longer has, in stored order. The key columns
// "_id" and "_ts" are never dropped; no column's type is changed. Every failure of
// a single addition or drop is ignored: a column that an index uses, whose drop the
// table refuses, stays, and a column the table cannot add is left out.
void syncSchema(core::Table& coreTbl, const ModelInfo& model);

}  // namespace vexa

#endif  // VEXA_MODEL_SCHEMA_SYNC_H_
