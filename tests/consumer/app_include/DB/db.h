// The application's own DB/db.h: the same path as a header of vexa's old source tree.
// The application's code must get this one, and vexa's headers must not.
#ifndef CONSUMER_APP_DB_DB_H_
#define CONSUMER_APP_DB_DB_H_

namespace app {
// Where the application keeps its settings.
inline constexpr const char* kSettingsTable = "settings";
}  // namespace app

#endif  // CONSUMER_APP_DB_DB_H_
