// The application's own table.h, beside vexa's <vexa/table.h>.
#ifndef CONSUMER_APP_TABLE_H_
#define CONSUMER_APP_TABLE_H_

namespace app {
// The application's own notion of a table: a name and a row count.
struct Table {
  const char* name;
  long rows;
};
}  // namespace app

#endif  // CONSUMER_APP_TABLE_H_
