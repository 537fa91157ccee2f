// TableSnapshot: a table's state in memory as Table::SaveState copies it, so that a
// failed change (or a rolled-back transaction) can put it back with RestoreState.
// The pages are put back by the page cache's undo (buffer_pool.h); this is the rest.
// Thread-safety: none; used under the database lock.
#ifndef VEXA_CATALOG_TABLE_SNAPSHOT_H_
#define VEXA_CATALOG_TABLE_SNAPSHOT_H_

#include <cstdint>
#include <vector>

#include "src/catalog/index_meta_page.h"
#include "src/catalog/stored_table.h"

namespace vexa::core {

struct TableSnapshot {
  TableInfo info;
  FieldOffset curOffset;
  uint8_t activeVersion = 0;
  IndexCatalogSnapshot index;
  // The columns and versions of schema generation `schemaGen` (0: none taken yet).
  uint64_t schemaGen = 0;
  std::vector<types::FieldInfo> fields;
  std::vector<SchemaVersion> versions;
  // How many released chains the table held.
  size_t released = 0;
};

}  // namespace vexa::core

#endif  // VEXA_CATALOG_TABLE_SNAPSHOT_H_
