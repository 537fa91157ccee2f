// Links against the installed vexa package and uses its public surface.
#include <cstdio>

#include "DB/core/util/error.h"

int main() {
  vexa::Error e = vexa::Error::Wrap("vexa: open x.db", vexa::Error::Msg("boom"));
  std::printf("%s\n", e.Text().c_str());
  return e.Text() == "vexa: open x.db: boom" ? 0 : 1;
}
