/*
 * Simulates a disk in memory, keeping the bytes that survive a power loss apart from those a
 * reader sees. Files opened on the disk share one state under one mutex: a write changes the
 * current image and queues a pending copy, and a sync makes the current image durable. Crash
 * rebuilds the file from the durable image and the pending writes a plan keeps. Injected faults
 * are checked before a write or sync touches either image.
 */
#include "testutil/fault_disk.h"

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <optional>

namespace vexa::core {

namespace detail {

// Owned jointly by the FaultDisk and its open files, and guarded by mu. Between operations,
// current equals durable with the pending writes applied in order.
struct FaultDiskState {
  struct Write {
    uint64_t offset;
    std::vector<uint8_t> data;
  };

  std::mutex mu;
  std::vector<uint8_t> durable;
  std::vector<uint8_t> current;  // durable with every pending write applied
  std::vector<Write> pending;
  std::function<bool(uint64_t, uint64_t, size_t)> writeFault;
  std::function<bool(uint64_t)> syncFault;
  std::function<bool(uint64_t, uint64_t)> readFault;
  uint64_t reads = 0;
  uint64_t writes = 0;
  uint64_t syncs = 0;
  uint64_t ops = 0;
  bool armed = false;
  uint64_t lossAt = 0;
  bool lost = false;
  // Locks held by the files open on the disk; `epoch` moves at a power loss, which
  // ends every lock taken before it.
  int sharedLocks = 0;
  bool exclusiveLock = false;
  uint64_t epoch = 0;

  // Counts one write or sync; true when it is the one that loses power.
  bool powerFails() {
    // The number is taken before the comparison: with lossAt 2, operations 0 and 1 pass and the
    // third fails. The match is exact, so arming a number already passed has no effect. Once set,
    // lost stays set until Crash.
    uint64_t op = ops++;
    if (armed && op == lossAt) lost = true;
    return lost;
  }

  static void apply(std::vector<uint8_t>& image, uint64_t offset, const uint8_t* data, size_t len) {
    // A write beyond the end fills the gap with zeros: 10 bytes at offset 512 of a 100-byte image
    // make it 522 bytes long, with bytes 100 to 511 zero. In a crash, the same happens where an
    // earlier write that grew the file was dropped.
    if (image.size() < offset + len) image.resize(offset + len, 0);
    std::copy_n(data, len, image.begin() + static_cast<ptrdiff_t>(offset));
  }
};

}  // namespace detail

namespace {

// One open handle. Its closed flag and lock are its own, while the bytes, counters and faults
// belong to the shared state.
class FaultFile final : public OsFile {
 public:
  explicit FaultFile(std::shared_ptr<detail::FaultDiskState> state) : s_(std::move(state)) {}
  ~FaultFile() override {
    // After Close this releases nothing, since held_ is already empty.
    std::lock_guard<std::mutex> l(s_->mu);
    unlock();
  }

  Result<void> ReadAt(uint64_t offset, std::span<uint8_t> buf) override;
  Result<void> WriteAt(uint64_t offset, std::span<const uint8_t> buf) override;
  Result<void> WriteAtV(uint64_t offset, std::span<const std::span<const uint8_t>> bufs) override;
  Result<uint64_t> Size() override;
  Result<void> Sync() override;
  Result<void> Lock(LockMode mode) override;
  Result<void> Close() override;

 private:
  // Releases this file's lock; the disk's mutex is held.
  void unlock();

