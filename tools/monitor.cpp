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

#include "event_service_protocol.h"
#include "monitor_declarations.h"

#include <gio/gio.h>
#include <glib-unix.h>

#include <csignal>
#include <cstdio>
#include <memory>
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
    "                       " EVENT_SERVICE_BUS_NAME ": print the\n"
    "                       declarations it has, then each one declared or\n"
    "                       withdrawn (\"declared ID: SOURCE by OWNER (uid UID,\n"
    "                       pid PID)\", \"withdrawn ID: SOURCE\") and each event,\n"
    "                       numbered by arrival (\"event N from ID: KEY=VALUE...\"\n"
    "                       without the raw change string and data, then the\n"
    "                       parsed changes indented, sorted by key). Backslashes,\n"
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
  explicit Monitor(const Options &chosen) : options(chosen), declarations(chosen.json) {}

  const Options options;
  LoopPtr loop{g_main_loop_new(nullptr, FALSE)};
  ConnectionPtr connection;
  Phase phase = Phase::resolving;
  std::string owner;  // the name's owner's unique name while there is one
  Declarations declarations;
  std::vector<Signal> waiting;
  CancellablePtr listing;    // the owner's GetManagedObjects in flight
  unsigned calls_in_flight = 0;
  int status = 0;
};

void write_out(const std::string &text) {
  if (text.empty()) return;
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
    write_out(monitor.declarations.event(signal.path, parameters));
  else if (signal.member == "InterfacesAdded")
    write_out(monitor.declarations.added(parameters));
  else if (signal.member == "InterfacesRemoved")
    write_out(monitor.declarations.removed(parameters));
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
    write_out(monitor.declarations.listed(objects.get()));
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
  if (monitor.listing) g_cancellable_cancel(monitor.listing.get());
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
  Monitor monitor{options};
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
