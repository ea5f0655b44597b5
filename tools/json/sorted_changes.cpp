// SPDX-License-Identifier: MIT
#include "sorted_changes.h"

#include "configuration_event.h"

#include <algorithm>

namespace json {

// Parses the change string into a hash table that this object keeps, then collects views of its
// keys and values and sorts them, since a hash table is walked in no set order. The views borrow
// the table's strings.
SortedChanges::SortedChanges(const char *change_string)
    : table_{configuration_event_get_hashtable_from_change_string(change_string)} {
  pairs_.reserve(g_hash_table_size(table_.get()));
  GHashTableIter iter;
  gpointer key = nullptr;
  gpointer value = nullptr;
  g_hash_table_iter_init(&iter, table_.get());
  while (g_hash_table_iter_next(&iter, &key, &value))
    pairs_.emplace_back(static_cast<const char *>(key), static_cast<const char *>(value));
  // string_view compares bytes as unsigned, as strcmp does.
  std::sort(pairs_.begin(), pairs_.end(), [](const Pair &left, const Pair &right) { return left.first < right.first; });
}

}  // namespace json
