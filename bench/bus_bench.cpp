// SPDX-License-Identifier: MIT
// The event service end to end on a private dbus-daemon with the system
// bus's limit of awaited replies: producer (the library) -> configuration-eventd
// -> an independent subscriber (a plain sd-bus program).
//
//   bus_bench throughput [--events N] [--rounds R] [--eventd PATH]
//                        [--baseline-libs DIR --baseline-eventd PATH]
//                        [--bus dbus-daemon|dbus-broker]
//       events per second, a burst of N sends; with a baseline (another
//       build's library directory and daemon), both in turn in the same run.
//   bus_bench latency [--events N] [--rate R] [--eventd PATH]
//       p50 and p99 from configuration_event_send to the subscriber's
//       receipt at R events/s, against the floor: one bare signal between
//       two sd-bus programs on the same bus, at the same rate.
//   bus_bench instructions [--eventd PATH]
//       instructions per event of the daemon and of the producer under
//       callgrind: the difference between 15,000 and 5,000 events / 10,000.
//
// The same binary plays every part (--role ...), each a process of its own.
#include "configuration_event.h"
#include "event_service_protocol.h"
#include "local_event_service.h"
#include "process_harness.h"

#include <systemd/sd-bus.h>

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cinttypes>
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

using process_harness::ChildProcess;
using process_harness::Environment;

// Measures the event service by running its parts as separate processes on a private bus. The
// parent starts this same binary again in a role, and the children report through lines on stdout:
// "ready", then a word and a number, which the parent reads in the order they were printed. A
// subscriber has to be ready before its sender starts, or early events would be lost and its
// countdown would not reach zero. Times come from the monotonic clock, which processes on one
// machine share, so a stamp taken in one can be subtracted from a stamp taken in another.
constexpr const char *bare_interface = "io.configuration_event.BenchBare";
// The sending roles write this key into the change string and stamp_in looks for it, so both sides
// must use the same name.
constexpr const char *stamp_key = "sent_us";
// A child says something within this, or it has hung.
constexpr double child_bound = 3600;

// The run fails with this; main() says why, once every child is stopped.
[[noreturn]] void fail(const std::string &why) { throw std::runtime_error{why}; }

gint64 now_us() { return g_get_monotonic_time(); }

// Text without leading digits gives 0, which parse then rejects for its numeric options.
long number(const char *text) { return std::strtol(text, nullptr, 10); }

// Takes a copy, so the caller's order is kept. An even count gives the upper middle value: four
// rates yield index 2. The list must not be empty, which parse ensures by refusing zero rounds.
double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// ---- sd-bus roles ---------------------------------------------------------

struct BusUnref {
  // Flushes before closing, so messages still queued are written out when a role returns.
  void operator()(sd_bus *bus) const noexcept { sd_bus_flush_close_unref(bus); }
};
using Bus = std::unique_ptr<sd_bus, BusUnref>;

Bus open_bus(const char *address) {
  sd_bus *raw = nullptr;
  int r = sd_bus_new(&raw);
  // Owned from here on, so the bus is released when a later step fails. Each step runs only if the
  // ones before it succeeded, and r keeps the first error.
  Bus bus{raw};
  if (r >= 0) r = sd_bus_set_address(raw, address);
  // Makes sd-bus introduce itself to the bus daemon with Hello, without which it would treat the
  // address as a direct peer.
  if (r >= 0) r = sd_bus_set_bus_client(raw, 1);
  if (r >= 0) r = sd_bus_start(raw);
  if (r < 0) fail(std::string{"cannot connect to "} + address + ": " + std::strerror(-r));
  return bus;
}

// The number after "sent_us=" in a change string, or -1.
gint64 stamp_in(const char *changes) {
  // Searches for the key anywhere, so quoting around the pairs does not matter. From "seq=7
  // sent_us=123" the + 1 steps over the "=" and the digits give 123; parsing stops at the first
  // character that is not a digit.
  const char *at = std::strstr(changes, stamp_key);
  return at ? g_ascii_strtoll(at + std::strlen(stamp_key) + 1, nullptr, 10) : -1;
}

