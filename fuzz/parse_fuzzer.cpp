// SPDX-License-Identifier: MIT
// Parses any bytes as a change string, as receivers get such text from the
// wire, and checks the table against the plain g_strcompress reading of the
// same text: the fast scans must agree with it on every input.
#include "change_string_reference.h"
#include "configuration_event.h"
#include "tables.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

testing_support::Table entries_of(GHashTable *table) {
  testing_support::Table entries = testing_support::table_of(table);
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
