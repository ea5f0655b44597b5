// The bus routes to us only the owner's signals that the match rule
// selects, but anyone may send us a signal directly, so every signal is
// checked here as well.
#include "follower.h"

#include "event_service_protocol.h"

#include <algorithm>
#include <cstring>
#include <optional>
#include <string_view>
#include <utility>

namespace bridge {
namespace {

// Keeps a map of the service's declarations by object path and tells the listener what is
// declared, withdrawn and sent. The name watch drives the phases: an owner appearing starts a
// GetManagedObjects call, the reply fills the map, and a vanishing empties it. Signals that come
// before the owner and its list are known wait in a queue and are then dispatched in order of
// arrival. Dispatch checks the sender first, and on_event then checks type, path and id. The
// callbacks share this state without a lock, so they rely on running one at a time.
bool is_declaration_path(const std::string &path) {
  const std::string_view namespace_prefix{EVENT_SERVICE_DECLARATIONS_PATH "/"};
  // Strictly longer, so the prefix with nothing after its slash is refused.
  return path.size() > namespace_prefix.size() &&
         path.compare(0, namespace_prefix.size(), namespace_prefix) == 0;
}

// The result is null both for a missing property and for one of another type, so callers cannot
// tell these apart.
VariantPtr property(GVariant *properties, const char *name, const char *type) {
  return VariantPtr{g_variant_lookup_value(properties, name, G_VARIANT_TYPE(type))};
}

// Missing or mistyped reads as 0, which read_declaration takes to mean no id.
guint32 uint_property(GVariant *properties, const char *name) {
  const VariantPtr value = property(properties, name, "u");
  return value ? g_variant_get_uint32(value.get()) : 0;
}

std::string string_property(GVariant *properties, const char *name) {
  const VariantPtr value = property(properties, name, "s");
  return value ? g_variant_get_string(value.get(), nullptr) : "";
}

// The layout must already be set and of the expected type. If a key is repeated among the fixed
// entries, the last one wins.
void read_source(Declaration &declaration) {
  GVariantIter iter;
  const gchar *key = nullptr;
  const gchar *value = nullptr;
  gboolean is_fixed = FALSE;
  g_variant_iter_init(&iter, declaration.layout.get());
  // The strings are borrowed from the layout, so nothing is freed here; the null arguments skip
  // the fields not needed.
  while (g_variant_iter_next(&iter, "(&s&sb&s&s&s@as)", &key, &value, &is_fixed, nullptr, nullptr, nullptr,
                             nullptr)) {
    // An entry named "object" that is not fixed leaves declaration.object empty.
    if (!is_fixed) continue;
    if (std::strcmp(key, "service") == 0) declaration.service = value;
    else if (std::strcmp(key, "object") == 0) declaration.object = value;
    else if (std::strcmp(key, "interface") == 0) declaration.interface = value;
  }
}

std::optional<Declaration> read_declaration(const std::string &path, GVariant *properties) {
  Declaration declaration;
  declaration.id = uint_property(properties, "DeclarationId");
  declaration.layout = property(properties, "Layout", EVENT_SERVICE_LAYOUT_TYPE);
  // Checked before read_source, which iterates over the layout. Owner, OwnerUid and OwnerPid are
  // optional and fall back to "" or 0.
  if (declaration.id == 0 || !declaration.layout) {
    g_warning("ignoring the declaration at %s: no DeclarationId or Layout of the expected types", path.c_str());
    return std::nullopt;
  }
  declaration.owner = string_property(properties, "Owner");
  declaration.uid = uint_property(properties, "OwnerUid");
  declaration.pid = uint_property(properties, "OwnerPid");
  read_source(declaration);
  return declaration;
}

VariantPtr declaration_properties(GVariant *interfaces) {
  return VariantPtr{
      g_variant_lookup_value(interfaces, EVENT_SERVICE_DECLARATION_INTERFACE, G_VARIANT_TYPE("a{sv}"))};
}

}  // namespace

Follower::Follower(GDBusConnection *connection, FollowerListener &listener)
    : connection_(connection), listener_(listener) {
  // The match rule is added to the bus on its own (a subscription cannot
  // express its path_namespace); without a sender here, a signal sent to us
  // directly by anyone is seen too, and refused.
  events_ = g_dbus_connection_signal_subscribe(connection_, nullptr, EVENT_SERVICE_DECLARATION_INTERFACE,
                                               EVENT_SERVICE_SIGNAL_EVENT, nullptr, nullptr,
                                               G_DBUS_SIGNAL_FLAGS_NO_MATCH_RULE, on_signal, this, nullptr);
  // Subscribed before the name is watched, and so before any list is asked for: a declaration
  // added or removed during the listing still arrives as a signal and waits. The null member lets
  // both InterfacesAdded and InterfacesRemoved through.
  objects_ = g_dbus_connection_signal_subscribe(connection_, EVENT_SERVICE_BUS_NAME,
                                                EVENT_SERVICE_OBJECT_MANAGER_INTERFACE, nullptr, EVENT_SERVICE_PATH,
                                                nullptr, G_DBUS_SIGNAL_FLAGS_NONE, on_signal, this, nullptr);
  // GLib calls one of the two handlers once it knows whether the name has an owner, which ends
  // Phase::resolving.
  watch_ = g_bus_watch_name_on_connection(connection_, EVENT_SERVICE_BUS_NAME, G_BUS_NAME_WATCHER_FLAGS_NONE,
                                          on_appeared, on_vanished, this, nullptr);
}

// Cancelling does not drop the callback: on_listed still runs for each call, so the loop turns the
// default main context until the count is 0. Other sources of that context may run meanwhile.
// Declarations still in the map are not reported as withdrawn.
Follower::~Follower() {
  g_bus_unwatch_name(watch_);
  g_dbus_connection_signal_unsubscribe(connection_, objects_);
  g_dbus_connection_signal_unsubscribe(connection_, events_);
  // A listing still in flight holds this as its callback's data.
  if (listing_) g_cancellable_cancel(listing_.get());
  while (calls_in_flight_ > 0) g_main_context_iteration(nullptr, TRUE);
}

// Blocks until the bus answers or the default timeout passes. On false, error is set.
bool Follower::add_event_match(GDBusConnection *connection, GError **error) {
  const VariantPtr reply{g_dbus_connection_call_sync(
      connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "AddMatch",
      g_variant_new("(s)", EVENT_SERVICE_EVENT_MATCH_RULE), nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, error)};
  return reply != nullptr;
}

// Safe to repeat for the same path and id. If the list held id 7 and a queued InterfacesAdded
// brings 7 again, it is declared once; if it brings 9 on that path, 7 is withdrawn and then 9
// declared.
void Follower::add_declaration(const std::string &path, Declaration declaration) {
  const auto known = declarations_.find(path);
  if (known != declarations_.end() && known->second.id == declaration.id) return;
  if (known != declarations_.end()) {
    listener_.withdrawn(known->second);
    declarations_.erase(known);
  }
  const auto added = declarations_.emplace(path, std::move(declaration)).first;
  // The listener gets the copy in the map, as the argument has been moved from.
  listener_.declared(added->second);
}

void Follower::add_object(const std::string &path, GVariant *interfaces) {
  if (!is_declaration_path(path)) return;
  const VariantPtr properties = declaration_properties(interfaces);
  if (!properties) return;
  if (auto declaration = read_declaration(path, properties.get())) add_declaration(path, std::move(*declaration));
}

// Declarations come in id order, as they were made.
void Follower::add_listed(GVariant *objects) {
  std::vector<std::pair<std::string, Declaration>> listed;
  GVariantIter iter;
  const gchar *path = nullptr;
  GVariant *interfaces = nullptr;
  g_variant_iter_init(&iter, objects);
  while (g_variant_iter_next(&iter, "{&o@a{sa{sv}}}", &path, &interfaces)) {
    // Each step hands over a new reference to the interfaces; this releases it on the continue
    // paths too.
    const VariantPtr owned{interfaces};
    if (!is_declaration_path(path)) continue;
    const VariantPtr properties = declaration_properties(interfaces);
    if (!properties) continue;
    if (auto declaration = read_declaration(path, properties.get())) listed.emplace_back(path, std::move(*declaration));
  }
  std::sort(listed.begin(), listed.end(),
            [](const auto &left, const auto &right) { return left.second.id < right.second.id; });
  for (auto &[listed_path, declaration] : listed) add_declaration(listed_path, std::move(declaration));
}

void Follower::remove_object(const std::string &path, GVariant *interfaces) {
  const auto known = declarations_.find(path);
  if (known == declarations_.end()) return;
  // Only the array is ours; its strings belong to the variant, hence g_free and not g_strfreev.
  const gchar **names = g_variant_get_strv(interfaces, nullptr);
  const bool withdrawn = names != nullptr && g_strv_contains(names, EVENT_SERVICE_DECLARATION_INTERFACE);
  g_free(names);
  // The object may have lost some other interface and still be a declaration.
  if (!withdrawn) return;
  // Told before the erase, since the reference points into the map.
  listener_.withdrawn(known->second);
  declarations_.erase(known);
}

void Follower::withdraw_all() {
  std::vector<std::pair<guint32, std::string>> order;
  // The map is ordered by path as text, where a path ending in 10 comes before one ending in 2, so
  // the ids are sorted separately.
  for (const auto &[path, declaration] : declarations_) order.emplace_back(declaration.id, path);
  std::sort(order.begin(), order.end());
  for (const auto &entry : order) listener_.withdrawn(declarations_.at(entry.second));
  declarations_.clear();
}

void Follower::on_event(const Signal &signal) {
  GVariant *const parameters = signal.parameters.get();
  // g_variant_get needs a matching type, so this test must come before the values are unpacked.
  if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(u" EVENT_SERVICE_VALUES_TYPE ")"))) {
    g_warning("ignoring a malformed Event on %s: %s instead of (ua{ss})", signal.path.c_str(),
              g_variant_get_type_string(parameters));
    return;
  }
  const auto known = declarations_.find(signal.path);
  if (known == declarations_.end()) {
    g_warning("ignoring an Event on %s, which is not a declaration of %s", signal.path.c_str(),
              EVENT_SERVICE_BUS_NAME);
    return;
  }
  guint32 id = 0;
  GVariant *values = nullptr;
  g_variant_get(parameters, "(u@a{ss})", &id, &values);
  // Our reference ends with this call, so a listener that keeps the values longer needs its own.
  const VariantPtr owned{values};
  // A path can be taken over by a later declaration: if it now has id 9, an event carrying 7 is
  // dropped.
  if (id != known->second.id) {
    g_warning("ignoring an Event on %s with declaration_id %u: that declaration's DeclarationId is %u",
              signal.path.c_str(), id, known->second.id);
    return;
  }
  listener_.event(known->second, values);
}

