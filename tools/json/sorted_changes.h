/* SPDX-License-Identifier: MIT */
// The pairs of a change string ("configuration_changes"), parsed by the
// library and sorted by key in byte order: what every tool shows of them.
#ifndef CONFIGURATION_EVENT_TOOLS_SORTED_CHANGES_H
#define CONFIGURATION_EVENT_TOOLS_SORTED_CHANGES_H

#include <glib.h>

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace json {

class SortedChanges {
 public:
  using Pair = std::pair<std::string_view, std::string_view>;

  explicit SortedChanges(const char *change_string);

  // Views into the parsed table, valid while this lives.
  std::vector<Pair>::const_iterator begin() const noexcept { return pairs_.begin(); }
  std::vector<Pair>::const_iterator end() const noexcept { return pairs_.end(); }
  std::size_t size() const noexcept { return pairs_.size(); }

 private:
  struct TableUnref {
    void operator()(GHashTable *table) const noexcept { g_hash_table_unref(table); }
  };

  std::unique_ptr<GHashTable, TableUnref> table_;
  std::vector<Pair> pairs_;
};

// An event's raw change string, the value of "configuration_changes" in
// values (pairs of strings; the last, should the key come twice), or null
// when it has none.
template <typename Pairs>
const std::string *change_string_of(const Pairs &values) {
  const std::string *found = nullptr;
  for (const auto &[key, value] : values)
    if (key == "configuration_changes") found = &value;
  return found;
}

}  // namespace json

#endif  // CONFIGURATION_EVENT_TOOLS_SORTED_CHANGES_H
