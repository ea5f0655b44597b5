// The change string entry points; the text format is in change_string_format.h.
#include "change_string_format.h"
#include "internal.h"

using namespace configuration_event;

void configuration_event_initialize_change_string(ConfigurationEvent *handle) noexcept {
  if (handle != nullptr) handle->change_string.reset(g_string_new(nullptr));
}

// A send consumes the change string, so a handle may hold none here.
void configuration_event_append_escaped_pair_to_change_string(ConfigurationEvent *handle,
                                                              const gchar *key,
                                                              const gchar *value) noexcept {
  if (handle == nullptr || key == nullptr || value == nullptr) return;
  if (!handle->change_string) configuration_event_initialize_change_string(handle);
  change_string::append_pair(*handle->change_string, key, value);
}

GHashTable *configuration_event_get_hashtable_from_change_string(const gchar *change_string) noexcept {
  return change_string::parse(change_string);
}