// left counts down to zero, and done gets its time at that moment. delays_us stays empty unless
// latency is set.
struct Subscriber {
  long left;
  bool latency;
  gint64 done = 0;
  std::vector<gint64> delays_us;
};

// With latency, reads each event's values for the producer's stamp;
// otherwise only counts, so that counting costs next to nothing.
int on_event(sd_bus_message *message, void *data, sd_bus_error *) {
  auto &subscriber = *static_cast<Subscriber *>(data);
  if (subscriber.latency) {
    // Taken before the message is decoded, so that the cost of reading it is not part of the
    // delay.
    const gint64 received = now_us();
    uint32_t id = 0;
    const char *key = nullptr;
    const char *value = nullptr;
    // The id comes first in the body and has to be consumed before the array can be entered.
    sd_bus_message_read(message, "u", &id);
    sd_bus_message_enter_container(message, 'a', "{ss}");
    // The read returns 0 at the end of the array. The strings point into the message, so they are
    // used here and not kept.
    while (sd_bus_message_read(message, "{ss}", &key, &value) > 0) {
      if (std::strcmp(key, "configuration_changes") == 0 && stamp_in(value) >= 0)
        subscriber.delays_us.push_back(received - stamp_in(value));
    }
  }
  // Equality makes this happen once: an event after the last expected one takes left below zero
  // and leaves done alone.
  if (--subscriber.left == 0) subscriber.done = now_us();
  return 0;
}

// Picks the element at the rounded-down rank, without interpolation. With 10 values, 0.5 gives
// index 4 and 0.99 gives index 8 (8.91 cut down). An empty list gives -1, which is what a counting
// run prints.
gint64 percentile(std::vector<gint64> values, double fraction) {
  if (values.empty()) return -1;
  std::sort(values.begin(), values.end());
  return values[static_cast<std::size_t>(fraction * static_cast<double>(values.size() - 1))];
}

int subscriber_role(const char *address, const char *sender, const char *interface, long events, bool latency) {
  const Bus bus = open_bus(address);
  Subscriber state{events, latency, 0, {}};
  std::string rule = std::string{"type='signal',interface='"} + interface + "',member='" EVENT_SERVICE_SIGNAL_EVENT "'";
  // The bare sender owns no well-known name, so its runs pass an empty sender and match on the
  // interface alone.
  if (*sender) rule += std::string{",sender='"} + sender + "'";
  // Once AddMatch is answered, the bus routes the events here.
  if (sd_bus_add_match(bus.get(), nullptr, rule.c_str(), on_event, &state) < 0) fail("AddMatch failed");
  std::printf("ready\n");
  // Stdout is a pipe here and so fully buffered. Without the flush the parent would wait for
  // "ready" while this process waits for events.
  std::fflush(stdout);
  while (state.left > 0) {
    // A positive result means something was handled and more may be queued, so the loop sleeps
    // only after a 0. The handler runs inside this call and lowers state.left.
    const int r = sd_bus_process(bus.get(), nullptr);
    if (r < 0) fail("the subscriber's connection failed");
    if (r == 0) sd_bus_wait(bus.get(), UINT64_MAX);
  }
  // The parent reads done, p50 and p99 in this order and discards lines it is not looking for, so
  // the order is part of the protocol.
  std::printf("done %" G_GINT64_FORMAT "\n", state.done);
  std::printf("p50 %" G_GINT64_FORMAT "\np99 %" G_GINT64_FORMAT "\n", percentile(state.delays_us, 0.5),
              percentile(state.delays_us, 0.99));
  return 0;
}

// Waits until the next of rate sends a second is due.
void pace(gint64 start, long sent, long rate) {
  if (rate <= 0) return;
  // Reckoned from the start and not from the previous send, so that small delays do not add up. At
  // 1000 a second, send 250 is due 250,000 us after the start; a send that is already late goes at
  // once.
  const gint64 due = start + sent * G_USEC_PER_SEC / rate;
  const gint64 wait = due - now_us();
  if (wait > 0) g_usleep(static_cast<gulong>(wait));
}

// The stamp is taken while the string is built, just before the send, as in "seq=5
// sent_us=123456".
std::string stamped_changes(long seq) {
  return "seq=" + std::to_string(seq) + " " + stamp_key + "=" + std::to_string(now_us());
}

