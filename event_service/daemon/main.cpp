// configuration-eventd: the machine's event service. Owns the service's
// name on one bus and serves declarations and events until told to stop.
#include "bus_surface.h"

#include "event_service_protocol.h"

#include <gio/gio.h>
#include <glib-unix.h>

#include <csignal>
#include <memory>
#include <string>

namespace {

struct Options {
  gboolean session = FALSE;
  gchar *address = nullptr;
  ~Options() { g_free(address); }
};

struct Daemon {
  std::string bus;  // for messages: "the system bus", ...
  GMainLoop *loop = nullptr;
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

bool parse(int argc, char **argv, Options &options) {
  const GOptionEntry entries[] = {
      {"session", 0, 0, G_OPTION_ARG_NONE, &options.session, "Serve on the session bus", nullptr},
      {"address", 0, 0, G_OPTION_ARG_STRING, &options.address, "Serve on the bus at ADDRESS", "ADDRESS"},
      {nullptr, 0, 0, G_OPTION_ARG_NONE, nullptr, nullptr, nullptr}};
  GOptionContext *const context = g_option_context_new(nullptr);
  g_option_context_set_summary(context,
                               "The machine's event service: owns " EVENT_SERVICE_BUS_NAME
                               " on the system bus\n(or the one given) and relays the events its producers send.");
  g_option_context_add_main_entries(context, entries, nullptr);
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

void on_name_acquired(GDBusConnection *, const gchar *name, gpointer data) {
  auto &daemon = *static_cast<Daemon *>(data);
  daemon.owned = true;
  g_info("owns %s on %s", name, daemon.bus.c_str());
}

void on_name_lost(GDBusConnection *connection, const gchar *name, gpointer data) {
  auto &daemon = *static_cast<Daemon *>(data);
  if (daemon.stopping) return;
  if (connection == nullptr || g_dbus_connection_is_closed(connection))
    return fail(daemon, "lost the connection to " + daemon.bus);
  if (!daemon.owned)
    return fail(daemon, std::string{name} + " is already owned on " + daemon.bus +
                            "; is another configuration-eventd running?");
  fail(daemon, std::string{"lost "} + name + " on " + daemon.bus);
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
  std::unique_ptr<eventd::BusSurface> surface = eventd::BusSurface::create(connection, &error);
  if (!surface) {
    g_printerr("configuration-eventd: cannot serve on %s: %s\n", daemon.bus.c_str(), error->message);
    g_error_free(error);
    g_object_unref(connection);
    return 1;
  }
  daemon.loop = g_main_loop_new(nullptr, FALSE);
  const gulong closed = g_signal_connect(connection, "closed", G_CALLBACK(on_closed), &daemon);
  const guint term = g_unix_signal_add(SIGTERM, on_stop_signal, &daemon);
  const guint interrupt = g_unix_signal_add(SIGINT, on_stop_signal, &daemon);
  const guint owner = g_bus_own_name_on_connection(connection, EVENT_SERVICE_BUS_NAME,
                                                   G_BUS_NAME_OWNER_FLAGS_DO_NOT_QUEUE, on_name_acquired,
                                                   on_name_lost, &daemon, nullptr);
  g_main_loop_run(daemon.loop);

  daemon.stopping = true;
  g_source_remove(term);
  g_source_remove(interrupt);
  g_signal_handler_disconnect(connection, closed);
  surface->shut_down();
  // Credential requests come back cancelled; let them before the surface goes.
  while (!surface->idle()) g_main_context_iteration(nullptr, TRUE);
  surface.reset();
  // Closing gives the name back; releasing it first could only fail when
  // the bus is going away too.
  g_dbus_connection_flush_sync(connection, nullptr, nullptr);
  g_dbus_connection_close_sync(connection, nullptr, nullptr);
  g_bus_unown_name(owner);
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