  std::shared_ptr<detail::FaultDiskState> s_;
  bool closed_ = false;
  std::optional<LockMode> held_;
  uint64_t heldEpoch_ = 0;
};

void FaultFile::unlock() {
  detail::FaultDiskState* st = s_.get();
  // A lock from an older epoch was already dropped when Crash reset the counts; releasing it again
  // would take sharedLocks from 0 to -1 or free another file's exclusive lock.
  if (held_ && heldEpoch_ == st->epoch) {
    if (*held_ == LockMode::Exclusive)
      st->exclusiveLock = false;
    else
      --st->sharedLocks;
  }
  held_.reset();
}

Result<void> FaultFile::Lock(LockMode mode) {
  detail::FaultDiskState* st = s_.get();
  std::lock_guard<std::mutex> l(st->mu);
  if (closed_) return Fail(util::ErrClosed);
  if (st->lost) return Fail(ErrPowerLoss);
  // Gives up this file's own lock first, so that changing from shared to exclusive does not
  // conflict with itself. A refused request therefore leaves the file with no lock.
  unlock();
  if (st->exclusiveLock || (mode == LockMode::Exclusive && st->sharedLocks > 0))
    return Fail(util::ErrLocked);
  if (mode == LockMode::Exclusive)
    st->exclusiveLock = true;
  else
    ++st->sharedLocks;
  held_ = mode;
  heldEpoch_ = st->epoch;
  return {};
}

Result<void> FaultFile::ReadAt(uint64_t offset, std::span<uint8_t> buf) {
  detail::FaultDiskState* st = s_.get();
  std::lock_guard<std::mutex> l(st->mu);
  if (closed_) return Fail(util::ErrClosed);
  if (st->lost) return Fail(ErrPowerLoss);
  // The index advances only while a predicate is set, and a read that then runs past the end has
  // been counted as well.
  if (st->readFault && st->readFault(st->reads++, offset)) return Fail(ErrInjectedRead);
  // There are no partial reads: 10 bytes at offset 95 of a 100-byte file fail, and nothing is
  // copied. Testing the offset first keeps the subtraction from wrapping.
  if (offset >= st->current.size() || st->current.size() - offset < buf.size()) {
    return Fail(util::ErrEOF);
  }
  std::copy_n(st->current.begin() + static_cast<ptrdiff_t>(offset), buf.size(), buf.begin());
  return {};
}

Result<void> FaultFile::WriteAt(uint64_t offset, std::span<const uint8_t> buf) {
  const std::span<const uint8_t> one[] = {buf};
  return WriteAtV(offset, one);
}

// One write, however many buffers: one operation, one fault check, all or nothing
// when it fails. Each buffer becomes a pending write of its own, so that a power
// loss may keep any of them (the pages of a run reach the disk independently).
Result<void> FaultFile::WriteAtV(uint64_t offset, std::span<const std::span<const uint8_t>> bufs) {
  detail::FaultDiskState* st = s_.get();
  std::lock_guard<std::mutex> l(st->mu);
  if (closed_) return Fail(util::ErrClosed);
  size_t total = 0;
  for (std::span<const uint8_t> b : bufs) total += b.size();
  // Taken before the checks below, so a write that fails still uses up its index.
  uint64_t index = st->writes++;
  // The write that loses power is never queued, so no crash plan can keep any part of it.
  if (st->powerFails()) return Fail(ErrPowerLoss);
  if (st->writeFault && st->writeFault(index, offset, total)) {
    return Fail(ErrInjectedWrite);
  }
  // Comparing against the room left avoids a wrap in offset + total. It runs before the loop so
  // that a refused write leaves both images unchanged.
  if (offset > FaultDiskMaxSize || FaultDiskMaxSize - offset < total) {
    return Fail(Error::Errno("write", "fault disk", EFBIG));
  }
  // Buffers are laid end to end. Sizes 16384, 0 and 16384 at offset 49152 queue two pending
  // writes, at 49152 and 65536; the empty one takes no place in a crash plan.
  for (std::span<const uint8_t> b : bufs) {
    if (b.empty()) continue;
    detail::FaultDiskState::apply(st->current, offset, b.data(), b.size());
    st->pending.push_back({offset, std::vector<uint8_t>(b.begin(), b.end())});
    offset += b.size();
  }
  return {};
}

Result<uint64_t> FaultFile::Size() {
  detail::FaultDiskState* st = s_.get();
  std::lock_guard<std::mutex> l(st->mu);
  if (closed_) return Fail(util::ErrClosed);
  if (st->lost) return Fail(ErrPowerLoss);
  return static_cast<uint64_t>(st->current.size());
}

Result<void> FaultFile::Sync() {
  detail::FaultDiskState* st = s_.get();
  std::lock_guard<std::mutex> l(st->mu);
  if (closed_) return Fail(util::ErrClosed);
  uint64_t index = st->syncs++;
  if (st->powerFails()) return Fail(ErrPowerLoss);
  if (st->syncFault && st->syncFault(index)) return Fail(ErrInjectedSync);
  // current already includes each pending write, so one copy makes them all durable. A sync that
  // failed above leaves them queued, and a later one can still complete them.
  st->durable = st->current;
  st->pending.clear();
  return {};
}

Result<void> FaultFile::Close() {
  detail::FaultDiskState* st = s_.get();
  std::lock_guard<std::mutex> l(st->mu);
  if (closed_) return Fail(util::ErrClosed);
  closed_ = true;
  unlock();
  return {};
}

}  // namespace

FaultDisk::FaultDisk(std::vector<uint8_t> image) : s_(std::make_shared<detail::FaultDiskState>()) {
  s_->durable = image;
  s_->current = std::move(image);
}

std::unique_ptr<OsFile> FaultDisk::Open() const { return std::make_unique<FaultFile>(s_); }

// The predicate runs with the disk's mutex held, so it must not call back into this FaultDisk; the
// mutex is not recursive. The same holds for the read and sync predicates.
void FaultDisk::SetWriteFault(std::function<bool(uint64_t, uint64_t, size_t)> fn) {
  std::lock_guard<std::mutex> l(s_->mu);
  s_->writeFault = std::move(fn);
}

void FaultDisk::SetReadFault(std::function<bool(uint64_t, uint64_t)> fn) {
  std::lock_guard<std::mutex> l(s_->mu);
  s_->readFault = std::move(fn);
  // Only reads restart at 0; write and sync indexes go on counting from the disk's creation.
  s_->reads = 0;
}

void FaultDisk::SetSyncFault(std::function<bool(uint64_t)> fn) {
  std::lock_guard<std::mutex> l(s_->mu);
  s_->syncFault = std::move(fn);
}

// The number is absolute. To fail the third operation from now, pass Ops() + 2.
void FaultDisk::ArmPowerLoss(uint64_t op) {
  std::lock_guard<std::mutex> l(s_->mu);
  s_->armed = true;
  s_->lossAt = op;
}

bool FaultDisk::Lost() const {
  std::lock_guard<std::mutex> l(s_->mu);
  return s_->lost;
}

uint64_t FaultDisk::Writes() const {
  std::lock_guard<std::mutex> l(s_->mu);
  return s_->writes;
}

uint64_t FaultDisk::Syncs() const {
  std::lock_guard<std::mutex> l(s_->mu);
  return s_->syncs;
}

uint64_t FaultDisk::Ops() const {
  std::lock_guard<std::mutex> l(s_->mu);
  return s_->ops;
}

size_t FaultDisk::PendingWrites() const {
  std::lock_guard<std::mutex> l(s_->mu);
  return s_->pending.size();
}

std::vector<uint8_t> FaultDisk::Contents() const {
  std::lock_guard<std::mutex> l(s_->mu);
  return s_->current;
}

std::vector<uint8_t> FaultDisk::Durable() const {
  std::lock_guard<std::mutex> l(s_->mu);
  return s_->durable;
}

// The plan fits the pending writes of this moment; writes queued afterwards lie beyond keep and
// are lost. Equal generator states and equal pending writes give equal plans.
FaultDisk::CrashPlan FaultDisk::RandomPlan(std::mt19937_64& rng, bool tear) const {
  std::lock_guard<std::mutex> l(s_->mu);
  CrashPlan plan;
  plan.keep.resize(s_->pending.size());
  for (size_t i = 0; i < plan.keep.size(); ++i) plan.keep[i] = (rng() & 1) != 0;
  if (tear && !plan.keep.empty() && plan.keep.back()) {
    size_t len = s_->pending.back().data.size();
    // Rounds up, so a 1000-byte write has two sectors, the second holding 488 bytes.
    plan.torn.resize((len + FaultSectorSize - 1) / FaultSectorSize);
    for (size_t j = 0; j < plan.torn.size(); ++j) plan.torn[j] = (rng() & 1) != 0;
  }
  return plan;
}

void FaultDisk::Crash(const CrashPlan& plan) {
  std::lock_guard<std::mutex> l(s_->mu);
  // Starts from the durable bytes, since current already contains the writes that may be dropped.
  std::vector<uint8_t> image = s_->durable;
  const size_t n = s_->pending.size();
  for (size_t i = 0; i < n; ++i) {
    if (i >= plan.keep.size() || !plan.keep[i]) continue;
    const detail::FaultDiskState::Write& w = s_->pending[i];
    // A torn list touches only the last pending write; earlier ones are kept whole or lost.
    if (i + 1 < n || plan.torn.empty()) {
      detail::FaultDiskState::apply(image, w.offset, w.data.data(), w.data.size());
      continue;
    }
    // The newest write, torn: only the chosen sectors reach the file.
    for (size_t j = 0; j * FaultSectorSize < w.data.size(); ++j) {
      if (j >= plan.torn.size() || !plan.torn[j]) continue;
      size_t from = j * FaultSectorSize;
      size_t len = std::min<size_t>(FaultSectorSize, w.data.size() - from);
      detail::FaultDiskState::apply(image, w.offset + from, w.data.data() + from, len);
    }
  }
  s_->durable = image;
  s_->current = std::move(image);
  s_->pending.clear();
  s_->armed = false;
  s_->lost = false;
  s_->sharedLocks = 0;
  s_->exclusiveLock = false;
  // Marks locks taken before the crash as void, to match the counts just cleared. Handles opened
  // earlier are not closed and can lock again.
  ++s_->epoch;
}

}  // namespace vexa::core
