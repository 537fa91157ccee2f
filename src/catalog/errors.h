// Fixed errors of the storage core's tables, schemas and index catalogs.
// They are defined, with what each means, among the errors an application can meet
// (include/vexa/error.h); the core names them here. Compare with err.Is(ErrX).
#ifndef VEXA_CATALOG_ERRORS_H_
#define VEXA_CATALOG_ERRORS_H_

#include "src/util/error.h"

namespace vexa::core {

// Table catalog.
using vexa::ErrFieldAllocateTooLarge;
using vexa::ErrInvalidFieldCount;
using vexa::ErrTableDropped;
using vexa::ErrTableExists;
using vexa::ErrTableNameTooLong;
using vexa::ErrTableNotFound;

// Schema.
using vexa::ErrFieldExists;
using vexa::ErrFieldNotFound;
using vexa::ErrSchemaAreaInvalid;
using vexa::ErrSchemaLimit;
using vexa::ErrUnknownFieldType;
// A column that an index uses cannot be dropped.
using vexa::ErrFieldIndexed;

// Rows.
using vexa::ErrFieldValueKind;
using vexa::ErrIndexKeyWidth;
using vexa::ErrIndexNotFound;
using vexa::ErrRowDamaged;
using vexa::ErrRowVersionUnknown;
using vexa::ErrValueUndecodable;
// Text and blob values.
using vexa::ErrLongValueDamaged;
using vexa::ErrLongValueTooLarge;
// Inserts that would store a row nowhere.
using vexa::ErrKeyColumnMissing;
using vexa::ErrNoKeyIndex;
// Keys: a typed insert's own key that is not the next one, and a unique index's
// duplicate.
using vexa::ErrDuplicateKey;
using vexa::ErrKeyExists;
using vexa::ErrKeyNotNext;
// A delete or update of a key without a live row.
using vexa::ErrRowNotFound;

// Catalog chains (table catalog, index catalog): the last page of the chain, where a
// new record goes, has a UseSize that does not lie within the page.
using vexa::ErrChainPageDamaged;

// Index catalog.
using vexa::ErrIndexExists;
using vexa::ErrIndexFieldCount;
// Index declarations that could never serve their rows.
using vexa::ErrIndexFieldPosition;
using vexa::ErrKeyIndexAfterRows;
using vexa::ErrUnknownIndexType;

}  // namespace vexa::core

#endif  // VEXA_CATALOG_ERRORS_H_
