// Events per second end to end, producer -> configuration-eventd ->
// subscriber, on a private dbus-daemon with the system bus's limit of
// awaited replies; and, in the same run, the same message pattern with a
// minimal GDBus echo in the daemon's place (a method call answered with one
// signal and a reply), as the floor the bus itself sets. Prints both rates,
// their ratio and the peak RSS (VmHWM) of the daemon and the producer.
//
//   bus_throughput [--events N] [--rounds R] [--eventd PATH]
//
// The same binary plays every part (--role ...), each a process of its own.
#include "configuration_event.h"
#include "event_service_protocol.h"
#include "local_event_service.h"
#include "process_harness.h"

#include <gio/gio.h>

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

// Compares two pipelines on one private bus: the library with its daemon, and a GDBus client with
// an echo server that answers each call with a signal and a reply. The parent keeps both servers
// up for the whole run and, in each round, starts a fresh subscriber and a fresh sending process
// for each pipeline in turn. Children are this same binary in a role and report through lines on
// stdout, read in the order printed. The rate runs from the sender's start stamp to the
// subscriber's last event, both on the machine's monotonic clock.
constexpr const char *echo_name = "io.configuration_event.BenchEcho";
constexpr const char *echo_path = "/io/configuration_event/BenchEcho";
constexpr const char *echo_signal_path = "/io/configuration_event/BenchEcho/declarations/1";
// The producers' bus client keeps this many calls in flight; the echo
// client does the same.
constexpr int window = 64;

using process_harness::ChildProcess;
using process_harness::ConnectionPtr;

// A child says something within this, or it has hung.
constexpr double child_bound = 3600;

// Ends the process when there is no connection, so callers can use the result unchecked.
ConnectionPtr connect_to(const char *address) {
  std::string error;
  ConnectionPtr connection = process_harness::connect_to(address, &error);
  if (!connection) {
    std::fprintf(stderr, "cannot connect to %s: %s\n", address, error.c_str());
    std::exit(1);
  }
  return connection;
}

// User and system time this process has used, in microseconds.
gint64 cpu_us() {
  struct rusage usage {};
  getrusage(RUSAGE_SELF, &usage);
  // Each time is split into whole seconds and a microsecond remainder: 1 s and 250,000 us become
  // 1,250,000.
  const auto us = [](const timeval &t) { return static_cast<gint64>(t.tv_sec) * G_USEC_PER_SEC + t.tv_usec; };
  return us(usage.ru_utime) + us(usage.ru_stime);
}

// The process has to be alive for /proc to show it. The result is -1 when no such line can be
// read.
long vmhwm_kb(GPid pid) {
  std::ifstream status{"/proc/" + std::to_string(pid) + "/status"};
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmHWM:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  return -1;
}

// ---- Roles ------------------------------------------------------------

// Counts the events of one sender as GDBus's worker thread reads them, so
// that counting costs next to nothing; prints "ready", then the time of the last.
struct Count {
  // Lowered on GDBus's worker thread, whereas the main thread sets it up; hence the atomic.
  std::atomic<long> left;
  gint64 done = 0;
  GMainLoop *loop;
  const char *interface;
};

// Runs on the worker thread for messages in both directions, before they reach normal dispatch.
// The interface and member are checked, while the sender is left to the match rule.
GDBusMessage *count_event(GDBusConnection *, GDBusMessage *message, gboolean incoming, gpointer data) noexcept {
  auto &count = *static_cast<Count *>(data);
  const bool event = incoming && g_dbus_message_get_message_type(message) == G_DBUS_MESSAGE_TYPE_SIGNAL &&
                     g_strcmp0(g_dbus_message_get_member(message), EVENT_SERVICE_SIGNAL_EVENT) == 0 &&
                     g_strcmp0(g_dbus_message_get_interface(message), count.interface) == 0;
  // Everything else has to pass through unchanged, including the reply that the AddMatch call is
  // waiting for.
  if (!event) return message;
  // done is stored before the loop is told to quit, so the main thread finds it set once the loop
  // returns.
  if (--count.left == 0) {
    count.done = g_get_monotonic_time();
    g_main_loop_quit(count.loop);
  }
  // A filter owns the message it is given. Returning null drops it, so the reference is released
  // here and no further dispatch takes place.
  g_object_unref(message);
  return nullptr;
}

