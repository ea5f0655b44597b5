#include "bus_surface.h"

#include "event_service_protocol.h"

#include <cstdlib>
#include <cstring>
#include <utility>

namespace eventd {
namespace {

constexpr const char *bus_name = "org.freedesktop.DBus";
constexpr const char *bus_path = "/org/freedesktop/DBus";
constexpr const char *error_invalid_args = "org.freedesktop.DBus.Error.InvalidArgs";
constexpr const char *error_access_denied = "org.freedesktop.DBus.Error.AccessDenied";
constexpr const char *error_failed = "org.freedesktop.DBus.Error.Failed";
constexpr const char *error_unknown_object = "org.freedesktop.DBus.Error.UnknownObject";
constexpr const char *error_unknown_interface = "org.freedesktop.DBus.Error.UnknownInterface";
constexpr const char *error_unknown_method = "org.freedesktop.DBus.Error.UnknownMethod";
constexpr const char *error_unknown_property = "org.freedesktop.DBus.Error.UnknownProperty";
constexpr const char *error_read_only = "org.freedesktop.DBus.Error.PropertyReadOnly";
constexpr const char *properties_interface = "org.freedesktop.DBus.Properties";
constexpr const char *introspectable_interface = "org.freedesktop.DBus.Introspectable";
constexpr const char *peer_interface = "org.freedesktop.DBus.Peer";

constexpr const char *manager_xml =
    "<node>"
    "  <interface name='" EVENT_SERVICE_OBJECT_MANAGER_INTERFACE "'>"
    "    <method name='GetManagedObjects'>"
    "      <arg name='objects' type='a{oa{sa{sv}}}' direction='out'/>"
    "    </method>"
    "    <signal name='InterfacesAdded'>"
    "      <arg name='object' type='o'/>"
    "      <arg name='interfaces' type='a{sa{sv}}'/>"
    "    </signal>"
    "    <signal name='InterfacesRemoved'>"
    "      <arg name='object' type='o'/>"
    "      <arg name='interfaces' type='as'/>"
    "    </signal>"
    "  </interface>"
    "</node>";

const char *error_name(Refusal refusal) {
  switch (refusal) {
    case Refusal::access_denied: return error_access_denied;
    case Refusal::limit_exceeded: return EVENT_SERVICE_ERROR_LIMIT_EXCEEDED;
    case Refusal::failed: return error_failed;
    case Refusal::invalid_args:
    case Refusal::none: break;
  }
  return error_invalid_args;
}

void refuse(GDBusMethodInvocation *invocation, const Outcome &outcome) {
  g_dbus_method_invocation_return_dbus_error(invocation, error_name(outcome.refusal), outcome.message.c_str());
}

// The declaration id at the end of a declaration object's path, or 0.
DeclarationId path_id(const gchar *path) {
  constexpr std::size_t prefix = sizeof(EVENT_SERVICE_DECLARATIONS_PATH "/") - 1;
  if (std::strncmp(path, EVENT_SERVICE_DECLARATIONS_PATH "/", prefix) != 0) return 0;
  return static_cast<DeclarationId>(std::strtoul(path + prefix, nullptr, 10));
}

// Calls to the service interface that GDBus hands to our handlers: these
// are the ones counted as waiting on the main context.
bool reaches_handlers(const gchar *member, const gchar *signature) {
  if (std::strcmp(member, EVENT_SERVICE_METHOD_SEND) == 0) return std::strcmp(signature, "ua{ss}") == 0;
  if (std::strcmp(member, EVENT_SERVICE_METHOD_DECLARE) == 0) return std::strcmp(signature, "a(ssbsssas)") == 0;
  if (std::strcmp(member, EVENT_SERVICE_METHOD_UNDECLARE) == 0) return std::strcmp(signature, "u") == 0;
  return false;
}

// GDBus serves these on every object itself; none has properties.
bool standard_interface(const gchar *interface) {
  return std::strcmp(interface, properties_interface) == 0 || std::strcmp(interface, introspectable_interface) == 0 ||
         std::strcmp(interface, peer_interface) == 0;
}

// What Properties.Get, GetAll and Set take; nullptr for another member.
const char *properties_signature(const gchar *member) {
  if (std::strcmp(member, "Get") == 0) return "ss";
  if (std::strcmp(member, "GetAll") == 0) return "s";
  if (std::strcmp(member, "Set") == 0) return "ssv";
  return nullptr;
}

bool no_reply_expected(GDBusMessage *message) {
  return (g_dbus_message_get_flags(message) & G_DBUS_MESSAGE_FLAGS_NO_REPLY_EXPECTED) != 0;
}

bool to_service(GDBusMethodInvocation *invocation) {
  return std::strcmp(g_dbus_method_invocation_get_interface_name(invocation), EVENT_SERVICE_INTERFACE) == 0;
}

// What an asynchronous credentials request needs when it comes back.
struct CredentialsRequest {
  BusSurface *surface;
  std::string peer;
};

}  // namespace

std::unique_ptr<BusSurface> BusSurface::create(GDBusConnection *connection, const Limits &limits,
                                               GError **error) {
  std::unique_ptr<BusSurface> surface{new BusSurface{connection, limits}};
  if (!surface->register_service(error)) return nullptr;
  return surface;
}

BusSurface::BusSurface(GDBusConnection *connection, const Limits &limits)
    : connection_{G_DBUS_CONNECTION(g_object_ref(connection))},
      service_info_{g_dbus_node_info_new_for_xml(EVENT_SERVICE_INTROSPECTION_XML, nullptr)},
      manager_info_{g_dbus_node_info_new_for_xml(manager_xml, nullptr)},
      declaration_interface_{
          g_dbus_node_info_lookup_interface(service_info_.get(), EVENT_SERVICE_DECLARATION_INTERFACE)},
      cancellable_{g_cancellable_new()},
      registry_{limits} {}

BusSurface::~BusSurface() {
  shut_down();
  g_object_unref(cancellable_);
  g_object_unref(connection_);
}

bool BusSurface::register_service(GError **error) {
  static const GDBusInterfaceVTable vtable = {&BusSurface::on_method_call, nullptr, nullptr, {nullptr}};
  // Departures first: no call may be accepted from a peer whose leaving
  // could go unseen.
  name_owner_subscription_ = g_dbus_connection_signal_subscribe(
      connection_, bus_name, bus_name, "NameOwnerChanged", bus_path, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
      &BusSurface::on_name_owner_changed, this, nullptr);
  filter_ = g_dbus_connection_add_filter(connection_, &BusSurface::on_message, this,
                                         [](gpointer self) { static_cast<BusSurface *>(self)->filter_held_ = false; });
  filter_held_ = true;
  GDBusInterfaceInfo *const service = g_dbus_node_info_lookup_interface(service_info_.get(), EVENT_SERVICE_INTERFACE);
  service_registration_ =
      g_dbus_connection_register_object(connection_, EVENT_SERVICE_PATH, service, &vtable, this, nullptr, error);
  if (service_registration_ == 0) return false;
  manager_registration_ = g_dbus_connection_register_object(
      connection_, EVENT_SERVICE_PATH, manager_info_->interfaces[0], &vtable, this, nullptr, error);
  return manager_registration_ != 0;
}

void BusSurface::shut_down() {
  const std::lock_guard<std::mutex> hold{lock_};
  shut_down_ = true;
  waiting_.clear();
  if (filter_ != 0) g_dbus_connection_remove_filter(connection_, filter_);
  filter_ = 0;
  g_cancellable_cancel(cancellable_);
  arrivals_.clear();  // their peers get no answer: the service is going away
  for (const auto &[id, registration] : registrations_) g_dbus_connection_unregister_object(connection_, registration);
  registrations_.clear();
  for (guint *registration : {&service_registration_, &manager_registration_}) {
    if (*registration != 0) g_dbus_connection_unregister_object(connection_, *registration);
    *registration = 0;
  }
  if (name_owner_subscription_ != 0) g_dbus_connection_signal_unsubscribe(connection_, name_owner_subscription_);
  name_owner_subscription_ = 0;
}

void BusSurface::on_method_call(GDBusConnection *, const gchar *, const gchar *, const gchar *, const gchar *,
                                GVariant *, GDBusMethodInvocation *invocation, gpointer self) {
  auto &surface = *static_cast<BusSurface *>(self);
  const std::lock_guard<std::mutex> hold{surface.lock_};
  surface.accept(InvocationRef{invocation});
}

GDBusMessage *BusSurface::on_message(GDBusConnection *, GDBusMessage *message, gboolean incoming, gpointer self) {
  if (!incoming || g_dbus_message_get_message_type(message) != G_DBUS_MESSAGE_TYPE_METHOD_CALL) return message;
  return static_cast<BusSurface *>(self)->filter(message);
}

// On GDBus's message thread: drops calls that want no reply but could only
// make one, refuses calls to what is not there and calls over the peer's
// limit, answers a Send in place, or counts the call as waiting on the
// main context.
GDBusMessage *BusSurface::filter(GDBusMessage *message) {
  const gchar *const interface = g_dbus_message_get_interface(message);
  if (no_reply_expected(message) && g_strcmp0(interface, EVENT_SERVICE_INTERFACE) != 0) {
    g_object_unref(message);  // it could only make a reply
    return nullptr;
  }
  if (GDBusMessage *const answer = misdirected(message)) {
    if (!no_reply_expected(message))
      g_dbus_connection_send_message(connection_, answer, G_DBUS_SEND_MESSAGE_FLAGS_NONE, nullptr, nullptr);
    g_object_unref(answer);
    g_object_unref(message);
    return nullptr;
  }
  const gchar *const sender = g_dbus_message_get_sender(message);
  const gchar *const member = g_dbus_message_get_member(message);
  const gchar *const signature = g_dbus_message_get_signature(message);
  const bool to_handlers = sender != nullptr && member != nullptr && signature != nullptr &&
                           g_strcmp0(g_dbus_message_get_path(message), EVENT_SERVICE_PATH) == 0 &&
                           g_strcmp0(interface, EVENT_SERVICE_INTERFACE) == 0 && reaches_handlers(member, signature);
  if (!to_handlers) return message;
  const std::lock_guard<std::mutex> hold{lock_};
  if (shut_down_) return message;
  const std::string peer{sender};
  const auto waiting = waiting_.find(peer);
  const std::size_t count = waiting == waiting_.end() ? 0 : waiting->second;
  if (std::strcmp(member, EVENT_SERVICE_METHOD_SEND) == 0 && count == 0 && registry_.has_peer(peer)) {
    send_in_place(message);
  } else if (count >= registry_.limits().pending_calls) {
    answer_in_place(message, Outcome{Refusal::limit_exceeded,
                                     limit_text(registry_.limits().pending_calls, "calls waiting per connection",
                                                "--max-pending-calls")});
  } else {
    ++waiting_[peer];
    return message;
  }
  g_object_unref(message);
  return nullptr;
}

BusSurface::Target BusSurface::target(const gchar *path) {
  if (std::strcmp(path, EVENT_SERVICE_PATH) == 0) return Target::service;
  if (!g_str_has_prefix(path, EVENT_SERVICE_DECLARATIONS_PATH "/")) return Target::node;
  const std::lock_guard<std::mutex> hold{lock_};
  if (shut_down_) return Target::unchecked;
  const Declaration *const declaration = registry_.find(path_id(path));
  return declaration != nullptr && declaration->path == path ? Target::declaration : Target::missing;
}

GDBusInterfaceInfo *BusSurface::interface_of(Target target, const gchar *interface) const {
  if (target == Target::service) {
    for (GDBusNodeInfo *const info : {service_info_.get(), manager_info_.get()}) {
      GDBusInterfaceInfo *const found = g_dbus_node_info_lookup_interface(info, interface);
      if (found != nullptr && found != declaration_interface_) return found;
    }
  }
  if (target == Target::declaration && std::strcmp(interface, declaration_interface_->name) == 0)
    return declaration_interface_;
  return nullptr;
}

// GDBus answers a call to a path, interface or property that is not there
// with UnknownMethod or InvalidArgs; this is the standard answer instead,
// or nullptr where GDBus's own is right.
GDBusMessage *BusSurface::misdirected(GDBusMessage *call) {
  const gchar *const path = g_dbus_message_get_path(call);
  const gchar *const interface = g_dbus_message_get_interface(call);
  if (path == nullptr) return nullptr;
  const Target to = target(path);
  switch (to) {
    case Target::unchecked: return nullptr;
    case Target::missing:
      return g_dbus_message_new_method_error(call, error_unknown_object, "There is no declaration at %s", path);
    case Target::node:
      // GDBus introspects every node of the tree, and answers Peer anywhere.
      if (interface != nullptr && (std::strcmp(interface, introspectable_interface) == 0 ||
                                   std::strcmp(interface, peer_interface) == 0))
        return nullptr;
      return g_dbus_message_new_method_error(call, error_unknown_object, "There is no object at %s", path);
    case Target::service:
    case Target::declaration: break;
  }
  if (interface == nullptr || interface_of(to, interface) != nullptr) return nullptr;
  if (std::strcmp(interface, properties_interface) == 0) return misdirected_properties(call, to);
  if (standard_interface(interface)) return nullptr;
  return g_dbus_message_new_method_error(call, error_unknown_interface, "The object at %s has no interface %s",
                                         path, interface);
}

// GDBus serves Properties itself, but answers a wrong signature with
// UnknownMethod, and an unknown interface or property, or a Set of a
// read-only property, with InvalidArgs.
GDBusMessage *BusSurface::misdirected_properties(GDBusMessage *call, Target to) {
  const gchar *const member = g_dbus_message_get_member(call);
  const gchar *const signature = g_dbus_message_get_signature(call);
  const char *const takes = properties_signature(member);
  if (takes == nullptr)
    return g_dbus_message_new_method_error(call, error_unknown_method, "The interface %s has no method %s",
                                           properties_interface, member);
  if (g_strcmp0(signature, takes) != 0)
    return g_dbus_message_new_method_error(call, error_invalid_args, "%s.%s takes (%s), not (%s)",
                                           properties_interface, member, takes, signature != nullptr ? signature : "");
  GVariant *const body = g_dbus_message_get_body(call);
  const gchar *interface = nullptr;
  g_variant_get_child(body, 0, "&s", &interface);
  GDBusInterfaceInfo *const info = interface_of(to, interface);
  if (info == nullptr && !standard_interface(interface))
    return g_dbus_message_new_method_error(call, error_unknown_interface, "The object at %s has no interface %s",
                                           g_dbus_message_get_path(call), interface);
  if (std::strcmp(member, "GetAll") == 0) {
    if (info != nullptr) return to == Target::declaration ? declaration_properties(call, nullptr) : nullptr;
    GDBusMessage *const reply = g_dbus_message_new_method_reply(call);
    g_dbus_message_set_body(reply, g_variant_new("(@a{sv})", g_variant_new_array(G_VARIANT_TYPE("{sv}"), nullptr, 0)));
    return reply;
  }
  const gchar *property = nullptr;
  g_variant_get_child(body, 1, "&s", &property);
  const GDBusPropertyInfo *const found =
      info != nullptr ? g_dbus_interface_info_lookup_property(info, property) : nullptr;
  if (found == nullptr)
    return g_dbus_message_new_method_error(call, error_unknown_property, "The interface %s has no property %s",
                                           interface, property);
  if (std::strcmp(member, "Set") == 0 && (found->flags & G_DBUS_PROPERTY_INFO_FLAGS_WRITABLE) == 0)
    return g_dbus_message_new_method_error(call, error_read_only, "The property %s of %s is read-only", property,
                                           interface);
  return to == Target::declaration ? declaration_properties(call, property) : nullptr;
}

// A declaration's properties are answered here, looked up under the lock:
// left to GDBus on the main context, a declaration withdrawn in between
// would get its UnknownMethod "No such interface". property: null for
// GetAll.
GDBusMessage *BusSurface::declaration_properties(GDBusMessage *call, const gchar *property) {
  const gchar *const path = g_dbus_message_get_path(call);
  const std::lock_guard<std::mutex> hold{lock_};
  if (shut_down_) return nullptr;
  const Declaration *const declaration = registry_.find(path_id(path));
  if (declaration == nullptr || declaration->path != path)
    return g_dbus_message_new_method_error(call, error_unknown_object, "There is no declaration at %s", path);
  const VariantRef all = take_variant(properties(*declaration));
  GDBusMessage *const reply = g_dbus_message_new_method_reply(call);
  if (property == nullptr) {
    g_dbus_message_set_body(reply, g_variant_new("(@a{sv})", all.get()));
    return reply;
  }
  const VariantRef value{g_variant_lookup_value(all.get(), property, nullptr)};
  g_dbus_message_set_body(reply, g_variant_new("(v)", value.get()));
  return reply;
}

void BusSurface::send_in_place(GDBusMessage *call) {
  answer_in_place(call, emit_event(g_dbus_message_get_sender(call), g_dbus_message_get_body(call)));
}

void BusSurface::answer_in_place(GDBusMessage *call, const Outcome &outcome) {
  if (no_reply_expected(call)) return;
  GDBusMessage *const reply =
      outcome ? g_dbus_message_new_method_reply(call)
              : g_dbus_message_new_method_error_literal(call, error_name(outcome.refusal), outcome.message.c_str());
  g_dbus_connection_send_message(connection_, reply, G_DBUS_SEND_MESSAGE_FLAGS_NONE, nullptr, nullptr);
  g_object_unref(reply);
}

// One call that was counted as waiting is done with.
void BusSurface::finished(const gchar *peer) {
  const auto waiting = waiting_.find(peer);
  if (waiting != waiting_.end() && --waiting->second == 0) waiting_.erase(waiting);
}

// A peer's calls are handled in the order they came; until its credentials
// are known they wait.
void BusSurface::accept(InvocationRef invocation) {
  const gchar *const sender = g_dbus_method_invocation_get_sender(invocation.get());
  if (sender == nullptr) {  // a peer-to-peer connection: not a bus
    g_dbus_method_invocation_return_dbus_error(invocation.release(), error_access_denied, "no sender");
    return;
  }
  const auto waiting = arrivals_.find(sender);
  if (waiting != arrivals_.end()) {
    waiting->second.calls.push_back(std::move(invocation));
    return;
  }
  if (to_service(invocation.get()) && !registry_.has_peer(sender)) {
    const std::string peer{sender};
    arrivals_[peer].calls.push_back(std::move(invocation));
    await_credentials(peer);
    return;
  }
  handle(invocation.release());
}

void BusSurface::await_credentials(const std::string &peer) {
  ++credentials_awaited_;
  auto request = std::make_unique<CredentialsRequest>(CredentialsRequest{this, peer});
  g_dbus_connection_call(connection_, bus_name, bus_path, bus_name, "GetConnectionCredentials",
                         g_variant_new("(s)", peer.c_str()), G_VARIANT_TYPE("(a{sv})"), G_DBUS_CALL_FLAGS_NONE,
                         -1, cancellable_, &BusSurface::on_credentials, request.release());
}

void BusSurface::on_credentials(GObject *source, GAsyncResult *result, gpointer pending) {
  const std::unique_ptr<CredentialsRequest> request{static_cast<CredentialsRequest *>(pending)};
  GError *error = nullptr;
  GVariant *const reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
  BusSurface *const surface = request->surface;
  --surface->credentials_awaited_;
  if (!g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED)) {
    const std::lock_guard<std::mutex> hold{surface->lock_};
    surface->credentials_arrived(request->peer, reply, error);
  }
  if (reply != nullptr) g_variant_unref(reply);
  g_clear_error(&error);
}

