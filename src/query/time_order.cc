/*
 * Decides whether a query can be served by the time index and reads it from there. timeOrderOf
 * gives the direction or nothing, timeScanOf turns key bounds into inclusive times, and
 * readInTimeOrder decodes each row of such a scan for its callback.
 */
#include "src/query/time_order.h"

#include "src/catalog/index_meta_page.h"
#include "src/query/query_engine.h"
#include "src/util/endian.h"

namespace vexa {

Result<std::optional<bool>> timeOrderOf(const core::Table& t, const ModelInfo& m,
                                        const QuerySpec& q) {
  const core::IndexMeta* key = t.KeyIndex();
  if (key == nullptr || key->IndexType != page::IndexTypeTime || q.orders.size() > 1)
    return std::nullopt;
  const uint8_t position = key->FieldIDs[0];
  if (position >= t.Fields().size() ||
      (t.Fields()[position].FieldType & 0x7F) != types::FieldType_8byte)
    return std::nullopt;
  if (q.orders.empty()) return q.reverse;
  const FieldDef* d = findModelField(m, q.orders[0].field);
  if (d == nullptr)
    return Fail(Error::Format("vexa: query: unknown field %s", q.orders[0].field.c_str()));
  if (t.findFieldIndex(d->ColName) != position ||
      (d->ValueKind != Kind::Uint64 && d->ValueKind != Kind::Int64))
    return std::nullopt;
  // Descending and reverse cancel out: with both set, the oldest row comes first.
  return q.orders[0].desc != q.reverse;
}

std::optional<index::TimeOrderedScan> timeScanOf(const core::KeyRange& range) {
  index::TimeOrderedScan scan;
  if (range.Low && range.Low->size() == 8) {
    const uint64_t low = util::LoadBE64(range.Low->data());
    // An exclusive bound moves one step inward; past the largest time, low + 1 would wrap to 0 and
    // admit every row.
    if (!range.IncludeLow && low == UINT64_MAX) return std::nullopt;
    scan.low = range.IncludeLow ? low : low + 1;
  }
  if (range.High && range.High->size() == 8) {
    const uint64_t high = util::LoadBE64(range.High->data());
    if (!range.IncludeHigh && high == 0) return std::nullopt;
    scan.high = range.IncludeHigh ? high : high - 1;
  }
  // Exclusive bounds 5 and 6 become low 6 and high 5, which no time meets.
  if (scan.low > scan.high) return std::nullopt;
  return scan;
}

Result<void> readInTimeOrder(
    const core::Table& t, const index::TimeOrderedScan& scan,
    util::FunctionRef<bool(const core::Row&, const index::TimeOrderKey&)> fn) {
  core::RowDecoder decoder(t);
  std::optional<Error> err;
  auto r = t.ScanTimeOrdered(scan, [&](index::ByteView stored, const index::TimeOrderKey& at) {
    auto row = decoder.DecodeStored(stored);
    if (!row) {
      // The callback can return only a bool, so the decoding error is kept outside it and reported
      // once the scan has ended.
      err = row.error();
      return false;
    }
    return fn(*row, at);
  });
  if (!r) return Fail(Error::Wrap("vexa: query", r.error()));
  if (err) return Fail(Error::Wrap("vexa: query", *err));
  return {};
}

}  // namespace vexa
