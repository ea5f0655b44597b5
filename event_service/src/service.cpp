// SPDX-License-Identifier: MIT
// Services: where producers publish and receivers subscribe.
#include <algorithm>

#include "internal.h"

namespace les {
namespace {

// Hands published events to the receivers subscribed to a service, and manages the lifetime of the
// services themselves. Publishing turns a layout and its values into a flat array of items, then
// calls the receivers one after another before it returns. Services are reference counted, except
// the default one, which is marked immortal and skips the counting. Receivers may subscribe,
// unsubscribe or drop references while they run, so publishing holds its own reference and looks
// each subscription up again before calling it.
struct ServiceUnref {
  void operator()(LocalEventService *service) const noexcept { local_event_service_unref(service); }
};
using ServiceRef = std::unique_ptr<LocalEventService, ServiceUnref>;

// Views of one key, built before the receivers run so their pointers stay put.
struct ItemViews {
  // Owns the arrays that the items' tag pointers refer to, so both members must live equally long.
  std::vector<std::vector<const gchar *>> tags;
  std::vector<LocalEventItem> items;
};

// A fixed key takes its value from the layout, another key from the event by name, or null if the
// event has none. The result points into one of the two arguments and is valid only as long as
// they are unchanged.
const gchar *value_for(const Layout &layout, const KeyLayout &key, const Values &values) {
  if (key.fixed) return layout.at(key.value);
  const gchar *const name = layout.at(key.name);
  const auto it = std::find_if(values.begin(), values.end(), [name](const auto &v) { return v.first == name; });
  return it != values.end() ? it->second.c_str() : nullptr;
}

ItemViews build_items(const Layout &layout, const Values &values) {
  ItemViews views;
  views.tags.reserve(layout.keys.size());
  for (std::size_t index = 0; index < layout.keys.size(); ++index) {
    const KeyLayout &key = layout.keys[index];
    auto &tags = views.tags.emplace_back(layout.tags_of(index));
    // The terminator must be added before data() is taken, because push_back may move the array.
    // Tags a and b become a, b, null; a key without tags gets an array holding just null.
    tags.push_back(nullptr);
    views.items.push_back(LocalEventItem{layout.at(key.name), value_for(layout, key, values),
                                         key.fixed ? TRUE : FALSE, layout.at(key.name_space),
                                         layout.at(key.key_nice_name), layout.at(key.value_nice_name),
                                         tags.data()});
  }
  return views;
}

// The result points into the subscription vector, so the next subscribe or unsubscribe may
// invalidate it.
const LocalEventService::Subscription *find_subscription(const LocalEventService &service,
                                                         guint id) {
  const auto &subs = service.subscriptions;
  const auto it =
      std::find_if(subs.begin(), subs.end(), [id](const auto &s) { return s.id == id; });
  return it != subs.end() ? &*it : nullptr;
}

}  // namespace

void publish(LocalEventService *service, guint32 declaration_id, const Layout &layout,
             const Values &values) {
  // A receiver may drop the last outside reference; this one keeps the service and its list alive
  // until the loop ends.
  const ServiceRef keep{local_event_service_ref(service)};
  const ItemViews views = build_items(layout, values);
  // Everything in the notification is borrowed from this call, so a receiver that needs it later
  // must copy it.
  const LocalEventNotification notification{declaration_id, views.items.data(), views.items.size()};
  // Receivers may (un)subscribe: only those subscribed now and still subscribed are called.
  std::vector<guint> ids;
  // With ids 1, 2 and 3 noted, if receiver 1 removes 2 and adds 4, then 3 is still called, 2 is
  // skipped and 4 waits for the next event.
  for (const auto &s : service->subscriptions) ids.push_back(s.id);
  for (const guint id : ids) {
    const auto *const subscription = find_subscription(*service, id);
    if (subscription == nullptr) continue;
    const auto receiver = subscription->receiver;
    // The subscription pointer must not be used after this call, since the receiver may have
    // changed the vector.
    receiver(&notification, subscription->user_data);
  }
}

}  // namespace les

LocalEventService *local_event_service_new(void) noexcept {
  return std::make_unique<LocalEventService>().release();
}

LocalEventService *local_event_service_get_default(void) noexcept {
  // Stands in for a system daemon: created once, reachable until exit.
  static LocalEventService *instance = nullptr;
  static gsize initialized = 0;
  if (g_once_init_enter(&initialized)) {
    instance = local_event_service_new();
    // Set before g_once_init_leave lets other threads see the instance, so none of them counts
    // references on it.
    instance->immortal = true;
    g_once_init_leave(&initialized, 1);
  }
  return instance;
}

LocalEventService *local_event_service_ref(LocalEventService *service) noexcept {
  g_return_val_if_fail(service != nullptr, nullptr);
  // Relaxed is enough, as the caller must already hold a reference that keeps the service alive.
  if (!service->immortal) service->refs.fetch_add(1, std::memory_order_relaxed);
  return service;
}

void local_event_service_unref(LocalEventService *service) noexcept {
  g_return_if_fail(service != nullptr);
  if (service->immortal) return;
  // fetch_sub returns the count before the decrement: 2 means another holder remains, 1 means this
  // was the last reference and the service is deleted below.
  if (service->refs.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
  std::unique_ptr<LocalEventService> owned{service};
}

guint local_event_service_subscribe(LocalEventService *service, LocalEventReceiver receiver,
                                    gpointer user_data) noexcept {
  g_return_val_if_fail(service != nullptr, 0);
  g_return_val_if_fail(receiver != nullptr, 0);
  const guint id = service->next_subscription++;
  // Zero reports failure, so the counter skips it when it wraps.
  if (service->next_subscription == 0) service->next_subscription = 1;
  service->subscriptions.push_back({id, receiver, user_data});
  return id;
}

// An unknown id changes nothing, and the remaining subscriptions keep their order, which is the
// order receivers are called in.
void local_event_service_unsubscribe(LocalEventService *service, guint subscription) noexcept {
  g_return_if_fail(service != nullptr);
  auto &subs = service->subscriptions;
  subs.erase(std::remove_if(subs.begin(), subs.end(),
                            [subscription](const auto &s) { return s.id == subscription; }),
             subs.end());
}