int subscriber(const char *address, const char *sender, const char *interface, long events) {
  const ConnectionPtr connection = connect_to(address);
  Count count{{events}, 0, g_main_loop_new(nullptr, FALSE), interface};
  // Installed before the match rule, so that the first event routed here is already counted.
  g_dbus_connection_add_filter(connection.get(), count_event, &count, nullptr);
  const std::string rule = std::string{"type='signal',sender='"} + sender + "',interface='" + interface +
                           "',member='" EVENT_SERVICE_SIGNAL_EVENT "'";
  // Once AddMatch is answered, the bus routes the events here.
  g_variant_unref(g_dbus_connection_call_sync(connection.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                              "org.freedesktop.DBus", "AddMatch", g_variant_new("(s)", rule.c_str()),
                                              nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr));
  std::printf("ready\n");
  // The parent starts the sender only after reading this line, and a pipe would otherwise hold it
  // back in the buffer.
  std::fflush(stdout);
  // With no events expected nothing would ever quit the loop.
  if (events > 0) g_main_loop_run(count.loop);
  std::printf("done %" G_GINT64_FORMAT "\n", count.done);
  g_main_loop_unref(count.loop);
  return 0;
}

struct Producer {
  GMainLoop *loop;
  long left;
};

gboolean stop_producer(gpointer data) {
  g_main_loop_quit(static_cast<Producer *>(data)->loop);
  return G_SOURCE_REMOVE;
}

// The library end to end: a handle on a bus producer, events sends at once.
int producer(const char *address, long events) {
  Producer state{g_main_loop_new(nullptr, FALSE), events};
  // Taken before the producer is created, so connecting and declaring are part of the measured
  // time. The echo client does likewise.
  std::printf("start %" G_GINT64_FORMAT "\n", g_get_monotonic_time());
  const guint subscription = local_event_service_subscribe(
      local_event_service_get_default(),
      [](const LocalEventNotification *, gpointer data) {
        // Quits through an idle source and not directly: g_main_loop_quit has no effect on a loop
        // that is not yet running, whereas the idle source waits until it is.
        if (--static_cast<Producer *>(data)->left == 0) g_idle_add(stop_producer, data);
      },
      &state);
  const AsyncProducerCreationArg arg{nullptr, nullptr, address};
  AsyncProducer *const bus_producer = async_producer_new(&arg, nullptr, nullptr, nullptr);
  ConfigurationEvent *const handle = configuration_event_new(nullptr, bus_producer);
  configuration_event_declare(handle, "network", "eth0", "ipv4", nullptr);
  // The main loop does not turn between these sends, so completions that need it are handled once
  // it runs below.
  for (long i = 0; i < events; ++i) {
    configuration_event_initialize_change_string(handle);
    configuration_event_append_escaped_pair_to_change_string(handle, "seq", std::to_string(i).c_str());
    configuration_event_send(handle, "network", "eth0", "ipv4", "eth0", CONFIGURATION_EVENT_TYPE_CHANGED_ENTRIES,
                             nullptr);
  }
  g_main_loop_run(state.loop);
  // Printed before teardown, so that the CPU figure leaves the shutdown out.
  std::printf("cpu %" G_GINT64_FORMAT "\nvmhwm %ld\n", cpu_us(), vmhwm_kb(getpid()));
  // The handle is freed before the producer it uses. The producer's end is announced by a
  // callback, and the loop runs again until then.
  configuration_event_free(handle);
  async_producer_free(bus_producer, [](AsyncProducer *, gpointer loop) { g_main_loop_quit(static_cast<GMainLoop *>(loop)); },
                      state.loop);
  g_main_loop_run(state.loop);
  local_event_service_unsubscribe(local_event_service_get_default(), subscription);
  g_main_loop_unref(state.loop);
  return 0;
}

// The fixed keys the daemon adds to each event of that declaration.
void add_fixed(GVariantBuilder *values) {
  const char *const fixed[][2] = {{"topic0", "Device"}, {"topic1", "Configuration"}, {"service", "network"},
                                  {"object", "eth0"}, {"interface", "ipv4"}};
  for (const auto &pair : fixed) g_variant_builder_add(values, "{ss}", pair[0], pair[1]);
}

