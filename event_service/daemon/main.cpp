// configuration-eventd: the machine's event service. Owns the service's
// name on one bus and serves declarations and events until told to stop.
#include "bus_surface.h"

#include "event_service_protocol.h"

#include <gio/gio.h>
#include <glib-unix.h>

#include <pwd.h>
#include <unistd.h>

#include <csignal>
#include <memory>
#include <string>

namespace {

constexpr const char *policy_file = EVENT_SERVICE_BUS_NAME ".conf";

struct Options {
  gboolean session = FALSE;
  gchar *address = nullptr;
  eventd::Limits limits;
  ~Options() { g_free(address); }
};

struct Daemon {
  std::string bus;  // for messages: "the system bus", ...
  GMainLoop *loop = nullptr;
  GCancellable *cancellable = nullptr;  // the request for the name, at shut-down
  bool requesting = false;              // until RequestName's answer is in
  bool owned = false;
  bool stopping = false;  // the name and the connection go on purpose
  int status = 0;
};

// The first reason to stop is the one told: losing the connection loses
// the name too.
void fail(Daemon &daemon, const std::string &line) {
  if (daemon.status != 0) return;
  g_printerr("configuration-eventd: %s\n", line.c_str());
  daemon.status = 1;
  g_main_loop_quit(daemon.loop);
}

// A limit's option: a whole number from 1 up.
gboolean parse_limit(const gchar *name, const gchar *value, gpointer data, GError **error) {
  auto &limits = *static_cast<eventd::Limits *>(data);
  const std::string option{name};
  std::size_t *const limit = option == "--max-declarations"  ? &limits.declarations
                             : option == "--max-value-size"  ? &limits.value_bytes
                             : option == "--max-event-size"  ? &limits.event_bytes
                                                             : &limits.pending_calls;
  guint64 parsed = 0;
  if (!g_ascii_string_to_unsigned(value, 10, 1, G_MAXUINT32, &parsed, nullptr)) {
    g_set_error(error, G_OPTION_ERROR, G_OPTION_ERROR_BAD_VALUE, "%s needs a whole number from 1 to %u, not \"%s\"",
                name, G_MAXUINT32, value);
    return FALSE;
  }
  *limit = static_cast<std::size_t>(parsed);
  return TRUE;
}

bool parse(int argc, char **argv, Options &options) {
  const eventd::Limits defaults;
  const std::string declarations = "At most N declarations per connection (" +
                                   std::to_string(defaults.declarations) + ")";
  const std::string value = "At most N bytes per value (" + std::to_string(defaults.value_bytes) + ")";
  const std::string event = "At most N bytes of keys and values per event (" +
                            std::to_string(defaults.event_bytes) + ")";
  const std::string pending = "At most N calls waiting per connection (" + std::to_string(defaults.pending_calls) +
                              ")";
  const auto limit = reinterpret_cast<gpointer>(&parse_limit);
  const GOptionEntry entries[] = {
      {"session", 0, 0, G_OPTION_ARG_NONE, &options.session, "Serve on the session bus", nullptr},
      {"address", 0, 0, G_OPTION_ARG_STRING, &options.address, "Serve on the bus at ADDRESS", "ADDRESS"},
      {"max-declarations", 0, 0, G_OPTION_ARG_CALLBACK, limit, declarations.c_str(), "N"},
      {"max-value-size", 0, 0, G_OPTION_ARG_CALLBACK, limit, value.c_str(), "N"},
      {"max-event-size", 0, 0, G_OPTION_ARG_CALLBACK, limit, event.c_str(), "N"},
      {"max-pending-calls", 0, 0, G_OPTION_ARG_CALLBACK, limit, pending.c_str(), "N"},
      {nullptr, 0, 0, G_OPTION_ARG_NONE, nullptr, nullptr, nullptr}};
  GOptionContext *const context = g_option_context_new(nullptr);
  g_option_context_set_summary(context,
                               "The machine's event service: owns " EVENT_SERVICE_BUS_NAME
                               " on the system bus\n(or the one given) and relays the events its producers send.");
  // The limits' callbacks get the group's data.
  GOptionGroup *const group = g_option_group_new(nullptr, nullptr, nullptr, &options.limits, nullptr);
  g_option_group_add_entries(group, entries);
  g_option_context_set_main_group(context, group);
  GError *error = nullptr;
  const bool parsed = g_option_context_parse(context, &argc, &argv, &error);
  g_option_context_free(context);
  if (!parsed) {
    g_printerr("configuration-eventd: %s (try --help)\n", error->message);
    g_error_free(error);
    return false;
  }
  if (argc > 1) {
    g_printerr("configuration-eventd: unexpected argument %s (try --help)\n", argv[1]);
    return false;
  }
  if (options.session && options.address != nullptr) {
    g_printerr("configuration-eventd: --session and --address exclude each other\n");
    return false;
  }
  return true;
}

GDBusConnection *connect(const Options &options, std::string &bus, GError **error) {
  if (options.address != nullptr) {
    bus = std::string{"the bus at "} + options.address;
    const auto flags = static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                         G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION);
    return g_dbus_connection_new_for_address_sync(options.address, flags, nullptr, nullptr, error);
  }
  bus = options.session ? "the session bus" : "the system bus";
  return g_bus_get_sync(options.session ? G_BUS_TYPE_SESSION : G_BUS_TYPE_SYSTEM, nullptr, error);
}

// The name of the user the bus judges us as, for messages.
std::string user_name() {
  const uid_t uid = geteuid();
  const struct passwd *const entry = getpwuid(uid);
  const std::string number = "uid " + std::to_string(uid);
  return entry != nullptr ? std::string{entry->pw_name} + " (" + number + ")" : number;
}

