// SPDX-License-Identifier: MIT
// The change string entry points; the text format is in change_string_format.h.
#include "change_string_format.h"
#include "internal.h"

using namespace configuration_event;

namespace configuration_event {

// A handle that sends many events reuses one buffer; one grown for an
// unusually large change string is let go.
void recycle_change_string(ConfigurationEvent *handle, GStringPtr text) noexcept {
  constexpr gsize kept_up_to = 64 * 1024;
  if (!text || handle->spare_change_string || text->allocated_len > kept_up_to) return;
  g_string_truncate(text.get(), 0);
  handle->spare_change_string = std::move(text);
}

}  // namespace configuration_event

void configuration_event_initialize_change_string(ConfigurationEvent *handle) noexcept {
  if (handle == nullptr) return;
  if (handle->change_string)
    g_string_truncate(handle->change_string.get(), 0);
  else if (handle->spare_change_string)
    handle->change_string = std::move(handle->spare_change_string);
  else
    handle->change_string.reset(g_string_new(nullptr));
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
