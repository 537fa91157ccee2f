// libFuzzer entry point; the target's body and its input format: fuzz/lib/targets.h.
#include "fuzz/lib/targets.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  vexa::fuzz::FuzzDatabase({data, size});
  return 0;
}
