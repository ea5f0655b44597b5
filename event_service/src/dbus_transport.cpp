// The bus transport: declarations as exported objects, events as signals.
#include <gio/gio.h>

#include <deque>
#include <map>

#include "transport.h"

namespace les {
namespace {

// The signatures must match what layout_variant, event_parameters and get_property build. A key's
// fields are, in order: name, value, whether it is fixed, name space, nice name of the key, nice
// name of the value, tags.
constexpr const gchar introspection_xml[] =
    "<node>"
    "  <interface name='" LOCAL_EVENT_BUS_INTERFACE "'>"
    "    <property name='DeclarationId' type='u' access='read'/>"
    "    <property name='Layout' type='a(ssbsssas)' access='read'/>"
    "    <signal name='" LOCAL_EVENT_BUS_SIGNAL "'>"
    "      <arg name='declaration_id' type='u'/>"
    "      <arg name='values' type='a{ss}'/>"
    "    </signal>"
    "  </interface>"
    "</node>";

struct ObjectUnref {
  void operator()(gpointer object) const noexcept { g_object_unref(object); }
};
using ConnectionPtr = std::unique_ptr<GDBusConnection, ObjectUnref>;

struct NodeInfoUnref {
  void operator()(GDBusNodeInfo *info) const noexcept { g_dbus_node_info_unref(info); }
};
using NodeInfoPtr = std::unique_ptr<GDBusNodeInfo, NodeInfoUnref>;

struct CharFree {
  void operator()(gchar *text) const noexcept { g_free(text); }
};
using CharPtr = std::unique_ptr<gchar, CharFree>;

struct VariantUnref {
  void operator()(GVariant *variant) const noexcept { g_variant_unref(variant); }
};
using VariantPtr = std::unique_ptr<GVariant, VariantUnref>;

GDBusInterfaceInfo *interface_info() {
  // Parsed once; the interface lives as long as the process, like a static table.
  static GDBusNodeInfo *const node = g_dbus_node_info_new_for_xml(introspection_xml, nullptr);
  return node->interfaces[0];
}

std::string object_path(guint32 declaration_id) {
  return LOCAL_EVENT_BUS_PATH_PREFIX + std::to_string(declaration_id);
}

ErrorPtr disconnected(const GError *cause) {
  const std::string why = cause != nullptr ? cause->message : "no connection to the bus";
  return make_error(LOCAL_EVENT_SERVICE_ERROR_DISCONNECTED, "Disconnected from the bus: " + why);
}

// D-Bus strings must be UTF-8; anything else would be refused whole.
GVariant *utf8(const std::string &text) {
  // Given a length, the check also fails on a NUL inside the text; the repair then works on the
  // part before it. Invalid bytes become replacement characters, and the variant takes over the
  // repaired copy.
  if (g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr)) {
    return g_variant_new_string(text.c_str());
  }
  return g_variant_new_take_string(g_utf8_make_valid(text.c_str(), -1));
}

GVariant *utf8(const gchar *text) { return utf8(std::string{text != nullptr ? text : ""}); }

GVariant *layout_variant(const Layout &layout) {
  GVariantBuilder keys;
  g_variant_builder_init(&keys, G_VARIANT_TYPE("a(ssbsssas)"));
  for (std::size_t index = 0; index < layout.keys.size(); ++index) {
    const KeyLayout &key = layout.keys[index];
    GVariantBuilder tags;
    g_variant_builder_init(&tags, G_VARIANT_TYPE_STRING_ARRAY);
    for (const gchar *tag : layout.tags_of(index)) g_variant_builder_add_value(&tags, utf8(tag));
    // The @ strings are floating, so the tuple takes them over, and "as" ends the tags builder;
    // neither is freed here.
    g_variant_builder_add(&keys, "(@s@sb@s@s@sas)", utf8(layout.at(key.name)), utf8(layout.at(key.value)),
                          key.fixed ? TRUE : FALSE, utf8(layout.at(key.name_space)),
                          utf8(layout.at(key.key_nice_name)), utf8(layout.at(key.value_nice_name)), &tags);
  }
  return g_variant_builder_end(&keys);
}

// Searches in order, so the first of duplicate keys counts; null means the event carries no such
// key.
const std::string *event_value(const Values &values, const gchar *key) {
  for (const auto &value : values) {
    if (value.first == key) return &value.second;
  }
  return nullptr;
}

GVariant *event_parameters(guint32 declaration_id, const Layout &layout, const Values &values) {
  GVariantBuilder dict;
  g_variant_builder_init(&dict, G_VARIANT_TYPE("a{ss}"));
  // The layout decides what goes out, in its order. With app=mail fixed and size open, the values
  // size=3 and extra=1 give {app: mail, size: 3}: extra is not declared and is left out. An open
  // key without a value is skipped, and a fixed one keeps its declared value whatever the event
  // says.
  for (const KeyLayout &key : layout.keys) {
    const gchar *const name = layout.at(key.name);
    if (key.fixed) {
      g_variant_builder_add(&dict, "{@s@s}", utf8(name), utf8(layout.at(key.value)));
    } else if (const std::string *const value = event_value(values, name)) {
      g_variant_builder_add(&dict, "{@s@s}", utf8(name), utf8(*value));
    }
  }
  return g_variant_new("(ua{ss})", declaration_id, &dict);
}

// What an exported object answers with; owned by its registration.
struct Exported {
  guint32 declaration_id;
  LayoutPtr layout;
};

GVariant *get_property(GDBusConnection *, const gchar *, const gchar *, const gchar *,
                       const gchar *property, GError **, gpointer data) noexcept {
  const auto &exported = *static_cast<const Exported *>(data);
  if (g_strcmp0(property, "DeclarationId") == 0) return g_variant_new_uint32(exported.declaration_id);
  // GDBus checks the name against the interface before it calls here, so what is not DeclarationId
  // is Layout.
  return layout_variant(*exported.layout);
}

void free_exported(gpointer data) noexcept {
  const std::unique_ptr<Exported> owned{static_cast<Exported *>(data)};
}

// No method handler, as the interface declares no methods, and no setter, as both properties are
// read-only.
constexpr GDBusInterfaceVTable vtable{nullptr, get_property, nullptr, {}};

// The address to dial: LOCAL_EVENT_SESSION_BUS stands for the session bus's.
CharPtr resolve(const gchar *address, GError **error) {
  if (g_strcmp0(address, LOCAL_EVENT_SESSION_BUS) != 0) return CharPtr{g_strdup(address)};
  return CharPtr{g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, error)};
}

