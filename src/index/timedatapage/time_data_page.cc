/*
 * Places each row of a time-indexed table in a data page and reports when the index needs another
 * entry. StoreRow checks its arguments, finds a page by binary search over the entries, moves to a
 * new page when that one is full, and appends prefix and row. Insert wraps StoreRow and turns a
 * new page id into bytes behind the last entry plus errNeedNewEntry. Both creation functions go
 * through newPageWith and differ in the prefix they build. The functions keep nothing between
 * calls; what lasts is in the pages and the caller's buffer.
 */
#include "src/index/timedatapage/time_data_page.h"

#include <algorithm>
#include <array>
#include <optional>

#include "src/index/datapage/data_page.h"
#include "src/util/endian.h"

namespace vexa::timedatapage {

using datapage::DataPage;

namespace {

// The cast makes times from 2^63 up negative, so the entries must ascend under this signed reading
// for the search to work.
int64_t timeOf(const uint8_t* p) { return static_cast<int64_t>(util::LoadBE64(p)); }

// A stored record of rowData with its 8-byte prefix must fit an empty data page.
bool recordFits(index::ByteView rowData) { return datapage::StoredRowFits(rowData.size()); }

}  // namespace

uint32_t findDataPageByTime(index::ByteView entries, int entryLen, int n, index::ByteView key) {
  if (n <= 0) return 0;
  const int64_t k = timeOf(key.data());
  // result starts at 0, so a key earlier than every entry falls to the first. With times 100, 200,
  // 200 and key 200, mid is 1, then 2, and result ends at 2.
  int64_t left = 0, right = n - 1, result = 0;
  while (left <= right) {
    int64_t mid = (left + right) / 2;
    if (k < timeOf(entries.data() + mid * entryLen)) {
      right = mid - 1;
    } else {
      result = mid;
      left = mid + 1;
    }
  }
  // The id is the tail of the chosen entry: result 2 with 12-byte entries reads at offset 32.
  return util::LoadBE32(entries.data() + (result + 1) * entryLen - 4);
}

bool HasRecordID(std::span<const uint8_t> storedRow) {
  if (storedRow.size() < RowPrefixLen) return false;
  const uint64_t prefix = util::LoadBE64(storedRow.data());
  if (prefix == 0) return false;
  // A copied prefix needs a row of at least 8 bytes, so a record under 16 bytes cannot hold one;
  // shorter rows got the zero prefix handled above.
  return !(storedRow.size() >= 2 * RowPrefixLen &&
           std::equal(storedRow.begin(), storedRow.begin() + RowPrefixLen,
                      storedRow.begin() + RowPrefixLen));
}

uint64_t RecordIDOfPrefix(uint64_t prefix) {
  return prefix == 0 || (prefix >> 56) != 0 ? 1 : prefix;
}

namespace {

// Stores [prefix | rowData] as the first row of a new data page; its id.
Result<uint32_t> newPageWith(const page::HandleDb& handle, std::span<const uint8_t> prefix,
                             index::ByteView rowData) {
  // Checked before DataPage::New, so a refused row uses up no page.
  if (!recordFits(rowData)) return Fail(datapage::ErrRowTooLarge);
  DataPage dp = DataPage::New(handle);
  if (auto r = dp.AppendRow(prefix, rowData); !r) return Fail(r.error());
  dp.Save();
  return dp.PageID();
}

}  // namespace

Result<uint32_t> TimeDataPage::CreateDataPage(const page::HandleDb& handle, index::ByteView,
                                              index::ByteView rowData) {
  std::array<uint8_t, RowPrefixLen> prefix{};
  // All 8 bytes or none: a shorter row keeps the zero prefix that HasRecordID looks for.
  if (rowData.size() >= RowPrefixLen) std::copy_n(rowData.begin(), RowPrefixLen, prefix.begin());
  return newPageWith(handle, prefix, rowData);
}

Result<uint32_t> CreateDataPageWithID(const page::HandleDb& handle, uint64_t pkID,
                                      index::ByteView rowData) {
  std::array<uint8_t, RowPrefixLen> prefix{};
  util::StoreBE64(prefix.data(), pkID);
  return newPageWith(handle, prefix, rowData);
}

Result<void> TimeDataPage::Insert(const page::HandleDb& handle, std::span<uint8_t> indexEntries,
                                  int entryLen, int count, index::ByteView key, uint64_t pkID,
                                  index::ByteView rowData) {
  auto opened = StoreRow(handle, indexEntries, entryLen, count, key, pkID, rowData);
  if (!opened) return Fail(opened.error());
  if (*opened == 0) return {};
  // A new data page was opened: hand its id to the caller behind the last entry.
  const size_t at = size_t(entryLen) * size_t(count);
  if (indexEntries.size() >= at + 4) util::StoreBE32(indexEntries.data() + at, *opened);
  return Fail(errNeedNewEntry);
}

Result<uint32_t> TimeDataPage::StoreRow(const page::HandleDb& handle, index::ByteView indexEntries,
                                        int entryLen, int count, index::ByteView key, uint64_t pkID,
                                        index::ByteView rowData) {
  if (key.size() < 8) return Fail(ErrTimeKeyShort);
  // The product is taken in 64 bits because two large ints could overflow.
  if (entryLen < MinTimeEntryLen || count < 0 ||
      uint64_t(count) * uint64_t(entryLen) > indexEntries.size()) {
    return Fail(Error::Wrap(util::Sprintf("time data page: %d entries of %d bytes in %zu", count,
                                          entryLen, indexEntries.size()),
                            util::ErrInvalid));
  }
  if (!recordFits(rowData)) return Fail(datapage::ErrRowTooLarge);

  const uint32_t dataPageID = findDataPageByTime(indexEntries, entryLen, count, key);
  std::optional<DataPage> dp;
  if (dataPageID == 0) {
    dp.emplace(DataPage::New(handle));
  } else {
    auto loaded = DataPage::Load(handle, dataPageID);
    if (!loaded) return Fail(loaded.error());
    dp.emplace(std::move(*loaded));
  }
  const uint32_t recordLen = RowPrefixLen + uint32_t(rowData.size());
  // The length includes the prefix: a 100-byte row asks for 108.
  if (dp->IsFull(recordLen)) {
    dp->Save();  // written back unchanged
    dp.emplace(DataPage::New(handle));
  }

  std::array<uint8_t, RowPrefixLen> prefix;
  util::StoreBE64(prefix.data(), pkID);
  if (auto r = dp->AppendRow(prefix, rowData); !r) return Fail(r.error());
  dp->Save();
  // With no entries dataPageID is 0, so this same test reports the new page.
  return dp->PageID() == dataPageID ? 0 : dp->PageID();
}

}  // namespace vexa::timedatapage
