// The start-up routine of the index registry. Each handler's registration function
// lives in the handler's own file; this routine only calls them.
#include "DB/core/index/ientry.h"

namespace vexa::index {

void RegisterAll(ComposeType& c) {
  (void)c;
}

}  // namespace vexa::index