// Owning the name lets receivers tell our signals from anyone else's. Done
// before anything is sent, so no signal goes out ahead of the ownership.
bool request_name(GDBusConnection *connection, GError **error) {
  const VariantPtr reply{g_dbus_connection_call_sync(
      connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
      "RequestName", g_variant_new("(su)", LOCAL_EVENT_BUS_NAME, 0U), G_VARIANT_TYPE("(u)"),
      G_DBUS_CALL_FLAGS_NONE, -1, nullptr, error)};
  return reply != nullptr;
}

// Opens a connection of its own rather than the process-wide shared one, so Transport may close it
// without cutting off other users. Blocks until the bus has answered. Null is a usable result:
// Transport then fails each send with DISCONNECTED.
ConnectionPtr open_connection(const gchar *address) {
  GError *raw = nullptr;
  const CharPtr resolved = resolve(address, &raw);
  const auto flags = static_cast<GDBusConnectionFlags>(
      G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
      G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION);
  ConnectionPtr connection{resolved ? g_dbus_connection_new_for_address_sync(
                                          resolved.get(), flags, nullptr, nullptr, &raw)
                                    : nullptr};
  // Each step runs only if the one before it succeeded, so raw holds one error at most and is
  // taken over once, below.
  if (connection && !request_name(connection.get(), &raw)) connection.reset();
  const ErrorPtr error{raw};
  if (!connection) {
    g_warning("Bus %s unreachable, every send will fail: %s", address,
              error ? error->message : "unknown error");
  }
  return connection;
}

}  // namespace

// Puts events on the bus and hands completions on in the order pass got them. An event whose
// signal is still being flushed holds up everything behind it: with a sent one at ticket 1 and a
// ready one at ticket 2, both go on when the flush of 1 ends. Nothing is locked, so all calls
// belong on the thread whose main context runs the flush callbacks.
struct Transport : std::enable_shared_from_this<Transport> {
 public:
  explicit Transport(ConnectionPtr connection) : connection_(std::move(connection)) {}
  ~Transport() {
    // Objects go first, while the transport still has its connection. No flush is in flight by
    // now, since each Flush holds a reference to the transport.
    unexport_all();
    if (connection_) g_dbus_connection_close(connection_.get(), nullptr, nullptr, nullptr);
  }

  void exported(guint32 declaration_id, const LayoutPtr &layout) {
    if (!connection_) return;
    auto exported = std::make_unique<Exported>(Exported{declaration_id, layout});
    GError *raw = nullptr;
    const guint registration = g_dbus_connection_register_object(
        connection_.get(), object_path(declaration_id).c_str(), interface_info(), &vtable,
        exported.release(), free_exported, &raw);
    const ErrorPtr error{raw};
    if (registration == 0) {
      g_warning("Declaration %u not exported: %s", declaration_id, error->message);
      return;
    }
    registrations_[declaration_id] = registration;
  }

  void unexported(guint32 declaration_id) {
    const auto it = registrations_.find(declaration_id);
    if (it == registrations_.end()) return;
    g_dbus_connection_unregister_object(connection_.get(), it->second);
    registrations_.erase(it);
  }

