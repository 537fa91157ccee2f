#include <vexa/db.h>

#include "src/db/database.h"
#include "src/model/table_state.h"

namespace vexa {

namespace detail {

Result<void> DBState::CheckOpen(std::string_view op) const {
  if (!closed.load()) return {};
  return Fail(Error::Wrap(std::string(op), ErrClosed));
}

}  // namespace detail

DB::DB(std::shared_ptr<detail::DBState> state) : state_(std::move(state)) {}

DB::~DB() {
  // The core database stays in memory for the tables and queries still holding it,
  // closed: they get ErrClosed.
  if (!state_->closed.exchange(true)) (void)state_->core->Close();
}

Result<std::unique_ptr<DB>> DB::Open(const std::string& path) {
  Result<std::unique_ptr<core::DB>> c = core::DB::Open(path);
  if (!c) return Fail(Error::Wrap(util::Sprintf("vexa: open %s", path.c_str()), c.error()));
  return std::unique_ptr<DB>(new DB(std::make_shared<detail::DBState>(std::move(*c))));
}

Result<void> DB::Close() {
  state_->closed = true;
  return state_->core->Close();
}

void DB::SetAutoCommitDelay(std::chrono::nanoseconds d) { state_->core->SetAutoCommitDelay(d); }

void DB::SetDirtyThreshold(int threshold) { state_->core->SetDirtyThreshold(threshold); }

Result<void> DB::Commit() { return state_->core->Commit(); }

}  // namespace vexa
