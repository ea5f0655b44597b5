// configuration-event monitor: follows the local event service on a bus and
// prints each configuration event with its change string parsed.
#include "monitor.h"

#include "configuration_event.h"
#include "local_event_service.h"

#include <gio/gio.h>
#include <glib-unix.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string_view>
#include <utility>
#include <vector>

namespace configuration_event_tool {

const char *const monitor_help =
    "\n"
    "Following events on a bus:\n"
    "  monitor [--address ADDRESS | --session] [--json]\n"
    "                       follow the local event service on a D-Bus bus (the\n"
    "                       session bus unless ADDRESS is given) and print each\n"
    "                       event as it arrives: a line \"event ID: KEY=VALUE...\"\n"
    "                       without the raw change string and data, then the\n"
    "                       parsed pairs indented, sorted by key; with --json one\n"
    "                       object a line: {\"declaration\":ID,\"values\":{...},\n"
    "                       \"changes\":{...}}. Signals from anyone but the\n"
    "                       service name's owner, and malformed ones, are ignored\n"
    "                       with a warning. Runs until interrupted (SIGINT or\n"
    "                       SIGTERM).\n";

namespace {

constexpr const char *prefix = "configuration-event: monitor: ";
constexpr int exit_failure = 1;
constexpr int exit_usage = 2;

struct ObjectUnref {
  void operator()(gpointer object) const noexcept { g_object_unref(object); }
};
using ConnectionPtr = std::unique_ptr<GDBusConnection, ObjectUnref>;

struct LoopUnref {
  void operator()(GMainLoop *loop) const noexcept { g_main_loop_unref(loop); }
};
using LoopPtr = std::unique_ptr<GMainLoop, LoopUnref>;

struct HashTableUnref {
  void operator()(GHashTable *table) const noexcept { g_hash_table_unref(table); }
};
using HashTablePtr = std::unique_ptr<GHashTable, HashTableUnref>;

struct ErrorFree {
  void operator()(GError *error) const noexcept { g_error_free(error); }
};
using ErrorPtr = std::unique_ptr<GError, ErrorFree>;

struct CharFree {
  void operator()(gchar *text) const noexcept { g_free(text); }
};
using CharPtr = std::unique_ptr<gchar, CharFree>;

struct Options {
  const char *address = nullptr;  // NULL: the session bus
  bool json = false;
};

using Pairs = std::vector<std::pair<std::string, std::string>>;

struct Event {
  guint32 declaration_id = 0;
  Pairs values;  // as the signal lists them
  Pairs changes;  // parsed, sorted by key
};

struct Monitor {
  Options options;
  LoopPtr loop{g_main_loop_new(nullptr, FALSE)};
  ConnectionPtr connection;
  std::string owner;  // unique name of the service name's owner; "" for none
  bool announced = false;
  int status = 0;
};

void warn(const std::string &message) {
  std::fprintf(stderr, "%swarning: %s\n", prefix, message.c_str());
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

Pairs parsed_changes(const char *change_string) {
  const HashTablePtr table{configuration_event_get_hashtable_from_change_string(change_string)};
  Pairs pairs;
  GHashTableIter iter;
  gpointer key = nullptr;
  gpointer value = nullptr;
  g_hash_table_iter_init(&iter, table.get());
  while (g_hash_table_iter_next(&iter, &key, &value))
    pairs.emplace_back(static_cast<const char *>(key), static_cast<const char *>(value));
  std::sort(pairs.begin(), pairs.end());
  return pairs;
}

Event read_event(GVariant *parameters) {
  Event event;
  GVariantIter *values = nullptr;
  g_variant_get(parameters, "(ua{ss})", &event.declaration_id, &values);
  const gchar *key = nullptr;
  const gchar *value = nullptr;
  const char *changes = "";
  while (g_variant_iter_next(values, "{&s&s}", &key, &value)) {
    event.values.emplace_back(key, value);
    if (std::strcmp(key, "configuration_changes") == 0) changes = value;
  }
  // The pointers above stay valid while parameters lives; parse before freeing the iterator.
  event.changes = parsed_changes(changes);
  g_variant_iter_free(values);
  return event;
}

void append_json_object(std::string &out, const Pairs &pairs) {
  out += '{';
  for (const auto &[key, value] : pairs) {
    if (out.back() != '{') out += ',';
    append_json_string(out, key.c_str());
    out += ':';
    append_json_string(out, value.c_str());
  }
  out += '}';
}

std::string as_json(const Event &event) {
  std::string out = "{\"declaration\":" + std::to_string(event.declaration_id) + ",\"values\":";
  append_json_object(out, event.values);
  out += ",\"changes\":";
  append_json_object(out, event.changes);
  out += "}\n";
  return out;
}

bool is_raw_change_text(const std::string &key) {
  return key == "configuration_changes" || key == "configuration_data";
}

std::string as_text(const Event &event) {
  std::string out = "event " + std::to_string(event.declaration_id) + ":";
  for (const auto &[key, value] : event.values) {
    if (!is_raw_change_text(key)) out += " " + key + "=" + value;
  }
  out += '\n';
  for (const auto &[key, value] : event.changes) out += "  " + key + "=" + value + "\n";
  return out;
}

void on_event(GDBusConnection *, const gchar *sender, const gchar *path, const gchar *,
              const gchar *, GVariant *parameters, gpointer data) noexcept {
  const auto &monitor = *static_cast<const Monitor *>(data);
  if (monitor.owner.empty() || g_strcmp0(sender, monitor.owner.c_str()) != 0) {
    warn(std::string{"ignoring an event from "} + sender + ", which does not own " +
         LOCAL_EVENT_BUS_NAME);
    return;
  }
  if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(ua{ss})"))) {
    warn(std::string{"ignoring a malformed event at "} + path + ": " +
         g_variant_get_type_string(parameters) + " instead of (ua{ss})");
    return;
  }
  const Event event = read_event(parameters);
  const std::string out = monitor.options.json ? as_json(event) : as_text(event);
  std::fwrite(out.data(), 1, out.size(), stdout);
  std::fflush(stdout);
}

// The first answer about the owner means the monitor is in place: say so,
// for whoever waits to start a service after it.
void announce(Monitor &monitor) {
  if (std::exchange(monitor.announced, true)) return;
  std::fprintf(stderr, "%swatching %s\n", prefix, LOCAL_EVENT_BUS_NAME);
}

void on_appeared(GDBusConnection *, const gchar *, const gchar *owner, gpointer data) noexcept {
  auto &monitor = *static_cast<Monitor *>(data);
  monitor.owner = owner;
  announce(monitor);
}

void on_vanished(GDBusConnection *, const gchar *, gpointer data) noexcept {
  auto &monitor = *static_cast<Monitor *>(data);
  monitor.owner.clear();
  announce(monitor);
}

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

// Everything the loop needs, set up on construction and undone on
// destruction in reverse order.
class Subscriptions {
 public:
  explicit Subscriptions(Monitor &monitor)
      : connection_(monitor.connection.get()),
        closed_(g_signal_connect(connection_, "closed", G_CALLBACK(on_closed), &monitor)),
        // No sender filter: signals from others are seen, so they can be reported.
        events_(g_dbus_connection_signal_subscribe(
            connection_, nullptr, LOCAL_EVENT_BUS_INTERFACE, LOCAL_EVENT_BUS_SIGNAL, nullptr,
            nullptr, G_DBUS_SIGNAL_FLAGS_NONE, on_event, &monitor, nullptr)),
        watch_(g_bus_watch_name_on_connection(connection_, LOCAL_EVENT_BUS_NAME,
                                              G_BUS_NAME_WATCHER_FLAGS_NONE, on_appeared,
                                              on_vanished, &monitor, nullptr)),
        interrupt_(g_unix_signal_add(SIGINT, on_stop_signal, &monitor)),
        terminate_(g_unix_signal_add(SIGTERM, on_stop_signal, &monitor)) {}

  ~Subscriptions() {
    g_source_remove(terminate_);
    g_source_remove(interrupt_);
    g_bus_unwatch_name(watch_);
    g_dbus_connection_signal_unsubscribe(connection_, events_);
    g_signal_handler_disconnect(connection_, closed_);
  }

  Subscriptions(const Subscriptions &) = delete;
  Subscriptions &operator=(const Subscriptions &) = delete;

 private:
  GDBusConnection *const connection_;
  const gulong closed_;
  const guint events_;
  const guint watch_;
  const guint interrupt_;
  const guint terminate_;
};

int monitor(const Options &options) {
  Monitor monitor;
  monitor.options = options;
  GError *raw = nullptr;
  monitor.connection = connect(options, &raw);
  const ErrorPtr error{raw};
  if (!monitor.connection) {
    std::fprintf(stderr, "%scannot connect to the bus: %s\n", prefix, error->message);
    return exit_failure;
  }
  {
    const Subscriptions subscriptions{monitor};
    g_main_loop_run(monitor.loop.get());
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
