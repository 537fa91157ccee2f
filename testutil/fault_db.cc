/*
 * Sets up a database file on a simulated disk, either fresh or from an existing disk, and lets
 * tests allocate, cache and read back its pages. Failures on the way are reported as test
 * expectations, so execution goes on after them.
 */
#include "testutil/fault_db.h"

#include <gtest/gtest.h>

namespace vexa::testutil {

page::Buffer PatternPage(uint32_t id, uint32_t useSize, uint32_t seed) {
  page::Buffer b = page::NewBuffer();
  page::PageHdr{page::DataIndex, id, 0, 0, useSize}.Encode(b.data());
  const uint32_t end = (useSize == 0 || useSize > page::PageSize) ? page::PageSize : useSize;
  // Seed and page number both enter the start value, so images are repeatable. For seed 0 and id 3
  // the first step gives 3310558080, whose bits 16 to 23 make the byte 83.
  uint32_t x = seed * 2654435761u + id;
  for (uint32_t i = page::PageHdrSize; i < end; ++i) {
    x = x * 1103515245u + 12345u;
    b[i] = static_cast<uint8_t>(x >> 16);
  }
  return b;
}

FaultDb::FaultDb() : file_(core::File::Adopt(disk_.Open())) {
  header_ = core::newHeader("vexa").value();
  // As a database's first open does: the catalog takes page 2 (it is not written
  // here), so the header image is logged with 4096 bytes.
  header_.TablePage = header_.newPage();
  EXPECT_TRUE(file_->WriteHeader(header_).has_value());
  EXPECT_TRUE(file_->sync().has_value());
  file_->InitBufferPool(64);
}

// disk_ is declared before file_, so it is already moved into place when Open is called on it.
FaultDb::FaultDb(core::FaultDisk disk)
    : disk_(std::move(disk)), file_(core::File::Adopt(disk_.Open())) {
  auto h = file_->ReadHeader();
  EXPECT_TRUE(h.has_value());
  // If the read fails, header_ keeps its default value.
  if (h) header_ = *h;
  file_->InitBufferPool(64);
}

uint32_t FaultDb::Alloc() { return core::AllocPage(*file_, header_); }

void FaultDb::Save(uint32_t id, const page::Buffer& image) {
  EXPECT_TRUE(file_->WritePage(id, image).has_value());
}

page::Buffer FaultDb::OnDisk(uint32_t id) {
  page::Buffer b = page::NewBuffer();
  // A failed read is no test failure here; the caller tells it by the empty buffer.
  if (!file_->readPageDisk(id, b)) return {};
  return b;
}

core::HeaderPage FaultDb::HeaderOnDisk() {
  auto h = file_->ReadHeader();
  EXPECT_TRUE(h.has_value());
  return h.value_or(core::HeaderPage{});
}

}  // namespace vexa::testutil