void Follower::dispatch(const Signal &signal) {
  // owner_ holds a unique bus name, as the sender does. The empty test matters because a signal
  // without a sender is stored as "", which would equal an owner_ cleared by on_vanished.
  if (owner_.empty() || signal.sender != owner_) {
    g_warning("ignoring %s on %s from %s, which does not own %s", signal.member.c_str(), signal.path.c_str(),
              signal.sender.c_str(), EVENT_SERVICE_BUS_NAME);
    return;
  }
  GVariant *const parameters = signal.parameters.get();
  // An Event of the wrong type is reported by on_event; object manager signals of another type or
  // member are passed over silently.
  if (signal.member == EVENT_SERVICE_SIGNAL_EVENT) {
    on_event(signal);
  } else if (signal.member == "InterfacesAdded" && g_variant_is_of_type(parameters, G_VARIANT_TYPE("(oa{sa{sv}})"))) {
    const gchar *path = nullptr;
    GVariant *interfaces = nullptr;
    g_variant_get(parameters, "(&o@a{sa{sv}})", &path, &interfaces);
    const VariantPtr owned{interfaces};
    add_object(path, interfaces);
  } else if (signal.member == "InterfacesRemoved" && g_variant_is_of_type(parameters, G_VARIANT_TYPE("(oas)"))) {
    const gchar *path = nullptr;
    GVariant *interfaces = nullptr;
    g_variant_get(parameters, "(&o@as)", &path, &interfaces);
    const VariantPtr owned{interfaces};
    remove_object(path, interfaces);
  }
}

