/*
 * Turns the integrity check's result into test failures. Both entry points pass it to Expect,
 * which tells a check that could not run from one that found problems.
 */
#include "testutil/sound.h"

#include <gtest/gtest.h>

#include "src/check/verify.h"

namespace vexa::testutil {

std::string ProblemLines(const core::VerifyReport& r) {
  std::string s;
  for (const std::string& p : r.problems) s += p + "\n";
  return s;
}

namespace {

void Expect(const Result<core::VerifyReport>& r, const std::string& what) {
  // ASSERT_TRUE returns from Expect on failure, so the next line never reads a missing report.
  ASSERT_TRUE(r) << what << ": " << r.error().Text();
  EXPECT_TRUE(r->ok()) << what << " fails the integrity check:\n" << ProblemLines(*r);
}

}  // namespace

void ExpectSoundFile(const std::string& path) { Expect(core::VerifyFile(path), path); }

void ExpectSoundDisk(const core::FaultDisk& disk) {
  auto f = disk.Open();
  Expect(core::VerifyOsFile(*f), "the disk's file");
}

}  // namespace vexa::testutil