// The same Event signal the daemon emits, from a plain sd-bus program.
int bare_sender_role(const char *address, long events, long rate) {
  const Bus bus = open_bus(address);
  const gint64 start = now_us();
  for (long i = 0; i < events; ++i) {
    pace(start, i, rate);
    const std::string changes = stamped_changes(i);
    // After the signature come the id 1, the number of dictionary entries (2), and then the keys
    // and values in turn. The count has to match the pairs that follow.
    sd_bus_emit_signal(bus.get(), EVENT_SERVICE_DECLARATIONS_PATH "/1", bare_interface, EVENT_SERVICE_SIGNAL_EVENT,
                       "ua{ss}", 1U, 2, "id", "eth0", "configuration_changes", changes.c_str());
    // Nothing else drives this connection, so what is still queued is pushed out before the next
    // pause.
    sd_bus_flush(bus.get());
  }
  return 0;
}

// ---- The library's producer ------------------------------------------------

struct Producer {
  // left is the number of completion notices still awaited; the loop quits when it reaches zero.
  GMainLoop *loop;
  long left;
};

// Peak resident memory of a process from /proc, or -1 when it cannot be read. The process must
// still be running, so the producer reports its own figure and the daemon's is read before it is
// stopped.
long vmhwm_kb(pid_t pid) {
  std::ifstream status{"/proc/" + std::to_string(pid) + "/status"};
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmHWM:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  return -1;
}

