// Parses any bytes as a change string; receivers get such text from the wire.
#include "configuration_event.h"

#include <cstddef>
#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  const std::string text(reinterpret_cast<const char *>(data), size);  // the copy ends in NUL
  GHashTable *const table = configuration_event_get_hashtable_from_change_string(text.c_str());
  g_hash_table_unref(table);
  return 0;
}
