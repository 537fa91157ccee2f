// The start-up routine of the index registry. Each handler's registration function
// lives in the handler's own file; this routine only calls them.
#include "DB/core/index/btree_handler.h"
#include "DB/core/index/compose_handler.h"
#include "DB/core/index/ientry.h"
#include "DB/core/index/primary_handler.h"
#include "DB/core/index/time_handler.h"

namespace vexa::index {

void RegisterAll(ComposeType& c) {
  RegisterPrimaryHandler(c);
  RegisterBTreeHandler(c);
  RegisterComposeHandler(c);
  RegisterTimeHandler(c);
}

}  // namespace vexa::index
