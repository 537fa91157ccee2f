// TimeDataPage: the data-entry worker of the time index. Rows of a time-indexed
// table live in ordinary data pages (datapage::DataPage); the time index keeps one
// entry per data page, holding the time of the row that opened the page. This
// worker picks the data page for a row by its time, appends the row there, opens a
// new data page when that one is full, and tells the caller when the index needs a
// new entry. It never writes index pages itself.
//
// Index entries as read here (the caller passes `count` of them, `entryLen` bytes
// each, in ascending key order, followed by room for at least 4 more bytes):
//   0             8             start time: the first 8 bytes of the index key,
//                               big-endian, read as a signed 64-bit integer
//   8             entryLen - 12 the rest of the key, if any (not read here)
//   entryLen - 4  4             id of the data page the entry stands for, big-endian
// For an 8-byte time key an entry is 12 bytes.
//
// Stored rows: each row is one record of a data page: an 8-byte prefix followed by
// the encoded row. Insert writes the row's record id (pkID, big-endian) as prefix;
// CreateDataPage, which gets no record id, copies the row's own first 8 bytes (8 zero
// bytes when the row is shorter); CreateDataPageWithID writes the record id.
//
// Thread-safety: stateless; callers hold the database lock for the pages.
#ifndef VEXA_INDEX_TIMEDATAPAGE_TIME_DATA_PAGE_H_
#define VEXA_INDEX_TIMEDATAPAGE_TIME_DATA_PAGE_H_

#include <cstdint>
#include <span>
#include <vector>

#include "src/index/registry.h"

namespace vexa::timedatapage {

// Not a failure: the row is stored in a new data page whose id Insert wrote behind
// the last entry of the buffer, and the index needs an entry for it. Callers
// recognise it by its text.
inline constexpr ErrorDef errNeedNewEntry{"NeedNewEntry", "need new index entry"};
// A time key must hold at least the 8 bytes of the time.
using vexa::ErrTimeKeyShort;

// Length of the record id (or copied row start) in front of each stored row.
inline constexpr uint32_t RowPrefixLen = 8;
// The shortest time index entry: 8 bytes of time and 4 of page id.
inline constexpr int MinTimeEntryLen = 12;

// False for the record CreateDataPage writes, whose prefix is a copy of its own
// first 8 bytes (or zeros) instead of a record id; true for every record Insert
// writes. A record id is never 0 and stays below 2^56, while a row's first byte is
// its version (never 0), so the two cannot be mistaken for each other.
bool HasRecordID(std::span<const uint8_t> storedRow);
// The record id of a stored row whose prefix is `prefix`: the prefix itself, or 1 for
// the row CreateDataPage wrote (the index's first row, which got the table's first
// key; its prefix is zero or starts with the row's version byte, never a record id).
uint64_t RecordIDOfPrefix(uint64_t prefix);

// Declared records of the package; no operation reads or writes a stored form of
// them.
struct TimeEntry {
  page::PageHdr Hdr;
  int64_t BeginTime = 0;
  int64_t EndTime = 0;
  uint32_t Count = 0;
};
struct Row {
  int64_t TS = 0;
  uint8_t Flag = 0;
  std::vector<uint8_t> Data;
};

// The data page of the last of the `n` entries whose time is at most the key's
// time (the last one among equal times), or of entry 0 when the key's time is
// earlier than every entry's; 0 when n is 0. Times are compared as signed numbers.
// The caller guarantees `entries` holds n entries of entryLen >= 12 bytes and `key`
// at least 8 bytes.
uint32_t findDataPageByTime(index::ByteView entries, int entryLen, int n, index::ByteView key);

// Stores [pkID | rowData] as the first row of a new data page and returns its id:
// the page of a row that the data page its time selects could not take for another
// reason than being full. Refuses a row too long for a data page
// (datapage::ErrRowTooLarge) before allocating anything.
Result<uint32_t> CreateDataPageWithID(const page::HandleDb& handle, uint64_t pkID,
                                      index::ByteView rowData);

class TimeDataPage : public index::IDateEntry {
 public:
  // Stores the first row of an empty index in a new data page and returns its id.
  // `key` is not used. Refuses a row too long for a data page
  // (datapage::ErrRowTooLarge) before allocating anything.
  Result<uint32_t> CreateDataPage(const page::HandleDb& handle, index::ByteView key,
                                  index::ByteView rowData) override;

  // Stores [pkID | rowData] in the data page that the key's time selects among the
  // `count` entries of `indexEntries`. When that page is full (or there are no
  // entries) the row opens a new data page, whose id is written big-endian at byte
  // entryLen * count of `indexEntries` (when the buffer has those 4 bytes), and the
  // result is errNeedNewEntry. Fails before writing anything on a key shorter than 8
  // bytes (ErrTimeKeyShort), an entryLen below 12, a negative count or a buffer
  // without `count` entries (util::ErrInvalid), a row too long for a data page
  // (datapage::ErrRowTooLarge), and with the read error of an unreadable data page.
  Result<void> Insert(const page::HandleDb& handle, std::span<uint8_t> indexEntries, int entryLen,
                      int count, index::ByteView key, uint64_t pkID,
                      index::ByteView rowData) override;
  // Insert for a caller that keeps the entries where they are: the new data page's
  // id is the result (0 when the row went into the page its time selects). Fails as
  // Insert does, before writing anything.
  Result<uint32_t> StoreRow(const page::HandleDb& handle, index::ByteView indexEntries,
                            int entryLen, int count, index::ByteView key, uint64_t pkID,
                            index::ByteView rowData) override;

  timedatapage::TimeEntry TimeEntry;
  std::vector<Row> Rows;
};

}  // namespace vexa::timedatapage

#endif  // VEXA_INDEX_TIMEDATAPAGE_TIME_DATA_PAGE_H_