void BusSurface::credentials_arrived(const std::string &peer, GVariant *reply, const GError *error) {
  auto waiting = arrivals_.find(peer);
  if (waiting == arrivals_.end()) return;  // it left meanwhile
  std::deque<InvocationRef> calls = std::move(waiting->second.calls);
  arrivals_.erase(waiting);
  guint32 uid = 0;
  guint32 pid = 0;
  gboolean has_uid = FALSE;
  if (reply != nullptr) {
    GVariant *const credentials = g_variant_get_child_value(reply, 0);
    has_uid = g_variant_lookup(credentials, "UnixUserID", "u", &uid);
    g_variant_lookup(credentials, "ProcessID", "u", &pid);
    g_variant_unref(credentials);
  }
  if (!has_uid) {
    g_warning("refusing the calls of %s: the bus does not tell its uid%s%s", peer.c_str(),
              error != nullptr ? ": " : "", error != nullptr ? error->message : "");
    for (InvocationRef &call : calls) {
      if (to_service(call.get())) finished(peer.c_str());
      g_dbus_method_invocation_return_dbus_error(call.release(), error_access_denied,
                                                 "the bus does not tell the caller's uid");
    }
    return;
  }
  registry_.add_peer(peer, Credentials{uid, pid});
  g_debug("peer %s: uid %u, pid %u", peer.c_str(), uid, pid);
  for (InvocationRef &call : calls) handle(call.release());
}