// User and system time together, over all threads of this process.
long cpu_us() {
  struct rusage usage {};
  getrusage(RUSAGE_SELF, &usage);
  return (usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1000000L + usage.ru_utime.tv_usec + usage.ru_stime.tv_usec;
}

void send_one(ConfigurationEvent *handle, long seq, bool stamped) {
  configuration_event_initialize_change_string(handle);
  configuration_event_append_escaped_pair_to_change_string(handle, "seq", std::to_string(seq).c_str());
  // The stamp is the last pair added, so the delay covers little more than the send itself and
  // what follows it.
  if (stamped) configuration_event_append_escaped_pair_to_change_string(handle, stamp_key, std::to_string(now_us()).c_str());
  configuration_event_send(handle, "network", "eth0", "ipv4", "eth0", CONFIGURATION_EVENT_TYPE_CHANGED_ENTRIES, nullptr);
}

// State of a paced run, shared with the timer callback. It lives on the stack of producer_role,
// which stays in the main loop while the timer is active.
struct Paced {
  ConfigurationEvent *handle;
  long events;
  long rate;
  gint64 start;
  long sent = 0;
};

// Sends what is due by now, from the main loop, so that completions run between.
gboolean send_due(gpointer data) {
  auto &paced = *static_cast<Paced *>(data);
  // The + 1 makes the first event due at time zero. At 1000 a second, 2500 us after the start
  // gives 2 + 1 = 3 events due; the cap stops it at the total. A late tick therefore sends what
  // earlier ticks did not.
  const long due = std::min(paced.events, (now_us() - paced.start) * paced.rate / G_USEC_PER_SEC + 1);
  while (paced.sent < due) send_one(paced.handle, paced.sent++, true);
  return paced.sent < paced.events ? G_SOURCE_CONTINUE : G_SOURCE_REMOVE;
}

// A handle on a bus producer: events sent at once (rate 0) or at rate a second.
int producer_role(const char *address, long events, long rate) {
  Producer state{g_main_loop_new(nullptr, FALSE), events};
  // Printed before the producer exists, so connecting and declaring count towards the burst's
  // time. The moment is in the line itself, so it does not matter when the parent gets to read it.
  std::printf("start %" G_GINT64_FORMAT "\n", now_us());
  // Subscribed before anything is sent, so that no completion escapes the countdown.
  const guint subscription = local_event_service_subscribe(
      local_event_service_get_default(),
      [](const LocalEventNotification *, gpointer data) {
        auto &producer = *static_cast<Producer *>(data);
        if (--producer.left == 0) g_main_loop_quit(producer.loop);
      },
      &state);
  const AsyncProducerCreationArg arg{nullptr, nullptr, address};
  AsyncProducer *const bus_producer = async_producer_new(&arg, nullptr, nullptr, nullptr);
  // The handle is given the bus producer made above and no creation argument, which is why the
  // producer is freed separately below.
  ConfigurationEvent *const handle = configuration_event_new(nullptr, bus_producer);
  configuration_event_declare(handle, "network", "eth0", "ipv4", nullptr);
  Paced paced{handle, events, rate, now_us()};
  // The timer ticks each millisecond and send_due decides how much to send. A burst is instead
  // queued here in one go, unstamped because its subscriber only counts, and the loop below then
  // works it off.
  if (rate > 0) g_timeout_add(1, send_due, &paced);
  else
    for (long i = 0; i < events; ++i) send_one(handle, i, false);
  g_main_loop_run(state.loop);
  // Reported before teardown, so that the CPU figure covers the sends and not the shutdown.
  std::printf("cpu %ld\nvmhwm %ld\n", cpu_us(), vmhwm_kb(getpid()));
  // The handle uses the producer, so it goes first. Freeing the producer finishes through a
  // callback, and the loop is run a second time until that callback quits it.
  configuration_event_free(handle);
  async_producer_free(
      bus_producer, [](AsyncProducer *, gpointer loop) { g_main_loop_quit(static_cast<GMainLoop *>(loop)); },
      state.loop);
  g_main_loop_run(state.loop);
  local_event_service_unsubscribe(local_event_service_get_default(), subscription);
  g_main_loop_unref(state.loop);
  return 0;
}

// ---- Running the parts -------------------------------------------------------

std::string self_path;

std::unique_ptr<ChildProcess> start_child(const std::vector<std::string> &argv, const std::string &address,
                                          const Environment &environment = {}) {
  auto child = std::make_unique<ChildProcess>(argv, address, environment);
  // A start failure is turned into an exception here, so callers can use the child without
  // checking it.
  if (!child->start_error().empty()) fail("cannot start " + argv[0] + ": " + child->start_error());
  return child;
}

std::string line_of(ChildProcess &child) {
  // An empty result means the child closed its output or the time ran out. The message carries the
  // child's stderr, where a failing role writes its reason.
  const std::optional<std::string> line = child.read_line(child_bound);
  if (!line) fail("a child ended or hung without a line: " + child.err());
  return *line;
}

// The number after word on the next line that starts with it.
gint64 value(ChildProcess &child, const std::string &word) {
  // Lines that do not match are dropped for good, so words have to be asked for in the order the
  // child prints them. The trailing space keeps a word from matching a longer one.
  for (;;) {
    const std::string next = line_of(child);
    if (next.rfind(word + " ", 0) == 0) return g_ascii_strtoll(next.c_str() + word.size() + 1, nullptr, 10);
  }
}

// A private bus: dbus-daemon through the harness, or dbus-broker through
// scripts/dbus-broker-session (root only), with the same open policy and
// the system bus's limit of awaited replies.
class PrivateBus {
 public:
  explicit PrivateBus(const std::string &kind) {
    if (kind == "dbus-daemon") {
      // Built only for this kind, so that choosing dbus-broker does not start a dbus-daemon as
      // well.
      daemon_.emplace();
      if (daemon_->address().empty()) fail("the private dbus-daemon did not start: " + daemon_->why());
      address_ = daemon_->address();
      return;
    }
    if (kind != "dbus-broker") fail("--bus is dbus-daemon or dbus-broker");
    const std::string config = dir_.path() + "/bus.conf";
    std::ofstream{config} << "<busconfig><type>session</type><listen>unix:path=/dev/null</listen>"
                             "<policy context=\"default\">"
                          << process_harness::open_policy
                          << "</policy><limit name=\"max_replies_per_connection\">128</limit></busconfig>\n";
    // The same path is handed to the script on the next line; the two must agree.
    address_ = "unix:path=" + dir_.path() + "/bus";
    broker_ = start_child({DBUS_BROKER_SESSION, config, dir_.path() + "/bus"}, "");
    // A started process is not yet a listening one, so connections are tried until one succeeds or
    // the wait runs out.
    const bool up = process_harness::wait_for([&] { return process_harness::connect_to(address_) != nullptr; }, 60);
    if (!up) fail("dbus-broker did not start: " + broker_->err());
  }
  const std::string &address() const { return address_; }

 private:
  // Declared first and so destroyed last: the broker's configuration and socket lie in this
  // directory.
  process_harness::TempDir dir_;
  std::optional<process_harness::PrivateBus> daemon_;
  std::unique_ptr<ChildProcess> broker_;
  std::string address_;
};

// A private bus with configuration-eventd on it, the daemon possibly
// under a wrapper (callgrind).
struct Service {
  // The bus is declared before the daemon, so it is up before the daemon starts and goes after it.
  PrivateBus bus;
  std::unique_ptr<ChildProcess> daemon;

  Service(const std::string &kind, const std::string &eventd, std::vector<std::string> wrapper = {}) : bus{kind} {
    // The daemon's command line follows the wrapper's. With an empty wrapper it simply becomes the
    // whole command.
    wrapper.insert(wrapper.end(), {eventd, "--address", bus.address()});
    daemon = start_child(wrapper, bus.address());
    const process_harness::ConnectionPtr watcher = process_harness::connect_to(bus.address());
    // Waits until the daemon owns its name, since that is how the producers and the match rules
    // address it. The bound is generous because the daemon may be running under callgrind.
    if (!watcher || process_harness::wait_for_name_owner(watcher.get(), EVENT_SERVICE_BUS_NAME, daemon.get(), 600).empty())
      fail("configuration-eventd did not take its name: " + daemon->err());
  }
};

struct Options {
  long events = 100000;
  int rounds = 3;
  long rate = 1000;
  std::string eventd = CONFIGURATION_EVENTD_PATH;
  std::string baseline_libs;
  std::string baseline_eventd;
  std::string bus = "dbus-daemon";
};

struct Burst {
  double events_per_second;
  long producer_kb;  // peak RSS
};

// One burst through service, the producer's libraries from libs if given.
Burst burst(Service &service, const Options &options, const std::string &libs) {
  const std::string &address = service.bus.address();
  const std::string events = std::to_string(options.events);
  // The final "0" asks for counting without latency, which leaves the event bodies unread.
  const auto subscriber = start_child(
      {self_path, "--role", "subscriber", address, EVENT_SERVICE_BUS_NAME, EVENT_SERVICE_DECLARATION_INTERFACE, events, "0"},
      address);
  line_of(*subscriber);  // ready
  Environment environment;
  // Set for the producer alone: the same binary then loads the baseline's libraries, while the
  // subscriber stays the same in both cases.
  if (!libs.empty()) environment.emplace_back("LD_LIBRARY_PATH", libs);
  const auto producer = start_child({self_path, "--role", "producer", address, events, "0"}, address, environment);
  // The producer prints start, cpu and vmhwm; asking for vmhwm skips over cpu. Both values are
  // read before the subscriber's done.
  const gint64 start = value(*producer, "start");
  const long producer_kb = static_cast<long>(value(*producer, "vmhwm"));
  const gint64 done = value(*subscriber, "done");
  producer->wait_exit(child_bound);
  subscriber->wait_exit(child_bound);
  // Events over elapsed microseconds, scaled to a second: 100,000 events in 2,000,000 us make
  // 50,000 a second.
  return Burst{static_cast<double>(options.events) * G_USEC_PER_SEC / static_cast<double>(done - start), producer_kb};
}

int throughput(const Options &options) {
  Service ours{options.bus, options.eventd};
  std::optional<Service> baseline;
  // The baseline gets a bus of its own, and both services stay up for all rounds.
  if (!options.baseline_eventd.empty()) baseline.emplace(options.bus, options.baseline_eventd);
  std::printf("%ld events a round on %s, max_replies_per_connection 128\n", options.events, options.bus.c_str());
  std::vector<double> rates;
  std::vector<double> baseline_rates;
  long producer_kb = 0;
  for (int round = 0; round < options.rounds; ++round) {
    const Burst ran = burst(ours, options, "");
    rates.push_back(ran.events_per_second);
    producer_kb = std::max(producer_kb, ran.producer_kb);
    std::printf("round %d: %.0f events/s", round + 1, rates.back());
    if (baseline) {
      // Runs straight after our burst in the same round, so a slow spell of the machine tends to
      // fall on both.
      baseline_rates.push_back(burst(*baseline, options, options.baseline_libs).events_per_second);
      std::printf(", baseline %.0f events/s, ratio %.2f", baseline_rates.back(), rates.back() / baseline_rates.back());
    }
    std::printf("\n");
  }
  std::printf("median: %.0f events/s", median(rates));
  // This ratio is taken between the two medians, so it can differ from the median of the ratios
  // printed per round.
  if (baseline) std::printf(", baseline %.0f events/s, ratio %.2f", median(baseline_rates), median(rates) / median(baseline_rates));
  // The daemon is still running, and its peak covers every round. Each round has a new producer,
  // so the largest of their peaks is shown.
  std::printf("\npeak RSS (VmHWM): configuration-eventd %ld kB, producer %ld kB\n", vmhwm_kb(ours.daemon->pid()),
              producer_kb);
  return 0;
}

struct Delays {
  gint64 p50;
  gint64 p99;
};

// One run with stamped events. The sender's command line comes from the caller, which lets the
// library and the bare signal share the same subscriber and the same arithmetic.
Delays paced_run(const std::string &address, const char *sender, const char *interface,
                 const std::vector<std::string> &sender_argv, long events) {
  const auto subscriber =
      start_child({self_path, "--role", "subscriber", address, sender, interface, std::to_string(events), "1"}, address);
  line_of(*subscriber);  // ready
  const auto producer = start_child(sender_argv, address);
  value(*subscriber, "done");
  // Braces evaluate from left to right, so p50 is read before p99, as the subscriber prints them.
  // Function arguments would give no such guarantee.
  const Delays delays{value(*subscriber, "p50"), value(*subscriber, "p99")};
  producer->wait_exit(child_bound);
  subscriber->wait_exit(child_bound);
  return delays;
}

int latency(const Options &options) {
  Service service{options.bus, options.eventd};
  const std::string &address = service.bus.address();
  const std::string events = std::to_string(options.events);
  const std::string rate = std::to_string(options.rate);
  const Delays ours = paced_run(address, EVENT_SERVICE_BUS_NAME, EVENT_SERVICE_DECLARATION_INTERFACE,
                                {self_path, "--role", "producer", address, events, rate}, options.events);
  // The floor is measured after the library's run, on the same bus and at the same rate. The
  // subscriber matches the bare interface, so the daemon's events are not counted.
  const Delays floor =
      paced_run(address, "", bare_interface, {self_path, "--role", "bare-sender", address, events, rate}, options.events);
  std::printf("%ld events at %ld/s: library p50 %" G_GINT64_FORMAT " us, p99 %" G_GINT64_FORMAT
              " us; bare sd-bus signal p50 %" G_GINT64_FORMAT " us, p99 %" G_GINT64_FORMAT " us\n",
              options.events, options.rate, ours.p50, ours.p99, floor.p50, floor.p99);
  return 0;
}

// Instructions callgrind counted in a finished run's output file.
double callgrind_total(const std::string &file) {
  std::ifstream out{file};
  for (std::string line; std::getline(out, line);) {
    // Accepts whichever of the two lines comes first and reads the number after the first space.
    if (line.rfind("totals: ", 0) == 0 || line.rfind("summary: ", 0) == 0)
      return std::strtod(line.c_str() + line.find(' ') + 1, nullptr);
  }
  fail("no totals in " + file);
}

struct Counted {
  double daemon;
  double producer;
};

Counted counted_run(const Options &options, long events, const std::string &dir) {
  // The event count is part of the file name, so the two runs sharing the directory do not
  // overwrite each other: dir/5000.daemon and dir/15000.daemon.
  const std::string tag = dir + "/" + std::to_string(events);
  const std::vector<std::string> callgrind = {"valgrind", "--tool=callgrind", "--quiet"};
  auto with_out = [&](const std::string &who) {
    std::vector<std::string> argv = callgrind;
    argv.push_back("--callgrind-out-file=" + tag + "." + who);
    return argv;
  };
  Service service{options.bus, options.eventd, with_out("daemon")};
  const std::string &address = service.bus.address();
  const auto subscriber = start_child({self_path, "--role", "subscriber", address, EVENT_SERVICE_BUS_NAME,
                                       EVENT_SERVICE_DECLARATION_INTERFACE, std::to_string(events), "0"},
                                      address);
  line_of(*subscriber);  // ready
  std::vector<std::string> producer = with_out("producer");
  producer.insert(producer.end(), {self_path, "--role", "producer", address, std::to_string(events), "0"});
  const auto run = start_child(producer, address);
  value(*subscriber, "done");
  // Callgrind writes its totals as the program ends, so the producer has to exit before its file
  // is read. The daemon would run on, hence the stop below.
  if (run->wait_exit(child_bound) != 0) fail("the producer failed: " + run->err());
  service.daemon->stop();
  return Counted{callgrind_total(tag + ".daemon"), callgrind_total(tag + ".producer")};
}

int instructions(const Options &options) {
  const process_harness::TempDir dir;
  // Start-up and shutdown cost about the same in both runs and cancel in the difference. If 5,000
  // events took 60 million instructions and 15,000 took 160 million, the result would be 10,000
  // per event.
  const Counted few = counted_run(options, 5000, dir.path());
  const Counted many = counted_run(options, 15000, dir.path());
  std::printf("instructions per event (15,000 - 5,000 events, / 10,000): daemon %.0f, producer %.0f\n",
              (many.daemon - few.daemon) / 10000, (many.producer - few.producer) / 10000);
  return 0;
}

Options parse(int argc, char **argv) {
  Options options;
  // Options come in pairs after the mode, which is argv[1]. The bound keeps a trailing name
  // without a value from being read past the end.
  for (int i = 2; i + 1 < argc; i += 2) {
    const std::string name = argv[i];
    const char *value = argv[i + 1];
    if (name == "--events") options.events = number(value);
    else if (name == "--rounds") options.rounds = static_cast<int>(number(value));
    else if (name == "--rate") options.rate = number(value);
    else if (name == "--eventd") options.eventd = value;
    else if (name == "--baseline-libs") options.baseline_libs = value;
    else if (name == "--baseline-eventd") options.baseline_eventd = value;
    else if (name == "--bus") options.bus = value;
    else fail("unknown option " + name);
  }
  // Program name, mode and complete pairs make an even count, so an odd one means a name without
  // its value.
  if (argc % 2 != 0 || options.events <= 0 || options.rounds <= 0 || options.rate <= 0) fail("bad options");
  return options;
}

int role(int argc, char **argv) {
  const std::string role = argv[2];
  // The count includes the program name, --role and the role itself, which leaves five arguments
  // here. The last one switches latency on when it is not 0.
  if (role == "subscriber" && argc == 8) return subscriber_role(argv[3], argv[4], argv[5], number(argv[6]), number(argv[7]) != 0);
  if (role == "producer" && argc == 6) return producer_role(argv[3], number(argv[4]), number(argv[5]));
  if (role == "bare-sender" && argc == 6) return bare_sender_role(argv[3], number(argv[4]), number(argv[5]));
  fail("unknown role");
}

}  // namespace

int main(int argc, char **argv) {
  // Kept for start_child's callers, which run this same path again for each role.
  self_path = argv[0];
  try {
    // Roles run inside the try as well, so a child's failure is printed on its own stderr, where
    // the parent's error message picks it up.
    if (argc >= 3 && std::strcmp(argv[1], "--role") == 0) return role(argc, argv);
    const std::string mode = argc >= 2 ? argv[1] : "";
    if (mode == "throughput") return throughput(parse(argc, argv));
    if (mode == "latency") return latency(parse(argc, argv));
    if (mode == "instructions") return instructions(parse(argc, argv));
    std::fprintf(stderr, "usage: %s throughput|latency|instructions [options]\n", argv[0]);
    return 2;
  } catch (const std::runtime_error &error) {
    std::fprintf(stderr, "%s\n", error.what());
    return 1;
  }
}
