#include "DB/core/index/primary_handler.h"

#include <array>

#include "DB/core/index/btree/primary.h"
#include "DB/core/index/datapage/data_page.h"

namespace vexa::index {

namespace {

using datapage::DataPage;

// Stores the row `head` + `tail` and records it under `key`.
Result<uint32_t> insertRow(const page::HandleDb& handle, uint32_t& entryPage, ByteView key,
                           ByteView head, ByteView tail) {
  const uint64_t len = uint64_t{head.size()} + tail.size();
  if (len > datapage::MaxRowLen) return Fail(datapage::ErrRowTooLarge);
  const uint32_t rowSize = static_cast<uint32_t>(len) + 4;

  // Append to the last data page of the leaf when the row fits there (an unreadable
  // or damaged page is passed over), else to a new data page.
  auto pick = [&](uint32_t lastDP) -> uint32_t {
    if (lastDP != 0) {
      if (auto dp = DataPage::Load(handle, lastDP); dp && !dp->IsFull(rowSize)) {
        if (dp->AppendRow(head, tail)) {
          dp->Save();
          return lastDP;
        }
      }
    }
    DataPage dp = DataPage::New(handle);
    (void)dp.AppendRow(head, tail);  // fits: len <= MaxRowLen
    dp.Save();
    return dp.PageID();
  };
  auto r = btree::BTreePKInsertRow(entryPage, key, handle, pick);
  if (!r) return Fail(r.error());
  entryPage = r->root;
  return r->root;
}

}  // namespace

Result<uint32_t> PrimaryHandler::Insert(const page::HandleDb& handle, uint32_t& entryPage,
                                        ByteView /*indexKey*/, uint64_t pkID, ByteView rowData,
                                        int /*keyLen*/) {
  std::array<uint8_t, 8> pkBuf;
  util::StoreBE64(pkBuf.data(), pkID);
  return insertRow(handle, entryPage, pkBuf, pkBuf, rowData);
}

Result<uint32_t> insertPrebuilt(const page::HandleDb& handle, uint32_t& entryPage,
                                ByteView indexKey, ByteView storeRowData) {
  return insertRow(handle, entryPage, indexKey, storeRowData, {});
}

void RegisterPrimaryHandler(ComposeType& c) {
  c.RegisterHandler(page::IndexTypePrimary, std::make_shared<PrimaryHandler>());
}

}  // namespace vexa::index