void BusSurface::handle(GDBusMethodInvocation *invocation) {
  if (to_service(invocation))
    handle_service(invocation);
  else
    handle_object_manager(invocation);
}

void BusSurface::handle_service(GDBusMethodInvocation *invocation) {
  const std::string peer{g_dbus_method_invocation_get_sender(invocation)};
  const gchar *const method = g_dbus_method_invocation_get_method_name(invocation);
  if (std::strcmp(method, EVENT_SERVICE_METHOD_SEND) == 0)
    send(invocation);
  else if (std::strcmp(method, EVENT_SERVICE_METHOD_DECLARE) == 0)
    declare(invocation);
  else
    undeclare(invocation);  // introspection lets no other method through
  finished(peer.c_str());
}

void BusSurface::handle_object_manager(GDBusMethodInvocation *invocation) {
  // GetManagedObjects: introspection lets no other method through.
  g_dbus_method_invocation_return_value(invocation, g_variant_new("(@a{oa{sa{sv}}})", managed_objects()));
}

void BusSurface::declare(GDBusMethodInvocation *invocation) {
  const VariantRef layout{g_variant_get_child_value(g_dbus_method_invocation_get_parameters(invocation), 0)};
  const gchar *const sender = g_dbus_method_invocation_get_sender(invocation);
  const Declaration *declared = nullptr;
  if (const Outcome outcome = registry_.declare(sender, layout.get(), &declared); !outcome)
    return refuse(invocation, outcome);
  GError *error = nullptr;
  if (!export_declaration(*declared, &error)) {
    g_warning("cannot export declaration %u: %s", declared->id, error->message);
    g_dbus_method_invocation_return_dbus_error(invocation, error_failed, error->message);
    g_error_free(error);
    Declaration withdrawn;
    registry_.undeclare(sender, declared->id, &withdrawn);
    return;
  }
  g_debug("%s declared %u with %zu keys", sender, declared->id, declared->keys.size());
  g_dbus_method_invocation_return_value(invocation, g_variant_new("(uo)", declared->id, declared->path.c_str()));
}