// GDBus checks incoming calls against this description before the handler runs, which is why the
// handler can unpack its parameters without testing their type. The interface name must equal
// echo_name.
const char echo_xml[] =
    "<node><interface name='io.configuration_event.BenchEcho'>"
    "<method name='Send'><arg type='u' direction='in'/><arg type='a{ss}' direction='in'/></method>"
    "<signal name='Event'><arg type='u'/><arg type='a{ss}'/></signal>"
    "</interface></node>";

// Answers Send(u, a{ss}) with the signal Event(u, a{ss}), fixed keys first, then the reply.
int echo_server(const char *address) {
  const ConnectionPtr connection = connect_to(address);
  GDBusNodeInfo *const node = g_dbus_node_info_new_for_xml(echo_xml, nullptr);
  static const GDBusInterfaceVTable vtable{
      [](GDBusConnection *connection, const gchar *, const gchar *, const gchar *, const gchar *,
         GVariant *parameters, GDBusMethodInvocation *invocation, gpointer) {
        guint32 id = 0;
        GVariantIter *sent = nullptr;
        // Reading "a{ss}" allocates an iterator, which is freed below. The "&s" formats then
        // borrow the strings from the parameters, so nothing is copied until the builder adds
        // them.
        g_variant_get(parameters, "(ua{ss})", &id, &sent);
        GVariantBuilder values;
        g_variant_builder_init(&values, G_VARIANT_TYPE("a{ss}"));
        add_fixed(&values);
        const gchar *key = nullptr;
        const gchar *value = nullptr;
        while (g_variant_iter_next(sent, "{&s&s}", &key, &value)) g_variant_builder_add(&values, "{ss}", key, value);
        g_variant_iter_free(sent);
        // The signal goes out before the reply on the same connection. Passing the builder to
        // g_variant_new uses it up, so it needs no clearing.
        g_dbus_connection_emit_signal(connection, nullptr, echo_signal_path, echo_name, "Event",
                                      g_variant_new("(ua{ss})", id, &values), nullptr);
        // A null value sends an empty reply, which matches the unit type the client asks for. The
        // call also consumes the invocation.
        g_dbus_method_invocation_return_value(invocation, nullptr);
      },
      nullptr, nullptr, {}};
  // The object is registered before the name is requested, so a call that reaches the name finds
  // it in place.
  g_dbus_connection_register_object(connection.get(), echo_path, node->interfaces[0], &vtable, nullptr, nullptr,
                                    nullptr);
  g_variant_unref(g_dbus_connection_call_sync(connection.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                              "org.freedesktop.DBus", "RequestName",
                                              g_variant_new("(su)", echo_name, 4U), nullptr,
                                              G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr));
  // Told to the parent only after the name request has been answered.
  std::printf("ready\n");
  std::fflush(stdout);
  GMainLoop *const loop = g_main_loop_new(nullptr, FALSE);
  g_main_loop_run(loop);  // until killed
  return 0;
}

// next counts calls begun and answered counts replies; their difference is what is in flight and
// does not exceed the window.
struct EchoClient {
  GDBusConnection *connection;
  long next = 0;
  long events;
  long answered = 0;
  GMainLoop *loop;
};

// Declared early because the two functions call on each other: a call names the reply handler, and
// the handler starts the next call.
void echo_call(EchoClient &client);

void on_echo_reply(GObject *connection, GAsyncResult *result, gpointer data) {
  auto &client = *static_cast<EchoClient *>(data);
  GError *error = nullptr;
  GVariant *const reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(connection), result, &error);
  // A failed call ends the client, since the countdown of replies could no longer be completed.
  if (reply == nullptr) {
    std::fprintf(stderr, "echo call failed: %s\n", error->message);
    std::exit(1);
  }
  g_variant_unref(reply);
  if (++client.answered == client.events) g_main_loop_quit(client.loop);
  // One reply starts one call, which keeps the window full until the last event has been sent.
  // From then on the number in flight runs down to zero.
  if (client.next < client.events) echo_call(client);
}