// RequestName's answer: the bus's policy refusing us the name is told
// apart from another owner holding it.
void on_name_requested(GObject *source, GAsyncResult *result, gpointer data) {
  GError *error = nullptr;
  GVariant *const reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
  auto &daemon = *static_cast<Daemon *>(data);
  daemon.requesting = false;
  if (g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED)) return g_error_free(error);
  guint32 answer = 0;
  if (reply != nullptr) {
    g_variant_get(reply, "(u)", &answer);
    g_variant_unref(reply);
  }
  constexpr guint32 primary_owner = 1;
  constexpr guint32 exists = 3;
  if (answer == primary_owner) {
    daemon.owned = true;
    g_info("owns " EVENT_SERVICE_BUS_NAME " on %s", daemon.bus.c_str());
  } else if (answer == exists) {
    fail(daemon, EVENT_SERVICE_BUS_NAME " is already owned on " + daemon.bus +
                     "; is another configuration-eventd running?");
  } else if (g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_ACCESS_DENIED)) {
    fail(daemon, "the policy of " + daemon.bus + " does not let user " + user_name() +
                     " own " EVENT_SERVICE_BUS_NAME " (see its policy file " + policy_file + ")");
  } else if (error != nullptr && g_dbus_connection_is_closed(G_DBUS_CONNECTION(source))) {
    fail(daemon, "lost the connection to " + daemon.bus);
  } else {
    fail(daemon, "cannot own " EVENT_SERVICE_BUS_NAME " on " + daemon.bus + ": " +
                     (error != nullptr ? error->message : "the bus answered " + std::to_string(answer)));
  }
  g_clear_error(&error);
}

void request_name(GDBusConnection *connection, Daemon &daemon) {
  constexpr guint32 do_not_queue = 4;
  daemon.requesting = true;
  g_dbus_connection_call(connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                         "RequestName", g_variant_new("(su)", EVENT_SERVICE_BUS_NAME, do_not_queue),
                         G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, daemon.cancellable, on_name_requested,
                         &daemon);
}

void on_name_lost(GDBusConnection *, const gchar *, const gchar *, const gchar *, const gchar *,
                  GVariant *, gpointer data) {
  auto &daemon = *static_cast<Daemon *>(data);
  if (daemon.stopping || !daemon.owned) return;
  fail(daemon, "lost " EVENT_SERVICE_BUS_NAME " on " + daemon.bus);
}

void on_closed(GDBusConnection *, gboolean, GError *, gpointer data) {
  fail(*static_cast<Daemon *>(data), "lost the connection to " + static_cast<Daemon *>(data)->bus);
}

gboolean on_stop_signal(gpointer data) {
  auto &daemon = *static_cast<Daemon *>(data);
  g_info("stopping");
  g_main_loop_quit(daemon.loop);
  return G_SOURCE_CONTINUE;
}

int serve(const Options &options) {
  Daemon daemon;
  GError *error = nullptr;
  GDBusConnection *const connection = connect(options, daemon.bus, &error);
  if (connection == nullptr) {
    g_printerr("configuration-eventd: cannot connect to %s: %s\n", daemon.bus.c_str(), error->message);
    g_error_free(error);
    return 1;
  }
  g_dbus_connection_set_exit_on_close(connection, FALSE);
  std::unique_ptr<eventd::BusSurface> surface = eventd::BusSurface::create(connection, options.limits, &error);
  if (!surface) {
    g_printerr("configuration-eventd: cannot serve on %s: %s\n", daemon.bus.c_str(), error->message);
    g_error_free(error);
    g_object_unref(connection);
    return 1;
  }
  daemon.loop = g_main_loop_new(nullptr, FALSE);
  daemon.cancellable = g_cancellable_new();
  const gulong closed = g_signal_connect(connection, "closed", G_CALLBACK(on_closed), &daemon);
  const guint term = g_unix_signal_add(SIGTERM, on_stop_signal, &daemon);
  const guint interrupt = g_unix_signal_add(SIGINT, on_stop_signal, &daemon);
  const guint lost = g_dbus_connection_signal_subscribe(
      connection, "org.freedesktop.DBus", "org.freedesktop.DBus", "NameLost", "/org/freedesktop/DBus",
      EVENT_SERVICE_BUS_NAME, G_DBUS_SIGNAL_FLAGS_NONE, on_name_lost, &daemon, nullptr);
  request_name(connection, daemon);
  g_main_loop_run(daemon.loop);

  daemon.stopping = true;
  g_cancellable_cancel(daemon.cancellable);
  g_dbus_connection_signal_unsubscribe(connection, lost);
  g_source_remove(term);
  g_source_remove(interrupt);
  g_signal_handler_disconnect(connection, closed);
  surface->shut_down();
  // Requests come back cancelled; let them before what they use goes.
  while (!surface->idle() || daemon.requesting) g_main_context_iteration(nullptr, TRUE);
  surface.reset();
  // Closing gives the name back; releasing it first could only fail when
  // the bus is going away too.
  g_dbus_connection_flush_sync(connection, nullptr, nullptr);
  g_dbus_connection_close_sync(connection, nullptr, nullptr);
  g_object_unref(daemon.cancellable);
  g_object_unref(connection);
  g_main_loop_unref(daemon.loop);
  return daemon.status;
}

}  // namespace

int main(int argc, char **argv) {
  Options options;
  if (!parse(argc, argv, options)) return 2;
  return serve(options);
}