void BusSurface::undeclare(GDBusMethodInvocation *invocation) {
  guint32 id = 0;
  g_variant_get(g_dbus_method_invocation_get_parameters(invocation), "(u)", &id);
  const gchar *const sender = g_dbus_method_invocation_get_sender(invocation);
  Declaration withdrawn;
  if (const Outcome outcome = registry_.undeclare(sender, id, &withdrawn); !outcome)
    return refuse(invocation, outcome);
  withdraw(withdrawn);
  g_debug("%s undeclared %u", sender, id);
  g_dbus_method_invocation_return_value(invocation, nullptr);
}

// A Send that had to wait behind other calls of its peer.
void BusSurface::send(GDBusMethodInvocation *invocation) {
  const Outcome outcome =
      emit_event(g_dbus_method_invocation_get_sender(invocation), g_dbus_method_invocation_get_parameters(invocation));
  if (!outcome) return refuse(invocation, outcome);
  g_dbus_method_invocation_return_value(invocation, nullptr);
}

// The hot path: one event per call, queued before the reply that follows.
Outcome BusSurface::emit_event(const gchar *sender, GVariant *parameters) {
  guint32 id = 0;
  g_variant_get_child(parameters, 0, "u", &id);
  const VariantRef values{g_variant_get_child_value(parameters, 1)};
  VariantRef event;
  const Declaration *from = nullptr;
  if (Outcome outcome = registry_.send(sender, id, values.get(), &event, &from); !outcome) return outcome;
  GError *error = nullptr;
  if (!g_dbus_connection_emit_signal(connection_, nullptr, from->path.c_str(), EVENT_SERVICE_DECLARATION_INTERFACE,
                                     EVENT_SERVICE_SIGNAL_EVENT, event.get(), &error)) {
    Outcome failed{Refusal::failed, error->message};
    g_error_free(error);
    return failed;
  }
  return {};
}

