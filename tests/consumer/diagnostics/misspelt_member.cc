// Does not compile: the description names a member the record does not have.
#include <string>

#include <vexa/vexa.h>

struct Person : vexa::BaseModel {
  std::string Name;
  int64_t Age = 0;
};
VEXA_MODEL(Person, vexa::base<vexa::BaseModel>, (Name, "32byte"), (Agee, "8byte"));

int main() {
  auto db = vexa::DB::Open("x.db");
  auto t = vexa::UseTable<Person>(**db);
  return t.has_value() ? 0 : 1;
}
