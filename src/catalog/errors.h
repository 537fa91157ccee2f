// Fixed errors of the storage core's tables, schemas and index catalogs.
// Compare with err.Is(ErrX); the texts are the system's own.
#ifndef VEXA_CATALOG_ERRORS_H_
#define VEXA_CATALOG_ERRORS_H_

#include <vexa/error.h>

namespace vexa::core {

// Table catalog.
inline constexpr ErrorDef ErrTableNameTooLong{"表名过长"};
inline constexpr ErrorDef ErrTableExists{"表已存在"};
inline constexpr ErrorDef ErrInvalidFieldCount{"字段数量非法"};
inline constexpr ErrorDef ErrFieldAllocateTooLarge{"字段分配空间过大"};

// Database handle: the page that the header names as the first catalog page holds
// something else than a catalog page (never overwritten).
inline constexpr ErrorDef ErrNotCatalogPage{"表目录页无效"};

// Schema.
inline constexpr ErrorDef ErrFieldExists{"字段已存在"};
inline constexpr ErrorDef ErrFieldNotFound{"字段未找到"};
// A schema change would pass the limits of the schema record: more than two chunks
// of the schema area, more than 255 columns or versions, a name over 255 bytes.
inline constexpr ErrorDef ErrSchemaLimit{"表结构超出限制"};
// A column type code that is not one of the field types 1 to 10 (CreateTable,
// AddField).
inline constexpr ErrorDef ErrUnknownFieldType{"字段类型未知"};
// A table's schema area does not lie inside its pages (a damaged catalog record).
inline constexpr ErrorDef ErrSchemaAreaInvalid{"表结构区域无效"};

// Rows.
// A value of the wrong kind for an integer column.
inline constexpr ErrorDef ErrFieldValueKind{"字段值类型不匹配"};

// Reading rows.
// A stored row too short to hold its version byte (and key prefix).
inline constexpr ErrorDef ErrRowDamaged{"行数据损坏"};
// A row names a schema version that the table does not have.
inline constexpr ErrorDef ErrRowVersionUnknown{"行版本不存在"};
// An index cannot take a stored row whose key column was written with another
// width than the column has now (it was dropped and revived with another type).
inline constexpr ErrorDef ErrIndexKeyWidth{"索引键宽度不一致"};
// The table has no live index that can answer the read (no key index, or no index
// of that name or kind).
inline constexpr ErrorDef ErrIndexNotFound{"索引未找到"};

// Catalog chains (table catalog, index catalog): the last page of the chain, where a
// new record goes, has a UseSize that does not lie within the page.
inline constexpr ErrorDef ErrChainPageDamaged{"目录页已损坏"};

// Index catalog.
inline constexpr ErrorDef ErrIndexFieldCount{"索引字段数量必须在 1-16 之间"};
inline constexpr ErrorDef ErrIndexExists{"索引已存在"};

}  // namespace vexa::core

#endif  // VEXA_CATALOG_ERRORS_H_