  void unexport_all() {
    while (!registrations_.empty()) unexported(registrations_.begin()->first);
  }

  void pass(Completion completion, Onward onward) {
    onward_ = onward;
    // Read before the move below. A send that already carries an error skips the bus yet still
    // waits its turn.
    const bool goes_out = completion.kind == LOCAL_EVENT_COMPLETION_SENT && !completion.error;
    const guint64 ticket = next_ticket_++;
    queue_.push_back(Waiting{ticket, std::move(completion), goes_out});
    // Queued first, so a failed emit writes its error into the queue's own entry, and drain can
    // hand it on once nothing is ahead.
    if (goes_out) emit(queue_.back());
    drain();
  }

  bool disconnect() {
    if (!connection_) return false;
    // Starts the close and does not wait for it. connection_ stays set, so a second call also
    // returns true; events emitted once it is closed complete with DISCONNECTED.
    g_dbus_connection_close(connection_.get(), nullptr, nullptr, nullptr);
    return true;
  }

 private:
  struct Waiting {
    guint64 ticket;
    Completion completion;
    bool on_bus;  // sent, until its signal has been flushed
  };

  // Owned by the flush in flight; keeps the transport until it finishes.
  struct Flush {
    std::shared_ptr<Transport> transport;
    guint64 ticket;
  };

  void emit(Waiting &waiting) {
    const Completion &sent = waiting.completion;
    GError *raw = nullptr;
    const bool queued =
        connection_ &&
        g_dbus_connection_emit_signal(
            connection_.get(), nullptr, object_path(sent.declaration_id).c_str(),
            LOCAL_EVENT_BUS_INTERFACE, LOCAL_EVENT_BUS_SIGNAL,
            event_parameters(sent.declaration_id, *sent.layout, sent.values), &raw);
    const ErrorPtr error{raw};
    if (!queued) {
      waiting.completion.error = disconnected(error.get());
      waiting.on_bus = false;
      return;
    }
    // The flush tells when the signal has been written out, not that a receiver got it. GDBus
    // calls flushed later from the main loop, not from inside this call.
    auto flush = std::make_unique<Flush>(Flush{shared_from_this(), waiting.ticket});
    g_dbus_connection_flush(connection_.get(), nullptr, flushed, flush.release());
  }

  static void flushed(GObject *connection, GAsyncResult *result, gpointer data) noexcept {
    // Lives to the end of this function, so the transport outlasts finish even when a callback
    // there drops the owner's reference.
    const std::unique_ptr<Flush> flush{static_cast<Flush *>(data)};
    GError *raw = nullptr;
    const bool done = g_dbus_connection_flush_finish(G_DBUS_CONNECTION(connection), result, &raw);
    const ErrorPtr error{raw};
    flush->transport->finish(flush->ticket, done ? nullptr : disconnected(error.get()));
  }

  // Marks one entry as done and leaves the order to drain: if ticket 2 finishes before 1, it stays
  // in the queue until 1 does. A null error means success.
  void finish(guint64 ticket, ErrorPtr error) {
    for (Waiting &waiting : queue_) {
      if (waiting.ticket != ticket) continue;
      waiting.on_bus = false;
      waiting.completion.error = std::move(error);
      break;
    }
    drain();
  }

  // Hands on, in order, every completion no longer waiting for the bus.
  // onward may re-enter pass(); the queue is re-read each round.
  void drain() {
    // A callback that calls pass gets its completion queued, and the outer loop picks it up.
    // Without this check it could be handed on inside the callback still running for an earlier
    // one.
    if (draining_) return;
    draining_ = true;
    while (!queue_.empty() && !queue_.front().on_bus) {
      Completion next = std::move(queue_.front().completion);
      queue_.pop_front();
      onward_(std::move(next));
    }
    draining_ = false;
  }

  ConnectionPtr connection_;
  std::map<guint32, guint> registrations_;
  std::deque<Waiting> queue_;
  guint64 next_ticket_ = 1;
  Onward onward_ = nullptr;
  bool draining_ = false;
};

// Blocks while connecting and returns a transport even when the bus is out of reach. The transport
// must live in a shared_ptr, as emit uses shared_from_this.
std::shared_ptr<Transport> connect_bus(const gchar *address) {
  return std::make_shared<Transport>(open_connection(address));
}

void transport_exported(Transport &transport, guint32 declaration_id, const LayoutPtr &layout) {
  transport.exported(declaration_id, layout);
}
void transport_unexported(Transport &transport, guint32 declaration_id) {
  transport.unexported(declaration_id);
}
void transport_unexport_all(Transport &transport) { transport.unexport_all(); }
void transport_pass(Transport &transport, Completion completion, Onward onward) {
  transport.pass(std::move(completion), onward);
}
bool transport_disconnect(Transport &transport) { return transport.disconnect(); }

}  // namespace les
