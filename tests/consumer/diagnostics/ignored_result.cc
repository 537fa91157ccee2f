// Compiles, with a warning for each result left unread: Insert's and Commit's.
#include <string>

#include <vexa/vexa.h>

struct Person : vexa::BaseModel {
  std::string Name;
};
VEXA_MODEL(Person, vexa::base<vexa::BaseModel>, (Name, "32byte"));

int main() {
  auto db = vexa::DB::Open("x.db");
  auto people = vexa::UseTable<Person>(**db);
  Person p;
  people->Insert(p);
  (*db)->Commit();
}
