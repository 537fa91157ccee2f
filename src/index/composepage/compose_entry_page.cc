#include "src/index/composepage/compose_entry_page.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <vector>

#include "src/util/endian.h"

namespace vexa::composepage {

int compareComposeKey(const uint8_t* a, const uint8_t* b, size_t k) {
  for (size_t off = 0; off + 8 <= k; off += 8) {
    uint64_t wa = util::LoadBE64(a + off);
    uint64_t wb = util::LoadBE64(b + off);
    if (wa != wb) return wa < wb ? -1 : 1;
  }
  return 0;
}

Result<uint32_t> ComposeEntryPage::CreateDataPage(const page::HandleDb&, index::ByteView,
                                                  index::ByteView) {
  return Fail(Error::Msg("compose index does not create data pages"));
}

Result<void> ComposeEntryPage::Insert(const page::HandleDb&, std::span<uint8_t> indexEntries,
                                      int entryLen, int count, index::ByteView key, uint64_t pkID,
                                      index::ByteView) {
  if (entryLen < pkIDLen || count < 0 ||
      (uint64_t(count) + 1) * uint64_t(entryLen) > indexEntries.size()) {
    return Fail(Error::Wrap(util::Sprintf("compose entry page: %d entries of %d bytes in %zu",
                                          count, entryLen, indexEntries.size()),
                            util::ErrInvalid));
  }
  const size_t len = size_t(entryLen);
  const size_t k = len - pkIDLen;
  uint8_t* entries = indexEntries.data();

  // Find the slot by comparing the stored keys with the key as it will be stored:
  // its first k bytes, zero-filled.
  uint8_t* slot = entries + size_t(count) * len;  // the free slot, scratch for now
  size_t n = std::min(k, key.size());
  std::memcpy(slot, key.data(), n);
  std::memset(slot + n, 0, k - n);
  util::StoreBE64(slot + k, pkID);

  int64_t left = 0, right = int64_t{count} - 1;
  while (left <= right) {
    int64_t mid = (left + right) / 2;
    if (compareComposeKey(entries + mid * len, slot, k) < 0) {
      left = mid + 1;
    } else {
      right = mid - 1;
    }
  }
  if (left < count) {
    // Move the new entry from the free slot down to its place, the later entries up.
    std::array<uint8_t, 272> small;  // keys reach 256 bytes
    std::vector<uint8_t> big;
    uint8_t* tmp = small.data();
    if (len > small.size()) {
      big.resize(len);
      tmp = big.data();
    }
    uint8_t* at = entries + left * len;
    std::memcpy(tmp, slot, len);
    std::memmove(at + len, at, size_t(slot - at));
    std::memcpy(at, tmp, len);
  }
  return {};
}

}  // namespace vexa::composepage
