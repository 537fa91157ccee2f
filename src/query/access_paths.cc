/*
 * Runs the one reader a plan calls for, with a filter built from its conditions, and decodes
 * stored rows back into keyed rows.
 */
#include "src/query/access_paths.h"

#include "src/catalog/errors.h"
#include "src/query/query_plan.h"
#include "src/query/time_path.h"
#include "src/util/endian.h"

namespace vexa {

Result<void> readMatches(const core::Table& t, const Plan& p, MatchFn fn) {
  if (p.none) return {};
  StoredRowFilter filter(t, p.conds);
  Result<void> r;
  // Time order overrides the named path: a Scan plan with byTimeOrder set goes to readTimeOrder, a
  // TimeRange plan without it to readKeyRange.
  switch (p.byTimeOrder ? QueryPath::TimeRange : p.path) {
    case QueryPath::Scan:
      r = readScan(t, p, filter, fn);
      break;
    case QueryPath::KeyRange:
    case QueryPath::TimeRange:
      r = p.byTimeOrder ? readTimeOrder(t, p, filter, fn) : readKeyRange(t, p, filter, fn);
      break;
    case QueryPath::Index:
      r = p.walk ? readIndexWalk(t, p, filter, fn) : readIndexKeys(t, p, filter, fn);
      break;
  }
  if (!r) return Fail(wrapRead(r.error()));
  return {};
}

Result<const core::Row*> StoredRowDecoder::Decode(std::span<const uint8_t> stored) {
  // Eight bytes of big-endian key, then at least one byte for the decoder.
  if (stored.size() < 9) return Fail(core::ErrRowDamaged);
  if (auto r = decoder_.DecodeInto(stored.subspan(8), row_); !r) return Fail(r.error());
  row_.PK = util::LoadBE64(stored.data());
  return &row_;
}

}  // namespace vexa