void Follower::dispatch_waiting() {
  // The queue is emptied before the loop, so a signal queued meanwhile cannot disturb the
  // iteration. Callers change phase_ first, so that later signals go straight to dispatch.
  const std::vector<Signal> waiting = std::exchange(waiting_, {});
  for (const Signal &signal : waiting) dispatch(signal);
}

void Follower::on_signal(GDBusConnection *, const gchar *sender, const gchar *path, const gchar *,
                         const gchar *member, GVariant *parameters, gpointer data) noexcept {
  auto &self = *static_cast<Follower *>(data);
  // The strings are copied and the parameters referenced, because the signal may wait in the queue
  // long after this callback returns.
  Signal signal{sender != nullptr ? sender : "", path, member, VariantPtr{g_variant_ref(parameters)}};
  // Until the owner and its declarations are known, a signal cannot be checked.
  if (self.phase_ == Phase::resolving || self.phase_ == Phase::listing)
    self.waiting_.push_back(std::move(signal));
  else
    self.dispatch(signal);
}

void Follower::on_listed(GObject *, GAsyncResult *result, gpointer data) noexcept {
  auto &self = *static_cast<Follower *>(data);
  // Counted down before any return, or the destructor would wait forever.
  --self.calls_in_flight_;
  GError *raw = nullptr;
  const VariantPtr reply{g_dbus_connection_call_finish(self.connection_, result, &raw)};
  const ErrorPtr error{raw};
  // A cancelled call must leave listing_ alone, as it may already belong to the call that replaced
  // it.
  if (error && g_error_matches(error.get(), G_IO_ERROR, G_IO_ERROR_CANCELLED)) return;
  self.listing_.reset();
  if (error) {
    g_warning("cannot list the declarations of %s (%s): %s", EVENT_SERVICE_BUS_NAME, self.owner_.c_str(),
              error->message);
  } else {
    // The reply is a tuple of one member, the dictionary of objects by path.
    const VariantPtr objects{g_variant_get_child_value(reply.get(), 0)};
    self.add_listed(objects.get());
  }
  // Reached after a failed listing too: the map is then empty, and declarations announced later
  // are still added.
  self.phase_ = Phase::following;
  g_message("following %s (%s)", EVENT_SERVICE_BUS_NAME, self.owner_.c_str());
  // The list goes in first, so queued events find their declarations, and the listener hears
  // following() after both.
  self.dispatch_waiting();
  self.listener_.following();
}

