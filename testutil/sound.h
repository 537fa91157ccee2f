// Test helpers that run the integrity check (core::VerifyFile) over the files that
// tests produce, so that every end-to-end test also shows its file is sound.
// Not thread-safe.
#ifndef VEXA_TESTUTIL_SOUND_H_
#define VEXA_TESTUTIL_SOUND_H_

#include <string>

#include "src/check/verify.h"
#include "testutil/fault_disk.h"

namespace vexa::testutil {

// The report's problems, one a line.
std::string ProblemLines(const core::VerifyReport& r);

// Fails the running test, listing every problem, when the database file at `path`
// does not pass the integrity check.
void ExpectSoundFile(const std::string& path);
// The same for the file held by a fault-injecting disk.
void ExpectSoundDisk(const core::FaultDisk& disk);

}  // namespace vexa::testutil

#endif  // VEXA_TESTUTIL_SOUND_H_