void BusSurface::on_name_owner_changed(GDBusConnection *, const gchar *, const gchar *, const gchar *,
                                       const gchar *, GVariant *parameters, gpointer self) {
  const gchar *name = nullptr;
  const gchar *old_owner = nullptr;
  const gchar *new_owner = nullptr;
  g_variant_get(parameters, "(&s&s&s)", &name, &old_owner, &new_owner);
  // A unique name that loses its owner is a connection that left.
  if (name[0] != ':' || new_owner[0] != '\0') return;
  auto &surface = *static_cast<BusSurface *>(self);
  const std::lock_guard<std::mutex> hold{surface.lock_};
  surface.peer_left(name);
}

void BusSurface::peer_left(const std::string &peer) {
  const auto waiting = arrivals_.find(peer);
  if (waiting != arrivals_.end()) {
    for (InvocationRef &call : waiting->second.calls)
      g_dbus_method_invocation_return_dbus_error(call.release(), error_failed, "the caller left the bus");
    arrivals_.erase(waiting);
  }
  waiting_.erase(peer);
  const Peer *const known = registry_.peer(peer);
  if (known == nullptr) return;
  const Credentials credentials = known->credentials;
  const std::vector<Declaration> withdrawn = registry_.remove_peer(peer);
  for (const Declaration &declaration : withdrawn) withdraw(declaration);
  if (!withdrawn.empty())
    g_info("withdrew %zu declarations of %s (uid %u, pid %u): it left the bus", withdrawn.size(), peer.c_str(),
           credentials.uid, credentials.pid);
}

