/*
 * Converts between a database file and its short record form. Decoding takes arbitrary bytes: it
 * clamps each length to the page size and to the input left, and grows the file as records name
 * higher pages. Encoding walks the pages in order and emits a record for each one with a non-zero
 * byte.
 */
#include "fuzz/lib/image.h"

#include <algorithm>

#include "src/storage/file.h"
#include "src/util/endian.h"

namespace vexa::fuzz {

namespace {
constexpr uint32_t kPage = core::PageSize;
constexpr uint32_t kMaxPage = 255;
}  // namespace

std::vector<uint8_t> DecodeImage(std::span<const uint8_t> in) {
  std::vector<uint8_t> file(core::PageSize4K, 0);
  const size_t head = std::min(in.size(), kImageHeaderBytes);
  std::copy_n(in.begin(), head, file.begin());
  size_t pos = head;
  while (pos < in.size()) {
    const uint32_t pid = in[pos++];
    uint32_t len = 0;
    // With fewer than two length bytes left, len stays 0 and pos moves to the end: an input ending
    // in a lone id 3 still yields an all-zero page 3.
    if (pos + 2 <= in.size()) len = util::LoadLE16(in.data() + pos);
    pos = std::min(pos + 2, in.size());
    len = std::min<uint32_t>({len, kPage, static_cast<uint32_t>(in.size() - pos)});
    if (pid == 0) {  // page 0 is the header's place: the record patches the header
      std::copy_n(in.begin() + pos, std::min<uint32_t>(len, core::PageSize4K), file.begin());
    } else {
      const uint64_t off = core::PageOffset(pid, kPage);
      if (file.size() < off + kPage) file.resize(off + kPage, 0);
      // Without this, a shorter second record for a page would leave the tail of the first behind.
      std::fill_n(file.begin() + off, kPage, 0);
      std::copy_n(in.begin() + pos, len, file.begin() + off);
    }
    pos += len;
  }
  return file;
}

std::vector<uint8_t> EncodeImage(std::span<const uint8_t> file) {
  std::vector<uint8_t> out(kImageHeaderBytes, 0);
  std::copy_n(file.begin(), std::min(file.size(), kImageHeaderBytes), out.begin());
  for (uint32_t pid = 1; pid <= kMaxPage; ++pid) {
    const uint64_t off = core::PageOffset(pid, kPage);
    if (off >= file.size()) break;
    std::span<const uint8_t> page = file.subspan(off, std::min<uint64_t>(kPage, file.size() - off));
    auto last = std::find_if(page.rbegin(), page.rend(), [](uint8_t b) { return b != 0; });
    // A last non-zero byte at index 9 gives len 10.
    const uint32_t len = static_cast<uint32_t>(page.rend() - last);
    if (len == 0) continue;
    out.push_back(static_cast<uint8_t>(pid));
    out.push_back(static_cast<uint8_t>(len));
    out.push_back(static_cast<uint8_t>(len >> 8));
    out.insert(out.end(), page.begin(), page.begin() + len);
  }
  return out;
}

}  // namespace vexa::fuzz