// The values the library sends for a change "seq=<i>".
void echo_call(EchoClient &client) {
  // The quotes are part of the value: event 5 gives "seq=5" in quotes, and the data line puts eth0
  // and a space in front of that. next moves on here, so each call gets its own number.
  const std::string changes = "\"seq=" + std::to_string(client.next++) + "\"";
  const std::string data = "eth0 " + changes;
  GVariantBuilder values;
  g_variant_builder_init(&values, G_VARIANT_TYPE("a{ss}"));
  g_variant_builder_add(&values, "{ss}", "id", "eth0");
  g_variant_builder_add(&values, "{ss}", "type", "changed_entries");
  g_variant_builder_add(&values, "{ss}", "configuration_changes", changes.c_str());
  g_variant_builder_add(&values, "{ss}", "configuration_data", data.c_str());
  // Returns at once; the reply arrives later through the main loop. Client and connection must
  // outlive the calls, which holds because echo_client stays in its loop until the last answer.
  g_dbus_connection_call(client.connection, echo_name, echo_path, echo_name, "Send",
                         g_variant_new("(ua{ss})", 1U, &values), G_VARIANT_TYPE_UNIT, G_DBUS_CALL_FLAGS_NONE, -1,
                         nullptr, on_echo_reply, &client);
}

// Pipelines events calls, window at a time, as the bus client does.
int echo_client(const char *address, long events) {
  std::printf("start %" G_GINT64_FORMAT "\n", g_get_monotonic_time());
  const ConnectionPtr connection = connect_to(address);
  // The opening calls fill the window: 64 of them for 100,000 events, but just 10 if there are
  // only 10. Replies start the rest.
  EchoClient client{connection.get(), 0, events, 0, g_main_loop_new(nullptr, FALSE)};
  while (client.next < std::min<long>(events, window)) echo_call(client);
  if (events > 0) g_main_loop_run(client.loop);
  std::printf("cpu %" G_GINT64_FORMAT "\nvmhwm %ld\n", cpu_us(), vmhwm_kb(getpid()));
  g_main_loop_unref(client.loop);
  return 0;
}

// ---- The run ------------------------------------------------------------

// The run fails with this; main() says why, once every child is stopped.
[[noreturn]] void fail(const std::string &why) { throw std::runtime_error{why}; }

// argv, another process on the bus at address.
std::unique_ptr<ChildProcess> start_child(const std::vector<std::string> &argv, const std::string &address) {
  auto child = std::make_unique<ChildProcess>(argv, address);
  if (!child->start_error().empty()) fail("cannot start " + argv[0] + ": " + child->start_error());
  return child;
}

std::string line_of(ChildProcess &child) {
  const std::optional<std::string> line = child.read_line(child_bound);
  // Covers both a child that ended and one that said nothing in time; its stderr goes into the
  // message.
  if (!line) fail("a child ended or hung without a line: " + child.err());
  return *line;
}

// The number after word on the next line that starts with it.
gint64 value(ChildProcess &child, const std::string &word) {
  // Skipped lines are gone, so the callers ask for words in the order they are printed.
  for (;;) {
    const std::string next = line_of(child);
    if (next.rfind(word + " ", 0) == 0) return g_ascii_strtoll(next.c_str() + word.size() + 1, nullptr, 10);
  }
}

struct Round {
  double events_per_second;
  double client_cpu_us;  // per event
  long client_kb;
};

// One round for one pipeline. The caller names the sender and interface to listen for and the role
// that sends, so the library and the echo are measured by the same code.
Round measure(const std::string &self, const std::string &address, long events, const char *sender,
              const char *interface, const char *client_role) {
  const auto subscriber =
      start_child({self, "--role", "subscriber", address, sender, interface, std::to_string(events)}, address);
  // Without this wait the client could send events before the bus routes them to the subscriber,
  // which would then never finish counting.
  line_of(*subscriber);  // ready
  const auto client = start_child({self, "--role", client_role, address, std::to_string(events)}, address);
  // start, cpu and vmhwm come from the client in this order. The subscriber's done is read
  // afterwards and waits in the pipe until then.
  const gint64 start = value(*client, "start");
  const double cpu = static_cast<double>(value(*client, "cpu")) / static_cast<double>(events);
  const long client_kb = static_cast<long>(value(*client, "vmhwm"));
  const gint64 done = value(*subscriber, "done");
  client->wait_exit(child_bound);
  subscriber->wait_exit(child_bound);
  // 100,000 events over 4,000,000 us give 25,000 a second.
  return Round{static_cast<double>(events) * G_USEC_PER_SEC / static_cast<double>(done - start), cpu, client_kb};
}

// Sorts its own copy. With an even number of rounds it returns the upper of the two middle values.
double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