bool BusSurface::export_declaration(const Declaration &declaration, GError **error) {
  static const GDBusInterfaceVTable vtable = {&BusSurface::on_method_call, &BusSurface::on_get_property, nullptr,
                                              {nullptr}};
  const guint registration = g_dbus_connection_register_object(connection_, declaration.path.c_str(),
                                                               declaration_interface_, &vtable, this, nullptr, error);
  if (registration == 0) return false;
  registrations_.emplace(declaration.id, registration);
  GVariantBuilder interfaces;
  g_variant_builder_init(&interfaces, G_VARIANT_TYPE("a{sa{sv}}"));
  g_variant_builder_add(&interfaces, "{s@a{sv}}", EVENT_SERVICE_DECLARATION_INTERFACE, properties(declaration));
  g_dbus_connection_emit_signal(connection_, nullptr, EVENT_SERVICE_PATH, EVENT_SERVICE_OBJECT_MANAGER_INTERFACE,
                                "InterfacesAdded",
                                g_variant_new("(oa{sa{sv}})", declaration.path.c_str(), &interfaces), nullptr);
  return true;
}

void BusSurface::withdraw(const Declaration &declaration) {
  const auto registration = registrations_.find(declaration.id);
  if (registration == registrations_.end()) return;
  g_dbus_connection_unregister_object(connection_, registration->second);
  registrations_.erase(registration);
  const gchar *const interfaces[] = {EVENT_SERVICE_DECLARATION_INTERFACE};
  g_dbus_connection_emit_signal(connection_, nullptr, EVENT_SERVICE_PATH, EVENT_SERVICE_OBJECT_MANAGER_INTERFACE,
                                "InterfacesRemoved",
                                g_variant_new("(o@as)", declaration.path.c_str(), g_variant_new_strv(interfaces, 1)),
                                nullptr);
}

