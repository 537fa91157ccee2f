#include "testutil/sound.h"

#include <gtest/gtest.h>

#include "DB/core/verify.h"

namespace vexa::testutil {

namespace {

void Expect(const Result<core::VerifyReport>& r, const std::string& what) {
  ASSERT_TRUE(r) << what << ": " << r.error().Text();
  std::string problems;
  for (const std::string& p : r->problems) problems += "\n  " + p;
  EXPECT_TRUE(r->ok()) << what << " fails the integrity check:" << problems;
}

}  // namespace

void ExpectSoundFile(const std::string& path) { Expect(core::VerifyFile(path), path); }

void ExpectSoundDisk(const core::FaultDisk& disk) {
  auto f = disk.Open();
  Expect(core::VerifyOsFile(*f), "the disk's file");
}

}  // namespace vexa::testutil
