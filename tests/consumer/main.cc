// Built against the installed package only: the public headers are the whole
// surface, and the storage core's headers are not there to be included.
#include <cstdio>
#include <string>

#include <vexa/vexa.h>

// clang-format off
#if __has_include("DB/core/table.h") || __has_include("DB/core/db.h") || \
    __has_include("DB/core/types/types.h") || __has_include("DB/core/page/base_page.h") || \
    __has_include("DB/types.h") || __has_include("DB/query.h")
// clang-format on
#error "internal headers are visible to an application"
#endif

struct Person : vexa::BaseModel {
  std::string Name;
  int64_t Age = 0;
};
VEXA_MODEL(Person, vexa::base<vexa::BaseModel>, (Name, "32byte"), (Age, "8byte"));

int main() {
  vexa::Error e = vexa::Error::Wrap("vexa: open x.db", vexa::Error::Msg("boom"));
  const vexa::TypeDesc& person = vexa::TypeOf<Person>();
  std::printf("%s; %s has %zu fields\n", e.Text().c_str(), std::string(person.name).c_str(),
              person.fields.size());
  return e.Text() == "vexa: open x.db: boom" && person.fields.size() == 3 ? 0 : 1;
}
