// SPDX-License-Identifier: MIT
// The view built without the store (a cross build lacking the target's
// libsqlite3): --database is taken, and the API says there is no history.
#include "history_api.h"

namespace view {

namespace {
constexpr const char *missing = "this build has no history (built without SQLite)";
}

ApiAnswer answer_api(const std::string &, std::string_view, const std::string &, std::string *) {
  return api_error(404, missing);
}

std::string check_database(const std::string &) { return missing; }

std::string database_name(const std::string &) { return "(none)"; }

bool history_built() { return false; }

}  // namespace view
