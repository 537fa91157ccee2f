// The start-up routine of the index registry. Each handler's registration function
// lives in the handler's own file; this routine only calls them.
#include "src/index/btree_handler.h"
#include "src/index/compose_handler.h"
#include "src/index/primary_handler.h"
#include "src/index/registry.h"
#include "src/index/time_handler.h"

namespace vexa::index {

void RegisterAll(ComposeType& c) {
  RegisterPrimaryHandler(c);
  RegisterBTreeHandler(c);
  RegisterComposeHandler(c);
  RegisterTimeHandler(c);
}

}  // namespace vexa::index
