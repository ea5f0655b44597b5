// configuration-event monitor: follows the event service on a bus and
// prints its declarations as they come and go, and each event with its
// change string parsed.
//
// Trust: a signal counts only when it comes from the current owner of the
// service's name, on the path of a declaration that owner listed or
// announced, with that declaration's id. The bus routes to us only the
// owner's signals that the match rule selects, but anyone may send us a
// signal directly, so every signal is checked here as well.
#include "monitor.h"

#include "configuration_event.h"
#include "event_service_protocol.h"
#include "monitor_output.h"

#include <gio/gio.h>
#include <glib-unix.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

namespace configuration_event_tool {

const char *const monitor_help =
    "\n"
    "Following events on a bus:\n"
    "  monitor [--address ADDRESS | --session] [--json] [--exit-on-disconnect]\n"
    "                       follow the event service on a D-Bus bus (the\n"
    "                       session bus unless ADDRESS is given), the owner of\n"
    "                       " EVENT_SERVICE_BUS_NAME ":\n"
    "                       print the declarations it has, then each one\n"
    "                       declared or withdrawn\n"
    "                       (\"declared ID: SOURCE by OWNER (uid UID, pid PID)\",\n"
    "                       \"withdrawn ID: SOURCE\") and each event, numbered by\n"
    "                       arrival (\"event N from ID: KEY=VALUE...\" without\n"
    "                       the raw change string and data, then the parsed\n"
    "                       changes indented, sorted by key). Backslashes,\n"
    "                       control characters and bytes that are not UTF-8\n"
    "                       are escaped (\\\\ \\n \\t \\xHH), and so are \"=\" in\n"
    "                       keys and spaces in headers (\\x3d, \\x20): each line\n"
    "                       is one header or one pair. --json prints one\n"
    "                       object a line, every byte kept (a byte that is not\n"
    "                       UTF-8 as \\udcXX). Signals that do not come from the\n"
    "                       service's owner, on one of its declarations, with\n"
    "                       that declaration's id, are ignored with a warning.\n"
    "                       When the service goes away, says so and waits for\n"
    "                       it to come back; with --exit-on-disconnect, exits\n"
    "                       with status 1 instead. Runs until interrupted\n"
    "                       (SIGINT or SIGTERM).\n";

namespace {

using monitor_output::Source;

constexpr const char *prefix = "configuration-event: monitor: ";
constexpr int exit_failure = 1;
constexpr int exit_usage = 2;

template <typename T, void (*release)(T *)>
struct Releaser {
  void operator()(T *pointer) const noexcept { release(pointer); }
};
template <typename T, void (*release)(T *)>
using Owned = std::unique_ptr<T, Releaser<T, release>>;

void unref_object(GDBusConnection *object) noexcept { g_object_unref(object); }
void unref_object(GCancellable *object) noexcept { g_object_unref(object); }
void free_text(gchar *text) noexcept { g_free(text); }

using ConnectionPtr = Owned<GDBusConnection, unref_object>;
using CancellablePtr = Owned<GCancellable, unref_object>;
using LoopPtr = Owned<GMainLoop, g_main_loop_unref>;
using VariantPtr = Owned<GVariant, g_variant_unref>;
using HashTablePtr = Owned<GHashTable, g_hash_table_unref>;
using ErrorPtr = Owned<GError, g_error_free>;
using CharPtr = Owned<gchar, free_text>;

struct Options {
  const char *address = nullptr;  // NULL: the session bus
  bool json = false;
  bool exit_on_disconnect = false;
};

// Until the bus says who owns the name, and while the owner's declarations
// are being listed, signals wait in arrival order: only then can they be
// checked.
enum class Phase { resolving, absent, listing, following };

struct Signal {
  std::string sender;
  std::string path;
  std::string member;
  VariantPtr parameters;
};

struct Monitor {
  Options options;
  LoopPtr loop{g_main_loop_new(nullptr, FALSE)};
  ConnectionPtr connection;
  Phase phase = Phase::resolving;
  std::string owner;  // the name's owner's unique name while there is one
  std::map<std::string, Source> declarations;  // by object path
  std::vector<Signal> waiting;
  CancellablePtr listing;    // the owner's GetManagedObjects in flight
  unsigned calls_in_flight = 0;
  guint64 events = 0;
  int status = 0;
};

void write_out(const std::string &text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

int usage_error(const std::string &message) {
  std::fprintf(stderr, "%s%s (see --help)\n", prefix, message.c_str());
  return exit_usage;
}

// Returns an empty message on success.
std::string parse(int argc, char **argv, Options &options) {
  bool session = false;
  for (int index = 0; index < argc; ++index) {
    const std::string_view argument{argv[index]};
    if (argument == "--json") {
      options.json = true;
    } else if (argument == "--exit-on-disconnect") {
      options.exit_on_disconnect = true;
    } else if (argument == "--session") {
      session = true;
    } else if (argument == "--address" && index + 1 < argc) {
      options.address = argv[++index];
    } else if (argument.substr(0, 10) == "--address=") {
      options.address = argv[index] + 10;
    } else {
      return "unexpected argument '" + std::string{argument} + "'";
    }
  }
  if (session && options.address != nullptr) return "give --address or --session, not both";
  return {};
}

ConnectionPtr connect(const Options &options, GError **error) {
  const CharPtr address{options.address != nullptr
                            ? g_strdup(options.address)
                            : g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, error)};
  if (!address) return nullptr;
  const auto flags = static_cast<GDBusConnectionFlags>(
      G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
      G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION);
  return ConnectionPtr{
      g_dbus_connection_new_for_address_sync(address.get(), flags, nullptr, nullptr, error)};
}

const char *own_name(const Monitor &monitor) {
  return g_dbus_connection_get_unique_name(monitor.connection.get());
}

// ---- declarations -------------------------------------------------------

bool is_declaration_path(const std::string &path) {
  const std::string_view namespace_prefix{EVENT_SERVICE_DECLARATIONS_PATH "/"};
  return path.size() > namespace_prefix.size() && path.compare(0, namespace_prefix.size(), namespace_prefix) == 0;
}

// "service/object/interface" from the layout's fixed values, or "-".
std::string source_name(GVariant *layout) {
  std::map<std::string, std::string> fixed;
  GVariantIter iter;
  const gchar *key = nullptr;
  const gchar *value = nullptr;
  gboolean is_fixed = FALSE;
  g_variant_iter_init(&iter, layout);
  while (g_variant_iter_next(&iter, "(&s&sb&s&s&s@as)", &key, &value, &is_fixed, nullptr, nullptr,
                             nullptr, nullptr))
    if (is_fixed) fixed[key] = value;
  std::string name;
  for (const char *part : {"service", "object", "interface"}) {
    const auto found = fixed.find(part);
    if (found == fixed.end()) continue;
    if (!name.empty()) name += '/';
    name += found->second;
  }
  return name.empty() ? "-" : name;
}

VariantPtr property(GVariant *properties, const char *name, const char *type) {
  return VariantPtr{g_variant_lookup_value(properties, name, G_VARIANT_TYPE(type))};
}

guint32 uint_property(GVariant *properties, const char *name) {
  const VariantPtr value = property(properties, name, "u");
  return value ? g_variant_get_uint32(value.get()) : 0;
}

std::string string_property(GVariant *properties, const char *name) {
  const VariantPtr value = property(properties, name, "s");
  return value ? g_variant_get_string(value.get(), nullptr) : "";
}

// properties: the declaration interface's a{sv}. Warns and gives nothing
// when a property that the monitor needs is missing or of the wrong type.
std::optional<Source> read_declaration(const std::string &path, GVariant *properties) {
  const guint32 id = uint_property(properties, "DeclarationId");
  const VariantPtr layout = property(properties, "Layout", EVENT_SERVICE_LAYOUT_TYPE);
  if (id == 0 || !layout) {
    g_warning("ignoring the declaration at %s: no DeclarationId or Layout of the expected types",
              path.c_str());
    return std::nullopt;
  }
  Source source;
  source.id = id;
  source.name = source_name(layout.get());
  source.owner = string_property(properties, "Owner");
  source.uid = uint_property(properties, "OwnerUid");
  source.pid = uint_property(properties, "OwnerPid");
  return source;
}

void add_declaration(Monitor &monitor, const std::string &path, Source source) {
  const auto known = monitor.declarations.find(path);
  if (known != monitor.declarations.end() && known->second.id == source.id) return;
  write_out(monitor_output::declared(source, monitor.options.json));
  monitor.declarations[path] = std::move(source);
}

// interfaces: a{sa{sv}} of one object.
void add_object(Monitor &monitor, const std::string &path, GVariant *interfaces) {
  if (!is_declaration_path(path)) return;
  const VariantPtr properties{
      g_variant_lookup_value(interfaces, EVENT_SERVICE_DECLARATION_INTERFACE, G_VARIANT_TYPE("a{sv}"))};
  if (!properties) return;
  if (auto source = read_declaration(path, properties.get())) add_declaration(monitor, path, std::move(*source));
}

void on_interfaces_added(Monitor &monitor, GVariant *parameters) {
  const gchar *path = nullptr;
  GVariant *interfaces = nullptr;
  g_variant_get(parameters, "(&o@a{sa{sv}})", &path, &interfaces);
  const VariantPtr owned{interfaces};
  add_object(monitor, path, interfaces);
}

void on_interfaces_removed(Monitor &monitor, GVariant *parameters) {
  const gchar *path = nullptr;
  GVariant *interfaces = nullptr;
  g_variant_get(parameters, "(&o@as)", &path, &interfaces);
  const VariantPtr owned{interfaces};
  const auto known = monitor.declarations.find(path);
  if (known == monitor.declarations.end()) return;
  const gchar **names = g_variant_get_strv(interfaces, nullptr);
  const bool withdrawn = names != nullptr && g_strv_contains(names, EVENT_SERVICE_DECLARATION_INTERFACE);
  g_free(names);
  if (!withdrawn) return;
  write_out(monitor_output::withdrawn(known->second, monitor.options.json));
  monitor.declarations.erase(known);
}

// objects: a{oa{sa{sv}}}. Objects already known from InterfacesAdded are
// not printed again. Declarations come in id order, as they were made.
void add_listed(Monitor &monitor, GVariant *objects) {
  std::vector<std::pair<std::string, Source>> listed;
  GVariantIter iter;
  const gchar *path = nullptr;
  GVariant *interfaces = nullptr;
  g_variant_iter_init(&iter, objects);
  while (g_variant_iter_next(&iter, "{&o@a{sa{sv}}}", &path, &interfaces)) {
    const VariantPtr owned{interfaces};
    if (!is_declaration_path(path)) continue;
    const VariantPtr properties{g_variant_lookup_value(interfaces, EVENT_SERVICE_DECLARATION_INTERFACE,
                                                       G_VARIANT_TYPE("a{sv}"))};
    if (!properties) continue;
    if (auto source = read_declaration(path, properties.get())) listed.emplace_back(path, std::move(*source));
  }
  std::sort(listed.begin(), listed.end(),
            [](const auto &left, const auto &right) { return left.second.id < right.second.id; });
  for (auto &[listed_path, source] : listed) add_declaration(monitor, listed_path, std::move(source));
}

// ---- events -------------------------------------------------------------

monitor_output::Pairs parsed_changes(const char *change_string) {
  const HashTablePtr table{configuration_event_get_hashtable_from_change_string(change_string)};
  monitor_output::Pairs pairs;
  GHashTableIter iter;
  gpointer key = nullptr;
  gpointer value = nullptr;
  g_hash_table_iter_init(&iter, table.get());
  while (g_hash_table_iter_next(&iter, &key, &value))
    pairs.emplace_back(static_cast<const char *>(key), static_cast<const char *>(value));
  std::sort(pairs.begin(), pairs.end());
  return pairs;
}

void on_event(Monitor &monitor, const Signal &signal) {
  if (!g_variant_is_of_type(signal.parameters.get(), G_VARIANT_TYPE("(u" EVENT_SERVICE_VALUES_TYPE ")"))) {
    g_warning("ignoring a malformed Event on %s: %s instead of (ua{ss})", signal.path.c_str(),
              g_variant_get_type_string(signal.parameters.get()));
    return;
  }
  const auto known = monitor.declarations.find(signal.path);
  if (known == monitor.declarations.end()) {
    g_warning("ignoring an Event on %s, which is not a declaration of %s", signal.path.c_str(),
              EVENT_SERVICE_BUS_NAME);
    return;
  }
  guint32 id = 0;
  GVariantIter *values = nullptr;
  g_variant_get(signal.parameters.get(), "(ua{ss})", &id, &values);
  if (id != known->second.id) {
    g_variant_iter_free(values);
    g_warning("ignoring an Event on %s with declaration_id %u: that declaration's DeclarationId is %u",
              signal.path.c_str(), id, known->second.id);
    return;
  }
  monitor_output::Event event;
  event.number = ++monitor.events;
  event.source = &known->second;
  const gchar *key = nullptr;
  const gchar *value = nullptr;
  const char *changes = "";
  // The strings stay valid while the parameters live.
  while (g_variant_iter_next(values, "{&s&s}", &key, &value)) {
    event.values.emplace_back(key, value);
    if (std::strcmp(key, "configuration_changes") == 0) changes = value;
  }
  g_variant_iter_free(values);
  event.changes = parsed_changes(changes);
  write_out(monitor_output::event(event, monitor.options.json));
}

// ---- signals ------------------------------------------------------------

void dispatch(Monitor &monitor, const Signal &signal) {
  if (monitor.owner.empty()) {
    g_warning("ignoring %s on %s from %s: %s has no owner", signal.member.c_str(), signal.path.c_str(),
              signal.sender.c_str(), EVENT_SERVICE_BUS_NAME);
    return;
  }
  if (signal.sender != monitor.owner) {
    g_warning("ignoring %s on %s from %s, which is not %s (owned by %s)", signal.member.c_str(),
              signal.path.c_str(), signal.sender.c_str(), EVENT_SERVICE_BUS_NAME, monitor.owner.c_str());
    return;
  }
  GVariant *const parameters = signal.parameters.get();
  if (signal.member == EVENT_SERVICE_SIGNAL_EVENT)
    on_event(monitor, signal);
  else if (signal.member == "InterfacesAdded" && g_variant_is_of_type(parameters, G_VARIANT_TYPE("(oa{sa{sv}})")))
    on_interfaces_added(monitor, parameters);
  else if (signal.member == "InterfacesRemoved" && g_variant_is_of_type(parameters, G_VARIANT_TYPE("(oas)")))
    on_interfaces_removed(monitor, parameters);
}

void dispatch_waiting(Monitor &monitor) {
  std::vector<Signal> waiting = std::exchange(monitor.waiting, {});
  for (const Signal &signal : waiting) dispatch(monitor, signal);
}

void on_signal(GDBusConnection *, const gchar *sender, const gchar *path, const gchar *, const gchar *member,
               GVariant *parameters, gpointer data) noexcept {
  auto &monitor = *static_cast<Monitor *>(data);
  Signal signal{sender != nullptr ? sender : "", path, member, VariantPtr{g_variant_ref(parameters)}};
  if (monitor.phase == Phase::resolving || monitor.phase == Phase::listing)
    monitor.waiting.push_back(std::move(signal));
  else
    dispatch(monitor, signal);
}

// ---- the service's owner --------------------------------------------------

void on_listed(GObject *, GAsyncResult *result, gpointer data) noexcept {
  auto &monitor = *static_cast<Monitor *>(data);
  --monitor.calls_in_flight;
  GError *raw = nullptr;
  const VariantPtr reply{g_dbus_connection_call_finish(monitor.connection.get(), result, &raw)};
  const ErrorPtr error{raw};
  if (error && g_error_matches(error.get(), G_IO_ERROR, G_IO_ERROR_CANCELLED)) return;
  monitor.listing.reset();
  if (error) {
    g_warning("cannot list the declarations of %s (%s): %s", EVENT_SERVICE_BUS_NAME, monitor.owner.c_str(),
              error->message);
  } else {
    const VariantPtr objects{g_variant_get_child_value(reply.get(), 0)};
    add_listed(monitor, objects.get());
  }
  monitor.phase = Phase::following;
  std::fprintf(stderr, "%sfollowing %s (%s) as %s\n", prefix, EVENT_SERVICE_BUS_NAME, monitor.owner.c_str(),
               own_name(monitor));
  dispatch_waiting(monitor);
}

void on_appeared(GDBusConnection *connection, const gchar *, const gchar *owner, gpointer data) noexcept {
  auto &monitor = *static_cast<Monitor *>(data);
  monitor.owner = owner;
  monitor.phase = Phase::listing;
  monitor.listing.reset(g_cancellable_new());
  ++monitor.calls_in_flight;
  // Asked of the unique name, so that the answer comes from this owner.
  g_dbus_connection_call(connection, owner, EVENT_SERVICE_PATH, EVENT_SERVICE_OBJECT_MANAGER_INTERFACE,
                         "GetManagedObjects", nullptr, G_VARIANT_TYPE("(a{oa{sa{sv}}})"),
                         G_DBUS_CALL_FLAGS_NO_AUTO_START, -1, monitor.listing.get(), on_listed, &monitor);
}

void on_vanished(GDBusConnection *, const gchar *, gpointer data) noexcept {
  auto &monitor = *static_cast<Monitor *>(data);
  const bool was_there = monitor.phase == Phase::listing || monitor.phase == Phase::following;
  if (monitor.phase == Phase::resolving)
    std::fprintf(stderr, "%swaiting for %s as %s\n", prefix, EVENT_SERVICE_BUS_NAME, own_name(monitor));
  if (monitor.listing) g_cancellable_cancel(monitor.listing.get());
  monitor.listing.reset();
  monitor.owner.clear();
  monitor.declarations.clear();
  monitor.phase = Phase::absent;
  if (was_there) {
    std::fprintf(stderr, "configuration-event: the event service (%s) went away; %s\n", EVENT_SERVICE_BUS_NAME,
                 monitor.options.exit_on_disconnect ? "exiting" : "waiting for it to come back");
  }
  dispatch_waiting(monitor);
  if (was_there && monitor.options.exit_on_disconnect) {
    monitor.status = exit_failure;
    g_main_loop_quit(monitor.loop.get());
  }
}

// ---- the loop -------------------------------------------------------------

gboolean on_stop_signal(gpointer data) noexcept {
  g_main_loop_quit(static_cast<Monitor *>(data)->loop.get());
  return G_SOURCE_CONTINUE;
}

void on_closed(GDBusConnection *, gboolean, GError *error, gpointer data) noexcept {
  auto &monitor = *static_cast<Monitor *>(data);
  std::fprintf(stderr, "%sthe bus connection is gone: %s\n", prefix,
               error != nullptr ? error->message : "closed");
  monitor.status = exit_failure;
  g_main_loop_quit(monitor.loop.get());
}

bool add_event_match(GDBusConnection *connection, GError **error) {
  const VariantPtr reply{g_dbus_connection_call_sync(
      connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "AddMatch",
      g_variant_new("(s)", EVENT_SERVICE_EVENT_MATCH_RULE), nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr,
      error)};
  return reply != nullptr;
}

// Everything the loop needs, set up on construction and undone on
// destruction in reverse order.
class Subscriptions {
 public:
  explicit Subscriptions(Monitor &monitor)
      : connection_(monitor.connection.get()),
        closed_(g_signal_connect(connection_, "closed", G_CALLBACK(on_closed), &monitor)),
        // The protocol's match rule is added to the bus on its own (it has a
        // path_namespace, which a subscription cannot express); without a
        // sender here, a signal sent to us directly by anyone is seen too,
        // and can be reported.
        events_(g_dbus_connection_signal_subscribe(
            connection_, nullptr, EVENT_SERVICE_DECLARATION_INTERFACE, EVENT_SERVICE_SIGNAL_EVENT, nullptr,
            nullptr, G_DBUS_SIGNAL_FLAGS_NO_MATCH_RULE, on_signal, &monitor, nullptr)),
        objects_(g_dbus_connection_signal_subscribe(
            connection_, EVENT_SERVICE_BUS_NAME, EVENT_SERVICE_OBJECT_MANAGER_INTERFACE, nullptr,
            EVENT_SERVICE_PATH, nullptr, G_DBUS_SIGNAL_FLAGS_NONE, on_signal, &monitor, nullptr)),
        watch_(g_bus_watch_name_on_connection(connection_, EVENT_SERVICE_BUS_NAME,
                                              G_BUS_NAME_WATCHER_FLAGS_NONE, on_appeared, on_vanished,
                                              &monitor, nullptr)),
        interrupt_(g_unix_signal_add(SIGINT, on_stop_signal, &monitor)),
        terminate_(g_unix_signal_add(SIGTERM, on_stop_signal, &monitor)) {}