GVariant *BusSurface::on_get_property(GDBusConnection *, const gchar *, const gchar *path, const gchar *,
                                      const gchar *property, GError **error, gpointer self) {
  auto &surface = *static_cast<BusSurface *>(self);
  const std::lock_guard<std::mutex> hold{surface.lock_};
  const Declaration *const declaration = surface.registry_.find(path_id(path));
  if (declaration == nullptr) {
    g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_OBJECT, "no declaration at %s", path);
    return nullptr;
  }
  GVariant *const all = surface.properties(*declaration);
  GVariant *const value = g_variant_lookup_value(all, property, nullptr);
  g_variant_unref(g_variant_ref_sink(all));
  if (value == nullptr) g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "no property %s", property);
  return value;
}

GVariant *BusSurface::properties(const Declaration &declaration) const {
  GVariantBuilder builder;
  g_variant_builder_init(&builder, G_VARIANT_TYPE_VARDICT);
  g_variant_builder_add(&builder, "{sv}", "DeclarationId", g_variant_new_uint32(declaration.id));
  g_variant_builder_add(&builder, "{sv}", "Layout", declaration.layout.get());
  g_variant_builder_add(&builder, "{sv}", "Owner", g_variant_new_string(declaration.owner.c_str()));
  g_variant_builder_add(&builder, "{sv}", "OwnerUid", g_variant_new_uint32(declaration.credentials.uid));
  g_variant_builder_add(&builder, "{sv}", "OwnerPid", g_variant_new_uint32(declaration.credentials.pid));
  return g_variant_builder_end(&builder);
}

GVariant *BusSurface::managed_objects() const {
  GVariantBuilder builder;
  g_variant_builder_init(&builder, G_VARIANT_TYPE("a{oa{sa{sv}}}"));
  for (const auto &[id, declaration] : registry_.declarations()) {
    GVariantBuilder interfaces;
    g_variant_builder_init(&interfaces, G_VARIANT_TYPE("a{sa{sv}}"));
    g_variant_builder_add(&interfaces, "{s@a{sv}}", EVENT_SERVICE_DECLARATION_INTERFACE, properties(declaration));
    g_variant_builder_add(&builder, "{oa{sa{sv}}}", declaration.path.c_str(), &interfaces);
  }
  return g_variant_builder_end(&builder);
}

}  // namespace eventd
