// An in-memory disk with injected faults, for crash and failure tests.
//
// FaultDisk holds the bytes of one file as the disk would after a power loss
// ("durable") and the writes issued since the last completed sync ("pending").
// Reads through an OsFile opened on it see the durable bytes with every pending
// write applied, as they would through the operating system's page cache. Sync
// makes every pending write durable.
//
// A vectored write (WriteAtV) is one write for counting, faults and power loss,
// and succeeds or fails as a whole; but each of its buffers becomes a pending write
// of its own, since the pages of one call reach the disk independently: a power
// loss may keep any subset of them, and its last buffer may be torn like any
// newest write.
//
// Faults:
//   - SetWriteFault / SetSyncFault: a predicate chooses writes or syncs that fail
//     (with ErrInjectedWrite / ErrInjectedSync); a failed write changes nothing and
//     a failed sync makes nothing durable.
//   - SetReadFault: a predicate of (read index, offset) chooses reads that fail
//     with ErrInjectedRead; reads are counted from 0 when it is set.
//   - ArmPowerLoss(op): the write or sync numbered `op` (writes and syncs counted
//     together from 0, see Ops()) fails with ErrPowerLoss, and so does every call of
//     every file of the disk afterwards, reads included: the process is dead.
//   - Crash(plan): the power loss itself. The file becomes the durable bytes plus
//     the pending writes the plan keeps, applied in the order they were issued (so
//     writes to one place keep their order); the newest pending write may be torn,
//     keeping only some of its 512-byte sectors. Afterwards the disk works again
//     and holds that image as durable; new files can be opened on it.
//
// Locks: each file opened on the disk takes locks of its own, as each open of a
// file does on the operating system (OsFile::Lock); closing or destroying the file,
// or a power loss, releases them.
//
// Thread-safety: all operations lock the disk; any thread may use it.
#ifndef VEXA_TESTUTIL_FAULT_DISK_H_
#define VEXA_TESTUTIL_FAULT_DISK_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <random>
#include <vector>

#include "src/storage/os_file.h"

namespace vexa::core {

namespace detail {
struct FaultDiskState;
}  // namespace detail

inline constexpr ErrorDef ErrInjectedWrite{"InjectedWrite", "injected write failure"};
inline constexpr ErrorDef ErrInjectedSync{"InjectedSync", "injected sync failure"};
inline constexpr ErrorDef ErrInjectedRead{"InjectedRead", "injected read failure"};
inline constexpr ErrorDef ErrPowerLoss{"PowerLoss", "simulated power loss"};

// Tearing granularity: a torn write keeps or loses whole sectors.
inline constexpr uint32_t FaultSectorSize = 512;
// Writes that would grow the file beyond this fail as a real file system would.
inline constexpr uint64_t FaultDiskMaxSize = uint64_t{1} << 30;

class FaultDisk {
 public:
  // Which pending writes reach the file at a power loss.
  struct CrashPlan {
    // keep[i] for the i-th pending write, oldest first; missing entries are lost.
    std::vector<bool> keep;
    // For the newest pending write, when kept: the sectors that reach the file
    // (sector j covers bytes [j * 512, (j + 1) * 512) of the write). Empty means the
    // whole write.
    std::vector<bool> torn;
  };

  // A disk whose durable content is `image` (empty: a missing file).
  explicit FaultDisk(std::vector<uint8_t> image = {});

  // A file on this disk. The disk's state is shared: the file stays usable after
  // the FaultDisk object is gone.
  std::unique_ptr<OsFile> Open() const;

  // Fails the writes for which fn(write index, offset, length) is true; the write
  // index counts writes from 0 (Writes()). nullptr removes the fault.
  void SetWriteFault(std::function<bool(uint64_t, uint64_t, size_t)> fn);
  // Fails the reads for which fn(read index, offset) is true; nullptr removes it.
  void SetReadFault(std::function<bool(uint64_t, uint64_t)> fn);
  // Fails the syncs for which fn(sync index) is true.
  void SetSyncFault(std::function<bool(uint64_t)> fn);
  // Simulates a power loss at operation `op` (writes and syncs counted together).
  void ArmPowerLoss(uint64_t op);
  // True once an armed power loss has happened (until Crash).
  bool Lost() const;

  uint64_t Writes() const;
  uint64_t Syncs() const;
  uint64_t Ops() const;
  size_t PendingWrites() const;

  // What a reader sees now, and what would survive a power loss that kept nothing.
  std::vector<uint8_t> Contents() const;
  std::vector<uint8_t> Durable() const;

  // A random plan: each pending write kept with probability 1/2; when `tear` is set
  // and the newest is kept, each of its sectors kept with probability 1/2.
  CrashPlan RandomPlan(std::mt19937_64& rng, bool tear) const;
  // The power loss (see above). Clears the armed power loss; keeps the counters and
  // the fault predicates.
  void Crash(const CrashPlan& plan);

 private:
  std::shared_ptr<detail::FaultDiskState> s_;
};

}  // namespace vexa::core

#endif  // VEXA_TESTUTIL_FAULT_DISK_H_
