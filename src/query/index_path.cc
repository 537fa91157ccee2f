#include <algorithm>

#include "src/catalog/index_meta_page.h"
#include "src/query/access_paths.h"
#include "src/query/query_plan.h"

namespace vexa {

Result<std::vector<uint64_t>> gatherIndexKeys(const core::Table& t, const Plan& p) {
  std::vector<uint64_t> pks;
  for (const core::KeyRange& range : p.indexRanges) {
    auto r = t.ScanIndex(*p.index, range, [&](std::span<const uint8_t>, uint64_t pk) {
      pks.push_back(pk);
      return true;
    });
    if (!r) return Fail(r.error());
  }
  std::sort(pks.begin(), pks.end());
  pks.erase(std::unique(pks.begin(), pks.end()), pks.end());
  if (p.ordered && p.desc) std::reverse(pks.begin(), pks.end());
  return pks;
}

Result<void> readIndexKeys(const core::Table& t, const Plan& p, StoredRowFilter& filter,
                           MatchFn fn) {
  auto pks = gatherIndexKeys(t, p);
  if (!pks) return Fail(pks.error());
  auto passed = [&](std::span<const uint8_t> stored) {
    return !filter.Passes(stored) || fn(stored);
  };
  // A time-series table's index names rows by record id (they come in storage
  // order); otherwise an entry whose row was never stored (its insert failed later)
  // names nothing.
  const core::IndexMeta* key = t.KeyIndex();
  if (key != nullptr && key->IndexType == page::IndexTypeTime)
    return t.StoredByRecordIDs(*pks, passed);
  return t.FetchStored(*pks, passed);
}

}  // namespace vexa
