// Quick start: describe a record type, open a database file, insert, commit, read back.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>

#include <vexa/vexa.h>

// A record type: embedding vexa::BaseModel gives it the key column "_id" (field ID).
struct Person : vexa::BaseModel {
  std::string Name;
  int64_t Age = 0;
};
// Its description, once, beside it: the fields and their column types.
VEXA_MODEL(Person, vexa::base<vexa::BaseModel>, (Name, "32byte"), (Age, "8byte"));

// Every operation returns a vexa::Result: the value, or an error to print. Its
// text tells the whole story; a fixed error (vexa::ErrTableExists, ...) also has a
// name, and err.Is(vexa::ErrClosed) picks one out.
[[noreturn]] void fail(const vexa::Error& e) {
  std::fprintf(stderr, "%s [%s]\n", e.Text().c_str(), std::string(e.Name()).c_str());
  std::exit(1);
}
template <class T>
T ok(vexa::Result<T> r) {
  if (!r) fail(r.error());
  return std::move(*r);
}
void ok(vexa::Result<void> r) {
  if (!r) fail(r.error());
}

int main() {
  auto db = ok(vexa::DB::Open("quickstart.db"));  // created when missing
  auto people = ok(vexa::UseTable<Person>(*db));  // the table "person"

  for (auto [name, age] : {std::pair{"Ann", 34}, {"Bob", 27}, {"Cy", 41}}) {
    Person p;
    p.Name = name;
    p.Age = age;
    ok(people.Insert(p));  // p.ID is now the record's key: 1, 2, 3
  }
  ok(db->Commit());  // durable from here on

  if (auto bob = ok(people.Get(2))) std::printf("key 2: %s\n", bob->Name.c_str());
  for (const Person& p : ok(people.Query().Where("Age", ">", 30).OrderBy("Age").All()))
    std::printf("over 30: %s, %lld\n", p.Name.c_str(), static_cast<long long>(p.Age));

  ok(db->Close());
}
