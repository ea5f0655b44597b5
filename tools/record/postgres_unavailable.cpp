// SPDX-License-Identifier: MIT
// A build without libpq (a cross build may lack the target's): PostgreSQL
// URIs are refused with the reason.
#include "backends.h"

namespace record {

std::unique_ptr<Store> open_postgres_store(const std::string &, const std::string &name, Access, GError **error,
                                           ReadBound) {
  g_set_error(error, RECORD_STORE_ERROR, static_cast<int>(StoreError::unavailable),
              "cannot open the database %s: this build has no PostgreSQL support (built without libpq)",
              name.c_str());
  return nullptr;
}

std::string redacted_postgres_uri(const std::string &, const std::string &) {
  return "a PostgreSQL database (this build cannot read its connection string)";
}

}  // namespace record