int run(const std::string &self, long events, int rounds, const std::string &eventd) {
  // Allows a connection the system bus's 128 awaited replies.
  const process_harness::PrivateBus bus;
  if (bus.address().empty()) fail("the private dbus-daemon did not start: " + bus.why());
  // Both servers are declared after the bus, so they are destroyed before it, also when an
  // exception leaves this function.
  const auto daemon = start_child({eventd, "--address", bus.address()}, bus.address());
  const auto echo = start_child({self, "--role", "echo-server", bus.address()}, bus.address());
  line_of(*echo);  // ready
  // The daemon owns its name once a Declare would reach it.
  const ConnectionPtr watcher = connect_to(bus.address().c_str());
  if (process_harness::wait_for_name_owner(watcher.get(), EVENT_SERVICE_BUS_NAME, daemon.get()).empty())
    fail("configuration-eventd did not take its name: " + daemon->err());

  std::vector<double> library;
  std::vector<double> floor;
  long producer_kb = 0;
  long echo_client_kb = 0;
  std::printf("%ld events a round, a window of %d calls, max_replies_per_connection 128\n", events, window);
  for (int round = 0; round < rounds; ++round) {
    const Round ours = measure(self, bus.address(), events, EVENT_SERVICE_BUS_NAME, EVENT_SERVICE_DECLARATION_INTERFACE,
                               "producer");
    // The echo uses one string for its bus name and its interface, hence the same argument twice.
    const Round theirs = measure(self, bus.address(), events, echo_name, echo_name, "echo-client");
    library.push_back(ours.events_per_second);
    floor.push_back(theirs.events_per_second);
    // Each round has a new process with its own peak, so the largest one is kept.
    producer_kb = std::max(producer_kb, ours.client_kb);
    echo_client_kb = std::max(echo_client_kb, theirs.client_kb);
    std::printf("round %d: library %.0f events/s, GDBus echo %.0f events/s, ratio %.2f;"
                " CPU per event: producer %.1f us, echo client %.1f us\n",
                round + 1, ours.events_per_second, theirs.events_per_second,
                ours.events_per_second / theirs.events_per_second, ours.client_cpu_us, theirs.client_cpu_us);
  }
  std::printf("median: library %.0f events/s, GDBus echo %.0f events/s, ratio %.2f\n", median(library),
              median(floor), median(library) / median(floor));
  // The daemon and the echo server are still running here, and their peaks span all rounds.
  std::printf("peak RSS (VmHWM): configuration-eventd %ld kB, producer %ld kB; echo server %ld kB, echo client %ld kB\n",
              vmhwm_kb(daemon->pid()), producer_kb, vmhwm_kb(echo->pid()), echo_client_kb);
  return 0;
}

// Gives 0 for text without a number, which main answers with the usage line when it concerns
// events or rounds.
long number(const char *text) { return std::strtol(text, nullptr, 10); }

}  // namespace

int main(int argc, char **argv) {
  const std::string self = argv[0];
  if (argc >= 3 && std::strcmp(argv[1], "--role") == 0) {
    const std::string role = argv[2];
    // The counts include the program name, --role and the role's name, so a subscriber takes four
    // arguments of its own.
    if (role == "subscriber" && argc == 7) return subscriber(argv[3], argv[4], argv[5], number(argv[6]));
    if (role == "producer" && argc == 5) return producer(argv[3], number(argv[4]));
    if (role == "echo-server" && argc == 4) return echo_server(argv[3]);
    if (role == "echo-client" && argc == 5) return echo_client(argv[3], number(argv[4]));
    std::fprintf(stderr, "unknown role\n");
    return 2;
  }
  long events = 100000;
  int rounds = 3;
  std::string eventd = CONFIGURATION_EVENTD_PATH;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--events") == 0) events = number(argv[i + 1]);
    else if (std::strcmp(argv[i], "--rounds") == 0) rounds = static_cast<int>(number(argv[i + 1]));
    else if (std::strcmp(argv[i], "--eventd") == 0) eventd = argv[i + 1];
  }
  // Options come in pairs after the program name; an odd remainder means a name without its value.
  if ((argc - 1) % 2 != 0 || events <= 0 || rounds <= 0) {
    std::fprintf(stderr, "usage: %s [--events N] [--rounds R] [--eventd PATH]\n", argv[0]);
    return 2;
  }
  // Catching here lets the stack unwind first, so the children and the bus are gone before the
  // message is printed.
  try {
    return run(self, events, rounds, eventd);
  } catch (const std::runtime_error &error) {
    std::fprintf(stderr, "%s\n", error.what());
    return 1;
  }
}