  ~Subscriptions() {
    g_source_remove(terminate_);
    g_source_remove(interrupt_);
    g_bus_unwatch_name(watch_);
    g_dbus_connection_signal_unsubscribe(connection_, objects_);
    g_dbus_connection_signal_unsubscribe(connection_, events_);
    g_signal_handler_disconnect(connection_, closed_);
  }

  Subscriptions(const Subscriptions &) = delete;
  Subscriptions &operator=(const Subscriptions &) = delete;

 private:
  GDBusConnection *const connection_;
  const gulong closed_;
  const guint events_;
  const guint objects_;
  const guint watch_;
  const guint interrupt_;
  const guint terminate_;
};

// A listing still in flight holds the monitor as its callback's data.
void finish_calls(Monitor &monitor) {
  if (monitor.listing) g_cancellable_cancel(monitor.listing.get());
  while (monitor.calls_in_flight > 0) g_main_context_iteration(nullptr, TRUE);
}

int monitor(const Options &options) {
  Monitor monitor;
  monitor.options = options;
  GError *raw = nullptr;
  monitor.connection = connect(options, &raw);
  if (monitor.connection && !add_event_match(monitor.connection.get(), &raw)) monitor.connection.reset();
  const ErrorPtr error{raw};
  if (!monitor.connection) {
    std::fprintf(stderr, "%scannot follow events on the bus: %s\n", prefix, error->message);
    return exit_failure;
  }
  {
    const Subscriptions subscriptions{monitor};
    g_main_loop_run(monitor.loop.get());
    finish_calls(monitor);
  }
  g_dbus_connection_close_sync(monitor.connection.get(), nullptr, nullptr);
  return monitor.status;
}

}  // namespace

int run_monitor(int argc, char **argv) noexcept {
  Options options;
  const std::string problem = parse(argc, argv, options);
  if (!problem.empty()) return usage_error(problem);
  return monitor(options);
}

}  // namespace configuration_event_tool
