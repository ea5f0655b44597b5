// Parses any bytes as a change string, as receivers get such text from the
// wire, and checks the table against the plain g_strcompress reading of the
// same text: the fast scans must agree with it on every input.
#include "change_string_reference.h"
#include "configuration_event.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>

namespace {

std::map<std::string, std::string> entries_of(GHashTable *table) {
  std::map<std::string, std::string> entries;
  GHashTableIter iter;
  gpointer key;
  gpointer value;
  g_hash_table_iter_init(&iter, table);
  while (g_hash_table_iter_next(&iter, &key, &value))
    entries.emplace(static_cast<const char *>(key), static_cast<const char *>(value));
  g_hash_table_unref(table);
  return entries;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  const std::string text(reinterpret_cast<const char *>(data), size);  // the copy ends in NUL
  const auto ours = entries_of(configuration_event_get_hashtable_from_change_string(text.c_str()));
  const auto reference = entries_of(configuration_event::bench::reference_parse(text.c_str()));
  if (ours != reference) {
    std::fprintf(stderr, "parse differs from the reference: %zu entries against %zu\n", ours.size(),
                 reference.size());
    std::abort();
  }
  return 0;
}
