// Does not compile: an annotation that is not a string literal.
#include <string>

#include <vexa/vexa.h>

const char* ageTag = "8byte";

struct Person : vexa::BaseModel {
  std::string Name;
  int64_t Age = 0;
};
VEXA_MODEL(Person, vexa::base<vexa::BaseModel>, (Name, "32byte"), (Age, ageTag));

int main() {
  auto db = vexa::DB::Open("x.db");
  auto t = vexa::UseTable<Person>(**db);
  return t.has_value() ? 0 : 1;
}
