#include <vexa/db.h>

#include "src/db/database.h"

namespace vexa {

DB::DB(std::unique_ptr<core::DB> coreDB) : coreDB_(std::move(coreDB)) {}

DB::~DB() = default;

Result<std::unique_ptr<DB>> DB::Open(const std::string& path) {
  Result<std::unique_ptr<core::DB>> c = core::DB::Open(path);
  if (!c) return Fail(Error::Wrap(util::Sprintf("vexa: open %s", path.c_str()), c.error()));
  return std::unique_ptr<DB>(new DB(std::move(*c)));
}

Result<void> DB::Close() { return coreDB_->Close(); }

void DB::SetAutoCommitDelay(std::chrono::nanoseconds d) { coreDB_->SetAutoCommitDelay(d); }

void DB::SetDirtyThreshold(int threshold) { coreDB_->SetDirtyThreshold(threshold); }

Result<void> DB::Commit() { return coreDB_->Commit(); }

}  // namespace vexa
