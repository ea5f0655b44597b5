// SPDX-License-Identifier: MIT
// A C++ client of an installed configuration_event: lets the handle own its
// producer, sends one change of each type over the local event service and
// checks what a receiver got. Exits non-zero on anything unexpected.
#include <configuration_event.h>
#include <local_event_service.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

namespace {

struct Received {
  std::vector<std::string> types;
  std::map<std::string, std::string> last_change;
};

void on_event(const LocalEventNotification *notification, gpointer data) noexcept {
  auto &received = *static_cast<Received *>(data);
  for (gsize i = 0; i < notification->n_items; i++) {
    const LocalEventItem &item = notification->items[i];
    if (item.value == nullptr) continue;
    const std::string key = item.key;
    if (key == "type") received.types.emplace_back(item.value);
    if (key != "configuration_changes") continue;
    GHashTable *table = configuration_event_get_hashtable_from_change_string(item.value);
    received.last_change.clear();
    GHashTableIter iter;
    gpointer name;
    gpointer value;
    g_hash_table_iter_init(&iter, table);
    while (g_hash_table_iter_next(&iter, &name, &value))
      received.last_change.emplace(static_cast<const char *>(name), static_cast<const char *>(value));
    g_hash_table_unref(table);
  }
}

bool check(bool ok, const char *what) {
  if (!ok) std::fprintf(stderr, "consumer: %s\n", what);
  return ok;
}

}  // namespace

int main() {
  Received received;
  LocalEventService *service = local_event_service_get_default();
  const guint subscription = local_event_service_subscribe(service, on_event, &received);

  ConfigurationEvent *events = configuration_event_new(nullptr, nullptr);
  GError *error = nullptr;
  bool ok = configuration_event_declare(events, "ntp", "client", "servers", &error);
  for (int type = CONFIGURATION_EVENT_TYPE_ADDED_ENTRIES;
       ok && type <= CONFIGURATION_EVENT_TYPE_INVALIDATED_ENTRIES; type++) {
    configuration_event_append_escaped_pair_to_change_string(events, "server", "pool.example");
    configuration_event_append_escaped_pair_to_change_string(events, "round", std::to_string(type).c_str());
    ok = configuration_event_send(events, "ntp", "client", "servers", "client", type, &error);
  }
  if (!ok) {
    std::fprintf(stderr, "consumer: %s\n", error->message);
    g_error_free(error);
    return 1;
  }

  // The declaration was made before the owned producer was ready, so the
  // sends wait for it. The local event service completes from idle sources,
  // so a context with nothing left to dispatch has nothing more to come:
  // that ends both waits without a timeout.
  while (received.types.size() < 4 && g_main_context_iteration(nullptr, FALSE)) {
  }
  configuration_event_free(events);
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
  local_event_service_unsubscribe(service, subscription);

  const std::vector<std::string> types{"added_entries", "changed_entries", "inactivated_entries",
                                       "invalidated_entries"};
  const std::map<std::string, std::string> last{{"server", "pool.example"}, {"round", "3"}};
  if (!check(received.types == types, "types differ from those sent") ||
      !check(received.last_change == last, "last change differs from the one sent"))
    return 1;
  std::printf("C++ consumer: OK (configuration_event %s)\n", CONFIGURATION_EVENT_VERSION);
  return 0;
}
