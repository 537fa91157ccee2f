// Built against the installed package only: the public headers are the whole
// surface, and the storage core's headers are not there to be included.
#include <cstdio>
#include <string>

#include <vexa/vexa.h>

// clang-format off
#if __has_include("src/catalog/stored_table.h") || __has_include("src/db/database.h") || \
    __has_include("src/catalog/field_types.h") || __has_include("src/storage/page.h") || \
    __has_include("src/model/model_info.h") || __has_include("src/query/query_engine.h")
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