void Follower::on_appeared(GDBusConnection *connection, const gchar *, const gchar *owner, gpointer data) noexcept {
  auto &self = *static_cast<Follower *>(data);
  // A new owner without a vanishing in between: the old one's are gone.
  if (self.owner_ != owner) self.withdraw_all();
  self.owner_ = owner;
  // From here on_signal queues again. Signals of an earlier owner still waiting are refused later
  // by the sender test in dispatch.
  self.phase_ = Phase::listing;
  // The earlier call's on_listed then returns without touching the new state.
  if (self.listing_) g_cancellable_cancel(self.listing_.get());
  self.listing_.reset(g_cancellable_new());
  ++self.calls_in_flight_;
  // Asked of the unique name, so that the answer comes from this owner.
  g_dbus_connection_call(connection, owner, EVENT_SERVICE_PATH, EVENT_SERVICE_OBJECT_MANAGER_INTERFACE,
                         "GetManagedObjects", nullptr, G_VARIANT_TYPE("(a{oa{sa{sv}}})"),
                         G_DBUS_CALL_FLAGS_NO_AUTO_START, -1, self.listing_.get(), on_listed, &self);
}

void Follower::on_vanished(GDBusConnection *, const gchar *, gpointer data) noexcept {
  auto &self = *static_cast<Follower *>(data);
  // Read before phase_ changes: from Phase::resolving the service was never seen, so the message
  // says waiting, not went away.
  const bool was_there = self.phase_ == Phase::listing || self.phase_ == Phase::following;
  if (self.listing_) g_cancellable_cancel(self.listing_.get());
  self.listing_.reset();
  self.owner_.clear();
  self.withdraw_all();
  self.phase_ = Phase::absent;
  g_message(was_there ? "%s went away; waiting for it to come back" : "waiting for %s", EVENT_SERVICE_BUS_NAME);
  // With owner_ now empty, dispatch refuses whatever was still queued, with a warning for each,
  // and leaves the queue empty for the next owner.
  self.dispatch_waiting();
}

}  // namespace bridge
