/*
 * Reads, grows, prunes and writes linked pages of fixed-length index entries. readIndexPage pins a
 * page and has checkIndexPage validate its header; walkChain repeats that along the NextPage links
 * and hands each page to a callback. removeChainEntries plans over the whole chain with walkChain
 * before it rewrites, relinks and frees pages. New pages come from writeToNewIndexPage for a
 * single entry or buildChain for a run of them, while insertEntrySorted edits a page image its
 * caller already holds.
 */
#include "src/index/entry_chain.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "src/util/endian.h"

namespace vexa::index {

using page::IndexHead;
using page::IndexHeadSize;
using page::PageSize;

Result<std::unique_ptr<IDateEntry>> dataEntryFor(uint8_t indexType) {
  IEntry* kind = Compose().GetEntryHandler(indexType);
  if (kind == nullptr) return Fail(ErrNoEntryKind);
  return kind->DataEntry();
}

Result<IDateEntry*> sharedDataEntryFor(uint8_t indexType) {
  IEntry* kind = Compose().GetEntryHandler(indexType);
  if (kind == nullptr) return Fail(ErrNoEntryKind);
  return kind->SharedDataEntry();
}

Result<IndexHead> checkIndexPage(uint32_t id, std::span<const uint8_t> buf) {
  if (buf.size() < PageSize) {
    return Fail(Error::Wrap(util::Sprintf("index page %u: short image", id), ErrIndexPageDamaged));
  }
  IndexHead hdr = IndexHead::Decode(buf.data());
  // Computed in 64 bits because a damaged Count times EntryLen can exceed 32 bits and wrap to a
  // plausible end. Three entries of 12 bytes give 32 + 36 = 68, which UseSize must match exactly.
  uint64_t end = IndexHeadSize + uint64_t{hdr.Count} * hdr.EntryLen;
  // EntryLen 0 needs its own test: with UseSize 32 it would pass the other two for whatever Count
  // the page claims.
  if (hdr.EntryLen == 0 || end > PageSize || end != hdr.Hdr.UseSize) {
    return Fail(Error::Wrap(util::Sprintf("index page %u: Count %u EntryLen %u UseSize %u", id,
                                          hdr.Count, hdr.EntryLen, hdr.Hdr.UseSize),
                            ErrIndexPageDamaged));
  }
  return hdr;
}

Result<IndexHead> readIndexPage(const page::HandleDb& handle, uint32_t id, page::PageRef& page) {
  auto ref = handle.Read(id);
  if (!ref) return Fail(ref.error());
  // The reference moves to the caller before the check, so the bytes stay pinned while they are
  // decoded and afterwards, when entries are read from them.
  page = std::move(*ref);
  return checkIndexPage(id, page.bytes());
}

Result<void> walkChain(const page::HandleDb& handle, uint32_t entryPage, page::PageRef& page,
                       util::FunctionRef<Result<bool>(uint32_t, const IndexHead&)> visit) {
  ChainGuard guard(entryPage);
  // An entry page of 0 is an empty chain: it succeeds without a visit and leaves `page` as it was.
  for (uint32_t cur = entryPage; cur != 0;) {
    auto hdr = readIndexPage(handle, cur, page);
    if (!hdr) return Fail(hdr.error());
    auto more = visit(cur, *hdr);
    if (!more) return Fail(more.error());
    if (!*more) return {};
    const uint32_t next = hdr->Hdr.NextPage;
    // The guard tests the link, not the page, so a page is visited before a loop behind it is
    // noticed: a page linking to itself is visited once, then the walk fails.
    if (next != 0 && !guard.Visit(next)) {
      return Fail(Error::Wrap(util::Sprintf("index page %u", cur), ErrIndexChainCycle));
    }
    cur = next;
  }
  return {};
}

Result<void> writeToNewIndexPage(const page::HandleDb& handle, uint32_t& entryPage, ByteView entry,
                                 uint32_t lastIdxPageID) {
  if (entry.empty() || entry.size() > IndexEntryArea) return Fail(ErrIndexEntrySize);

  // Read the page to link behind first: if it cannot be read, nothing is allocated.
  page::PageRef last;
  bool link = entryPage != 0 && lastIdxPageID != 0;
  if (link) {
    auto r = handle.Read(lastIdxPageID);
    if (!r) return Fail(r.error());
    last = std::move(*r);
  }

  uint32_t p = handle.NewPage();
  page::PageRef fresh = handle.Fresh(p);
  IndexHead hdr;
  hdr.Hdr.Type = page::IndexDataIndex;
  hdr.Hdr.PageID = p;
  hdr.Hdr.UseSize = IndexHeadSize + static_cast<uint32_t>(entry.size());
  // The cast loses nothing, since the size check above limits an entry to the page's entry area.
  hdr.EntryLen = static_cast<uint16_t>(entry.size());
  hdr.Count = 1;
  hdr.IsLeaf = 1;
  hdr.Encode(fresh.mut());
  std::copy(entry.begin(), entry.end(), fresh.mut() + IndexHeadSize);

  if (entryPage == 0) {
    entryPage = p;
    return {};
  }
  if (link) {
    last.MakeWritable();
    page::SetNextPage(last.mut(), p);
  }
  return {};
}

namespace {

// One chain page as removeChainEntries plans its change.
struct ChainPlan {
  uint32_t id = 0;
  uint32_t kept = 0;     // entries that stay
  bool changed = false;  // some entry goes
};

// Moves the entries of writable page `buf` that `drop` refuses to the front, in
// order, and sets Count and UseSize to theirs.
void keepEntries(uint8_t* buf, const IndexHead& hdr, EntryDropFn drop) {
  const uint32_t len = hdr.EntryLen;
  uint8_t* entries = buf + IndexHeadSize;
  uint32_t kept = 0;
  for (uint32_t i = 0; i < hdr.Count; ++i) {
    const uint8_t* e = entries + size_t{i} * len;
    if (drop(e, len)) continue;
    // `kept` never exceeds `i`, so a move overwrites only entries already examined. With entries
    // 0-3 and 1 dropped, 2 moves to slot 1 and 3 to slot 2.
    if (kept != i) std::memmove(entries + size_t{kept} * len, e, len);
    ++kept;
  }
  // Offset 24 holds Count. EntryLen stays as it was, so a page left with no entries has UseSize 32
  // and still passes checkIndexPage.
  util::StoreLE32(buf + 24, kept);
  page::SetUseSize(buf, IndexHeadSize + kept * len);
}

}  // namespace

Result<uint64_t> removeChainEntries(const page::HandleDb& handle, uint32_t& entryPage,
                                    EntryDropFn drop) {
  std::vector<ChainPlan> plan;
  uint64_t removed = 0;
  page::PageRef page;
  auto count = [&](uint32_t id, const IndexHead& hdr) -> Result<bool> {
    ChainPlan p{id, 0, false};
    for (uint32_t i = 0; i < hdr.Count; ++i) {
      // `drop` runs here and again in keepEntries for pages that change, so it must answer the
      // same both times: links and freed pages are decided from these counts.
      if (drop(page.data() + IndexHeadSize + size_t{i} * hdr.EntryLen, hdr.EntryLen)) {
        p.changed = true;
        ++removed;
      } else {
        ++p.kept;
      }
    }
    plan.push_back(p);
    return true;
  };
  if (auto r = walkChain(handle, entryPage, page, count); !r) return Fail(r.error());
  page = {};
  // Also covers an empty chain, so `plan` has at least one page wherever plan.front() is used
  // below.
  if (removed == 0) return removed;
  // The pages that stay: those keeping an entry, or the first page alone.
  std::vector<const ChainPlan*> stay;
  // `stay` points into `plan`, which therefore must not grow from here on; the freeing loop
  // compares those addresses too.
  for (const ChainPlan& p : plan) {
    if (p.kept > 0) stay.push_back(&p);
  }
  if (stay.empty()) stay.push_back(&plan.front());
  for (size_t i = 0; i < stay.size(); ++i) {
    // Links run between surviving pages: if A, B, C keep 2, 0 and 1 entries, A gets C as its next
    // page and B is freed.
    const uint32_t next = i + 1 < stay.size() ? stay[i + 1]->id : 0;
    auto ref = handle.Read(stay[i]->id);
    if (!ref) return Fail(ref.error());
    // A decoded copy, so the old Count and NextPage remain available while keepEntries rewrites
    // the page.
    const IndexHead hdr = IndexHead::Decode(ref->data());
    if (!stay[i]->changed && hdr.Hdr.NextPage == next) continue;
    ref->MakeWritable();
    if (stay[i]->changed) keepEntries(ref->mut(), hdr, drop);
    if (hdr.Hdr.NextPage != next) page::SetNextPage(ref->mut(), next);
  }
  // Freeing comes after relinking, when no surviving page points at a freed one any more.
  for (const ChainPlan& p : plan) {
    if (p.kept == 0 && &p != stay.front()) handle.FreePage(p.id);
  }
  entryPage = stay.front()->id;
  return removed;
}

// `next` is called one entry ahead to learn whether another page is needed, so no empty page ends
// the chain: with 12-byte entries, 1362 fill one page and 1363 take two. The entry fetched ahead
// is copied only on the following page, so its pointer must stay valid across `idle`.
Result<uint32_t> buildChain(const page::HandleDb& handle, size_t entryLen,
                            util::FunctionRef<const uint8_t*()> next,
                            util::FunctionRef<void()> idle) {
  if (entryLen == 0 || entryLen > IndexEntryArea) return Fail(ErrIndexEntrySize);
  const auto perPage = static_cast<uint32_t>(IndexEntryArea / entryLen);
  const uint8_t* e = next();
  if (e == nullptr) return 0;
  const uint32_t first = handle.NewPage();
  uint32_t p = first;
  while (e != nullptr) {
    uint32_t following = 0;
    {
      page::PageRef fresh = handle.Fresh(p);
      uint32_t n = 0;
      for (; n < perPage && e != nullptr; ++n, e = next())
        std::memcpy(fresh.mut() + IndexHeadSize + size_t{n} * entryLen, e, entryLen);
      if (e != nullptr) following = handle.NewPage();
      IndexHead hdr;
      hdr.Hdr.Type = page::IndexDataIndex;
      hdr.Hdr.PageID = p;
      hdr.Hdr.NextPage = following;
      hdr.Hdr.UseSize = IndexHeadSize + n * static_cast<uint32_t>(entryLen);
      hdr.EntryLen = static_cast<uint16_t>(entryLen);
      hdr.Count = n;
      hdr.IsLeaf = 1;
      hdr.Encode(fresh.mut());
    }
    idle();
    p = following;
  }
  return first;
}

int compareEntryKeys(const uint8_t* a, const uint8_t* b, size_t n) {
  // With 4-byte entries the key is empty; memcmp is skipped because it requires valid pointers
  // even for length 0.
  return n == 0 ? 0 : std::memcmp(a, b, n);
}

Result<void> checkEntryInsert(const IndexHead& hdr, ByteView entry) {
  const uint32_t len = hdr.EntryLen;
  const uint64_t end = IndexHeadSize + (uint64_t{hdr.Count} + 1) * len;
  // An EntryLen below 4 would make the key length, EntryLen - 4, wrap around. For 12-byte entries,
  // 1361 present leave room (16376), but 1362 do not (16388).
  if (len < 4 || entry.size() < len || end > PageSize) return Fail(ErrIndexEntrySize);
  return {};
}

Result<void> insertEntrySorted(std::span<uint8_t> buf, IndexHead& hdr, ByteView entry) {
  const uint32_t len = hdr.EntryLen;
  const uint32_t n = hdr.Count;
  if (auto r = checkEntryInsert(hdr, entry); !r) return r;
  // The check above assumes a whole page; this one keeps the shift inside a shorter `buf`.
  if (IndexHeadSize + (uint64_t{n} + 1) * len > buf.size()) return Fail(ErrIndexEntrySize);
  uint8_t* entries = buf.data() + IndexHeadSize;
  const size_t keyLen = len - 4;

  // The first entry whose key is not below the new one's.
  int64_t left = 0, right = int64_t{n} - 1;
  while (left <= right) {
    int64_t mid = (left + right) / 2;
    if (compareEntryKeys(entries + mid * len, entry.data(), keyLen) < 0) {
      left = mid + 1;
    } else {
      right = mid - 1;
    }
  }
  uint8_t* at = entries + left * len;
  std::memmove(at + len, at, (n - left) * size_t{len});
  std::memcpy(at, entry.data(), len);

  hdr.Count = n + 1;
  hdr.Hdr.UseSize += len;
  util::StoreLE32(buf.data() + 24, hdr.Count);
  page::SetUseSize(buf.data(), hdr.Hdr.UseSize);
  return {};
}

}  // namespace vexa::index
