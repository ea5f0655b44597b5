// SPDX-License-Identifier: MIT
// configuration-eventd: the machine's event service. Owns the service's
// name on one bus and serves declarations and events until told to stop.
#include "bus_surface.h"
#include "log_writer.h"
#include "user_account.h"

#include "command_line.h"  // common/
#include "event_service_protocol.h"

#include <glib.h>
#include <systemd/sd-bus.h>
#include <systemd/sd-daemon.h>
#include <systemd/sd-event.h>

#include <csignal>
#include <cstring>
#include <memory>
#include <optional>
#include <string>

namespace {

// Turns the command line into a bus and a set of limits, connects, puts the service's objects on
// the bus and runs an event loop until a signal or a failure ends it. The loop's callbacks share
// one Daemon record: a failure is stored there once and becomes the exit status, while a stop
// signal leaves it at zero. Order matters: signals are blocked before they are watched, the
// objects are registered before the name is requested, and readiness is announced only once the
// name is owned.
constexpr const char *policy_file = EVENT_SERVICE_BUS_NAME ".conf";

constexpr const char *program = "configuration-eventd";

struct Options {
  command_line::Bus bus;
  eventd::Limits limits;
};

struct EventUnref {
  void operator()(sd_event *event) const noexcept { sd_event_unref(event); }
};
using EventPtr = std::unique_ptr<sd_event, EventUnref>;
// Dropping the last reference also takes the source out of its loop, so its callback no longer
// runs.
struct EventSourceUnref {
  void operator()(sd_event_source *source) const noexcept { sd_event_source_unref(source); }
};
using EventSourcePtr = std::unique_ptr<sd_event_source, EventSourceUnref>;
using les::bus::SdBusPtr;
using les::bus::SdBusSlotPtr;

// Callbacks get this record by address, so it must outlive every slot and source in Watches;
// serve() declares it first for that reason.
struct Daemon {
  std::string bus;  // for messages: "the system bus", ...
  sd_event *event = nullptr;
  // Set when the bus grants the name; until then on_name_lost ignores what it hears.
  bool owned = false;
  // Zero means nothing has failed yet, which fail() relies on to tell the first failure from later
  // ones.
  int status = 0;
};

// The first reason to stop is the one told: losing the connection loses
// the name too.
void fail(Daemon &daemon, const std::string &line) {
  if (daemon.status != 0) return;
  g_critical("%s", line.c_str());
  daemon.status = 1;
  // Only asks the loop to end: this returns to the callback, which still has to finish normally.
  sd_event_exit(daemon.event, 1);
}

// A limit's option: its field and the most it may be.
struct LimitOption {
  // Written with its dashes, because GLib passes a long option's name to the callback in that
  // form.
  const char *name;
  // A pointer to member lets the one callback write whichever limit was named.
  std::size_t eventd::Limits::*field;
  std::size_t most;
};

// Must hold a row for each option that parse() ties to parse_limit: the lookup there has no end
// check and counts on finding the name.
constexpr LimitOption limit_options[] = {
    {"--max-declarations", &eventd::Limits::declarations, G_MAXUINT32},
    {"--max-value-size", &eventd::Limits::value_bytes, G_MAXUINT32},
    {"--max-event-size", &eventd::Limits::event_bytes, G_MAXUINT32},
    {"--max-pending-calls", &eventd::Limits::pending_calls, G_MAXUINT32},
    {"--max-layout-size", &eventd::Limits::layout_bytes, G_MAXUINT32},
    {"--max-declarations-size", &eventd::Limits::declarations_bytes, G_MAXUINT32},
    // The listing goes in one message: more could not reach the bus.
    {"--max-listing-size", &eventd::Limits::listing_bytes, eventd::max_listing_bytes},
};

// A whole number from 1 up to the option's most.
gboolean parse_limit(const gchar *name, const gchar *value, gpointer data, GError **error) {
  auto &limits = *static_cast<eventd::Limits *>(data);
  const LimitOption *option = limit_options;
  while (std::strcmp(option->name, name) != 0) ++option;
  guint64 parsed = 0;
  // The whole string must be a plain decimal number in range: for --max-value-size, 4294967295
  // passes, while 0, 4294967296, "-1" and "10k" are refused. On refusal the limit keeps its
  // earlier value.
  if (!g_ascii_string_to_unsigned(value, 10, 1, option->most, &parsed, nullptr)) {
    g_set_error(error, G_OPTION_ERROR, G_OPTION_ERROR_BAD_VALUE,
                "%s needs a whole number from 1 to %" G_GUINT64_FORMAT ", not \"%s\"", name,
                static_cast<guint64>(option->most), value);
    return FALSE;
  }
  limits.*(option->field) = static_cast<std::size_t>(parsed);
  return TRUE;
}

// The exit status when the command line ends the daemon, else nullopt.
std::optional<int> parse(int argc, char **argv, Options &options) {
  // Read only for the numbers in the help text; the limits in force are those in options.
  const eventd::Limits defaults;
  // The option entries below point into these strings rather than owning them, so the strings must
  // live until the parser has run.
  const std::string declarations = "At most N declarations per connection (" +
                                   std::to_string(defaults.declarations) + ")";
  const std::string value = "At most N bytes per value (" + std::to_string(defaults.value_bytes) + ")";
  const std::string event = "At most N bytes of keys and values per event (" +
                            std::to_string(defaults.event_bytes) + ")";
  const std::string pending = "At most N calls waiting per connection (" + std::to_string(defaults.pending_calls) +
                              ")";
  const std::string layout = "At most N bytes per layout (" + std::to_string(defaults.layout_bytes) + ")";
  const std::string declarations_size = "At most N bytes of declarations per connection (" +
                                        std::to_string(defaults.declarations_bytes) + ")";
  const std::string listing = "At most N bytes of declarations in all, as listed in one message (" +
                              std::to_string(defaults.listing_bytes) + ", at most " +
                              std::to_string(eventd::max_listing_bytes) + ")";
  // GLib's entries carry callbacks as untyped pointers, so the compiler cannot check the
  // signature: parse_limit must keep the one GLib expects.
  const auto limit = reinterpret_cast<gpointer>(&parse_limit);
  // The limits' callbacks get the parser's data.
  command_line::Parser parser{program, nullptr,
                              "The machine's event service: owns " EVENT_SERVICE_BUS_NAME
                              " on the system bus\n(or the one given) and relays the events its producers send.",
                              &options.limits};
  command_line::BusOptions bus;
  parser.add(bus.entries("Serve on"));
  parser.add({
      {"max-declarations", 0, 0, G_OPTION_ARG_CALLBACK, limit, declarations.c_str(), "N"},
      {"max-value-size", 0, 0, G_OPTION_ARG_CALLBACK, limit, value.c_str(), "N"},
      {"max-event-size", 0, 0, G_OPTION_ARG_CALLBACK, limit, event.c_str(), "N"},
      {"max-pending-calls", 0, 0, G_OPTION_ARG_CALLBACK, limit, pending.c_str(), "N"},
      {"max-layout-size", 0, 0, G_OPTION_ARG_CALLBACK, limit, layout.c_str(), "N"},
      {"max-declarations-size", 0, 0, G_OPTION_ARG_CALLBACK, limit, declarations_size.c_str(), "N"},
      {"max-listing-size", 0, 0, G_OPTION_ARG_CALLBACK, limit, listing.c_str(), "N"},
  });
  parser.add_version();
  // Tests whether there is a status, not its value: a status of 0 also ends the program here.
  if (const auto status = parser.run(argc, argv)) return status;
  // Has to follow the run, which is what fills in the bus options. An empty string means that a
  // bus was settled on.
  const std::string problem = bus.resolve(options.bus);
  if (!problem.empty()) return command_line::usage_error(program, problem);
  return std::nullopt;
}

// A started connection to the bus the options name; nullptr and *error
// (a negative errno) when it cannot be had.
SdBusPtr connect(const Options &options, std::string &bus, int *error) {
  sd_bus *made = nullptr;
  if (options.bus.kind == command_line::BusKind::address) {
    // Set before any step can fail, so that serve() can name the bus in its error message.
    bus = "the bus at " + options.bus.address;
    *error = sd_bus_new(&made);
    // Takes ownership at once, so a failure in a later step still frees the connection. Each step
    // runs only if the one before succeeded, which keeps the first errno.
    SdBusPtr connection{made};
    if (*error >= 0) *error = sd_bus_set_address(made, options.bus.address.c_str());
    // Makes sd-bus greet the other end as a message bus and get a unique name; otherwise the
    // address would be treated as a direct link to one peer.
    if (*error >= 0) *error = sd_bus_set_bus_client(made, 1);
    if (*error >= 0) *error = sd_bus_start(made);
    return *error < 0 ? nullptr : std::move(connection);
  }
  const bool session = options.bus.kind == command_line::BusKind::session;
  bus = session ? "the session bus" : "the system bus";
  *error = session ? sd_bus_open_user(&made) : sd_bus_open_system(&made);
  return SdBusPtr{*error < 0 ? nullptr : made};
}

// RequestName's answer: the bus's policy refusing us the name is told
// apart from another owner holding it.
int on_name_requested(sd_bus_message *reply, void *data, sd_bus_error *) {
  auto &daemon = *static_cast<Daemon *>(data);
  const sd_bus_error *const error = sd_bus_message_get_error(reply);
  std::uint32_t answer = 0;
  // An unreadable answer becomes 0, which matches neither constant and so ends in the general
  // failure below.
  if (error == nullptr && sd_bus_message_read_basic(reply, 'u', &answer) < 0) answer = 0;
  constexpr std::uint32_t primary_owner = 1;
  constexpr std::uint32_t exists = 3;
  if (answer == primary_owner) {
    daemon.owned = true;
    g_info("owns " EVENT_SERVICE_BUS_NAME " on %s", daemon.bus.c_str());
    // Tells the service manager only now, so units ordered after this one find the name owned.
    // Without a notification socket it does nothing.
    sd_notify(0, "READY=1");
  } else if (answer == exists) {
    fail(daemon, EVENT_SERVICE_BUS_NAME " is already owned on " + daemon.bus +
                     "; is another configuration-eventd running?");
  } else if (sd_bus_error_has_name(error, SD_BUS_ERROR_ACCESS_DENIED)) {
    fail(daemon, "the policy of " + daemon.bus + " does not let user " + program_account::described() +
                     " own " EVENT_SERVICE_BUS_NAME " (see its policy file " + policy_file + ")");
  } else if (sd_bus_error_has_name(error, SD_BUS_ERROR_NO_REPLY) &&
             !sd_bus_is_open(sd_bus_message_get_bus(reply))) {
    // sd-bus also reports a timed-out call as NoReply; only together with a connection no longer
    // open does it mean that the connection went.
    fail(daemon, "lost the connection to " + daemon.bus);
  } else {
    fail(daemon, "cannot own " EVENT_SERVICE_BUS_NAME " on " + daemon.bus + ": " +
                     (error != nullptr && error->message != nullptr ? error->message
                                                                    : "the bus answered " + std::to_string(answer)));
  }
  return 1;
}

int on_name_lost(sd_bus_message *signal, void *data, sd_bus_error *) {
  auto &daemon = *static_cast<Daemon *>(data);
  const char *name = nullptr;
  const char *const sender = sd_bus_message_get_sender(signal);  // a peer's unicast signal is no loss
  // The tests run in order: the name is compared only after a successful read, so it is never null
  // there. Losing some other name, such as the unique one, is ignored.
  if (!daemon.owned || sender == nullptr || std::strcmp(sender, "org.freedesktop.DBus") != 0 ||
      sd_bus_message_read_basic(signal, 's', &name) <= 0 ||
      std::strcmp(name, EVENT_SERVICE_BUS_NAME) != 0)
    return 0;
  fail(daemon, "lost " EVENT_SERVICE_BUS_NAME " on " + daemon.bus);
  return 0;
}

// sd-bus raises this signal itself when the connection ends; it does not come over the wire.
int on_disconnected(sd_bus_message *, void *data, sd_bus_error *) {
  auto &daemon = *static_cast<Daemon *>(data);
  fail(daemon, "lost the connection to " + daemon.bus);
  return 0;
}

int on_stop_signal(sd_event_source *, const struct signalfd_siginfo *, void *data) {
  g_info("stopping");
  // Leaves status alone, so a requested stop exits with 0 unless a failure was recorded earlier.
  sd_event_exit(static_cast<Daemon *>(data)->event, 0);
  return 0;
}

// What the loop watches besides the service: the connection, the name
// and the signals that stop us.
struct Watches {
  // Releasing a slot removes its match or cancels its pending reply, so clearing this struct stops
  // the callbacks that use Daemon.
  SdBusSlotPtr disconnected;
  SdBusSlotPtr name_lost;
  SdBusSlotPtr name_request;
  EventSourcePtr term;
  EventSourcePtr interrupt;
};

int watch(sd_bus *bus, Daemon &daemon, Watches &watches) {
  // Reused for each registration and handed to watches at once; on an early return, what was
  // already registered is still released by the caller's Watches.
  sd_bus_slot *slot = nullptr;
  int r = sd_bus_match_signal(bus, &slot, "org.freedesktop.DBus.Local", "/org/freedesktop/DBus/Local",
                              "org.freedesktop.DBus.Local", "Disconnected", on_disconnected, &daemon);
  if (r < 0) return r;
  watches.disconnected.reset(slot);
  // Matched before the name is requested, so that a loss right after the grant is not missed.
  r = sd_bus_match_signal(bus, &slot, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                          "NameLost", on_name_lost, &daemon);
  if (r < 0) return r;
  watches.name_lost.reset(slot);
  sd_event_source *source = nullptr;
  if ((r = sd_event_add_signal(daemon.event, &source, SIGTERM, on_stop_signal, &daemon)) < 0) return r;
  watches.term.reset(source);
  if ((r = sd_event_add_signal(daemon.event, &source, SIGINT, on_stop_signal, &daemon)) < 0) return r;
  watches.interrupt.reset(source);
  // Without SD_BUS_NAME_QUEUE: the bus does not queue us behind an owner.
  if ((r = sd_bus_request_name_async(bus, &slot, EVENT_SERVICE_BUS_NAME, 0, on_name_requested, &daemon)) < 0)
    return r;
  // The request is only queued at this point. Success here does not mean the name is owned: the
  // answer reaches on_name_requested once the loop runs.
  watches.name_request.reset(slot);
  return 0;
}

int serve(const Options &options) {
  Daemon daemon;
  int error = 0;
  // Declared before the surface and the watches, so it is destroyed after them on every return;
  // the surface keeps only a borrowed pointer to it.
  const SdBusPtr bus = connect(options, daemon.bus, &error);
  if (!bus) {
    g_critical("cannot connect to %s: %s", daemon.bus.c_str(), std::strerror(-error));
    return 1;
  }
  sd_event *made = nullptr;
  if ((error = sd_event_new(&made)) < 0) {
    g_critical("cannot make an event loop: %s", std::strerror(-error));
    return 1;
  }
  const EventPtr event{made};
  daemon.event = made;
  // sd-event takes them through a signalfd: they must be blocked first.
  sigset_t stopping;
  sigemptyset(&stopping);
  sigaddset(&stopping, SIGTERM);
  sigaddset(&stopping, SIGINT);
  // A SIGTERM arriving between here and the loop stays pending and is handled once the loop runs,
  // instead of killing the process halfway through setup.
  sigprocmask(SIG_BLOCK, &stopping, nullptr);
  // Comes before watch(), which requests the name: a client that sees the name appear must find
  // the objects already there.
  std::unique_ptr<eventd::BusSurface> surface = eventd::BusSurface::create(bus.get(), options.limits, &error);
  Watches watches;
  if (surface && error >= 0) error = watch(bus.get(), daemon, watches);
  // From here the loop reads and dispatches the connection's messages, the answer to the name
  // request among them.
  if (error >= 0) error = sd_bus_attach_event(bus.get(), made, SD_EVENT_PRIORITY_NORMAL);
  if (!surface || error < 0) {
    g_critical("cannot serve on %s: %s", daemon.bus.c_str(), std::strerror(-error));
    return 1;
  }
  sd_event_loop(made);
  // Teardown goes from user to used: the surface first, while the connection it points to is still
  // there, then the watches, then the connection's tie to the loop.
  surface->shut_down();
  surface.reset();
  watches = Watches{};
  // Closing gives the name back; releasing it first could only fail when
  // the bus is going away too.
  sd_bus_flush(bus.get());
  // The connection holds a reference to the loop while attached; detaching gives that up before
  // both are destroyed.
  sd_bus_detach_event(bus.get());
  return daemon.status;
}

}  // namespace

int main(int argc, char **argv) {
  program_log::install("configuration-eventd");
  Options options;
  // The program's own name is skipped, as parse() expects arguments only.
  if (const auto status = parse(argc - 1, argv + 1, options)) return *status;
  return serve(options);
}
