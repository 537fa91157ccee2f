// Built against the installed package only, with the application's own DB/db.h and
// table.h on its include path ahead of vexa's: the public headers are the whole
// surface, they name each other as <vexa/...>, and nothing of the engine is there to
// be included.
#include <cstdio>
#include <string>

#include "DB/db.h"
#include "table.h"

#include <vexa/vexa.h>

// clang-format off
#if __has_include("src/catalog/stored_table.h") || __has_include("src/db/database.h") || \
    __has_include("src/catalog/field_types.h") || __has_include("src/storage/page.h") || \
    __has_include("src/model/model_info.h") || __has_include("src/query/query_engine.h") || \
    __has_include("src/model/internal_access.h") || __has_include("src/util/error.h") || \
    __has_include("src/query/query_spec.h") || __has_include(<vexa/query.h>)
// clang-format on
#error "internal headers are visible to an application"
#endif

struct Person : vexa::BaseModel {
  std::string Name;
  int64_t Age = 0;
};
VEXA_MODEL(Person, vexa::base<vexa::BaseModel>, (Name, "32byte"), (Age, "8byte"));

namespace {

int failures = 0;

void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "consumer: %s\n", what);
    ++failures;
  }
}

}  // namespace

int main() {
  // The application's own headers are the ones it included.
  app::Table settings{app::kSettingsTable, 0};
  check(std::string(settings.name) == "settings", "the application's DB/db.h and table.h");

  auto db = vexa::DB::Open("consumer.db");
  if (!db) {
    std::fprintf(stderr, "%s\n", db.error().Text().c_str());
    return 1;
  }
  auto people = vexa::UseTable<Person>(**db);
  check(people.has_value(), "UseTable");
  if (!people) return 1;
  Person p;
  p.Name = "Ann";
  p.Age = 34;
  check(people->Insert(p).has_value() && p.ID == 1, "Insert");
  auto ann = people->Get(p.ID);
  check(ann && *ann && (*ann)->Name == "Ann", "Get");

  // Fixed errors by their constants and names.
  auto tooLong = vexa::UseTable<Person>(**db, "a_table_name_of_more_than_24_bytes");
  check(!tooLong && tooLong.error().Is(vexa::ErrTableNameTooLong) &&
            tooLong.error().Name() == "TableNameTooLong",
        "vexa::ErrTableNameTooLong");

  // A table and a query left behind by their database.
  vexa::Query<Person> adults = people->Query().Where("Age", ">=", 18);
  db->reset();
  auto insert = people->Insert(p);
  check(!insert && insert.error().Is(vexa::ErrClosed), "Insert after the database went");
  auto count = adults.Count();
  check(!count && count.error().Is(vexa::ErrClosed), "Count after the database went");

  std::printf("consumer: %s\n", failures == 0 ? "ok" : "FAILED");
  return failures == 0 ? 0 : 1;
}
