// Does not compile: a record type without VEXA_MODEL bound to a table.
#include <string>

#include <vexa/vexa.h>

struct Undescribed : vexa::BaseModel {
  std::string Name;
};

int main() {
  auto db = vexa::DB::Open("x.db");
  auto t = vexa::UseTable<Undescribed>(**db);
  return t.has_value() ? 0 : 1;
}
