/* SPDX-License-Identifier: MIT */
// String tables as comparable values, for assertions.
#ifndef CONFIGURATION_EVENT_TESTS_TABLES_H
#define CONFIGURATION_EVENT_TESTS_TABLES_H

#include <glib.h>

#include <map>
#include <string>

namespace testing_support {

using Table = std::map<std::string, std::string>;

// Copies a string-to-string GHashTable into an ordered map, so that two tables compare equal
// whatever order their buckets give. Keys and values must be non-null C strings; the table itself
// stays as it was.
inline Table table_of(GHashTable *table) {
  Table result;
  GHashTableIter iter;
  gpointer key = nullptr;
  gpointer value = nullptr;
  g_hash_table_iter_init(&iter, table);
  while (g_hash_table_iter_next(&iter, &key, &value))
    result.emplace(static_cast<const char *>(key), static_cast<const char *>(value));
  return result;
}

}  // namespace testing_support

#endif  // CONFIGURATION_EVENT_TESTS_TABLES_H
