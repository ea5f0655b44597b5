// SPDX-License-Identifier: MIT
// The example programs as a user runs them: their command lines, the bus
// each one reaching the daemon chooses, and the bus producer's stop at the
// first Ctrl-C. The daemon, the monitor and the examples are processes of
// their own on a private bus.
#include <gtest/gtest.h>

#include "daemon_support.h"

#include <csignal>
#include <cstdlib>
#include <map>
#include <optional>
#include <regex>
#include <utility>
#include <sstream>

namespace {

using daemon_test::ChildProcess;
using daemon_test::DaemonProcess;
using daemon_test::PrivateBus;
using Args = std::vector<std::string>;

constexpr const char *bus_service = "configuration-event-bus-service";
constexpr const char *receiver_py = "receiver.py";
constexpr const char *nowhere = "unix:path=/nonexistent/event-bus";

// EXAMPLES_WRAPPER, e.g. "valgrind --error-exitcode=3", runs the C
// examples under another program.
Args command(const std::string &program, const Args &args) {
  Args argv;
  if (program == receiver_py) {
    argv = {daemon_test::python, RECEIVER_EXAMPLE};
  } else {
    argv = process_harness::wrapper_from_environment("EXAMPLES_WRAPPER");
    argv.push_back(std::string{EXAMPLES_DIR} + "/" + program);
  }
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

bool contains(const std::string &text, const std::string &part) { return text.find(part) != std::string::npos; }
bool starts_with(const std::string &text, const std::string &prefix) { return text.compare(0, prefix.size(), prefix) == 0; }

// ---- Command lines -------------------------------------------------------

struct CommandCase {
  std::string name;
  std::string program;
  Args args;
  int status;
  std::string out;  // all of stdout, unless empty
  std::string err;  // a part of stderr, unless empty
};
void PrintTo(const CommandCase &c, std::ostream *out) { *out << c.name; }

std::string usage(const std::string &program, const std::string &message) {
  return program + ": " + message + " (see --help)\n";
}

std::vector<CommandCase> command_cases() {
  const std::vector<std::pair<std::string, std::string>> programs{
      {"Demo", "configuration-event-demo"},
      {"SettingsService", "configuration-event-settings-service"},
      {"Receiver", "configuration-event-receiver"},
      {"BusService", bus_service},
      {"ReceiverPy", receiver_py}};
  std::vector<CommandCase> cases;
  for (const auto &[name, program] : programs) {
    cases.push_back({name + "Version", program, {"--version"}, 0, program + " " + PROJECT_VERSION + "\n", ""});
    cases.push_back({name + "Help", program, {"--help"}, 0, "", ""});
    // argparse's message names the "--" too, in some versions.
    const std::string unexpected = program == receiver_py ? program + ": unrecognized arguments: "
                                                          : usage(program, "unexpected argument '--version'");
    cases.push_back({name + "UnexpectedArgument", program, {"--", "--version"}, 2, "", unexpected});
  }
  for (const std::string program : {bus_service, receiver_py}) {
    const std::string name = program == bus_service ? "BusService" : "ReceiverPy";
    const std::string two = usage(program, "give at most one of --system, --session and --address");
    cases.push_back({name + "TwoBuses", program, {"--session", "--address", nowhere}, 2, "", two});
    cases.push_back({name + "SystemAndSession", program, {"--system", "--session"}, 2, "", two});
    cases.push_back({name + "EmptyAddress", program, {"--address="}, 2, "",
                     usage(program, "--address wants a D-Bus address, not nothing")});
  }
  cases.push_back({"BusServiceMissingValue", bus_service, {"--events"}, 2, "",
                   usage(bus_service, "Missing argument for --events")});
  cases.push_back({"ReceiverPyMissingValue", receiver_py, {"--address"}, 2, "",
                   usage(receiver_py, "argument --address: expected one argument")});
  cases.push_back({"BusServiceNotACount", bus_service, {"--events", "-1"}, 2, "",
                   usage(bus_service, "--events wants a count, not '-1'")});
  cases.push_back({"BusServiceNoWindow", bus_service, {"--in-flight=0"}, 2, "",
                   usage(bus_service, "--in-flight wants a count from 1, not '0'")});
  // Values joined with "=" are taken too: here the bus, and three sends
  // that fail on it, saying where and why.
  cases.push_back({"BusServiceJoinedValues", bus_service, {std::string{"--address="} + nowhere, "--events=3"}, 1, "",
                   "error: 3 of 3 events were not sent: no event service (io.configuration_event.EventService) on "
                   "bus " + std::string{nowhere} + ": "});
  return cases;
}

class CommandLine : public ::testing::TestWithParam<CommandCase> {};

TEST_P(CommandLine, PrintsAndExitsAsDocumented) {
  const CommandCase &c = GetParam();
  // No bus: nothing here may need one.
  const daemon_test::ProgramResult result = daemon_test::run_program(command(c.program, c.args), "");
  EXPECT_TRUE(daemon_test::exited_with(result.status, c.status))
      << daemon_test::describe_status(result.status) << "\n" << result.out << result.err;
  if (!c.out.empty()) {
    EXPECT_EQ(result.out, c.out) << result.err;
  } else if (c.status == 0) {
    EXPECT_TRUE(contains(result.out, "--version")) << "help: " << result.out;
  }
  EXPECT_TRUE(contains(result.err, c.err)) << result.err;
  if (c.status == 2) {
    EXPECT_EQ(result.err.find('\n'), result.err.size() - 1) << "one line: " << result.err;
  }
}

INSTANTIATE_TEST_SUITE_P(Table, CommandLine, ::testing::ValuesIn(command_cases()),
                         [](const auto &info) { return info.param.name; });

// ---- The bus: the system bus unless told otherwise ------------------------

struct BusCase {
  const char *name;
  const char *program;
  Args args;          // "ADDRESS" in them stands for the private bus's address
  const char *reach;  // the variable that points at the private bus; the other points nowhere
};
void PrintTo(const BusCase &c, std::ostream *out) { *out << c.name; }

class BusChoice : public ::testing::TestWithParam<BusCase> {
 protected:
  void SetUp() override {
    LES_REQUIRE_BUS_TOOLS();
    ASSERT_FALSE(bus_.address().empty());
  }

  Args args() const {
    Args args = GetParam().args;
    for (std::string &arg : args) {
      const std::size_t at = arg.find("ADDRESS");
      if (at != std::string::npos) arg.replace(at, 7, bus_.address());
    }
    return args;
  }

  process_harness::Environment environment() const {
    process_harness::Environment environment;
    for (const char *variable : {"DBUS_SYSTEM_BUS_ADDRESS", "DBUS_SESSION_BUS_ADDRESS"})
      environment.emplace_back(variable, GetParam().reach == std::string{variable} ? bus_.address() : nowhere);
    return environment;
  }

  PrivateBus bus_;
};

TEST_P(BusChoice, ReachesTheDaemonOnTheBusItWasToldOf) {
  const DaemonProcess daemon{bus_.address()};
  ChildProcess program{command(GetParam().program, args()), bus_.address(), environment()};
  if (GetParam().program == std::string{bus_service}) {
    const auto status = program.wait_exit(120);
    EXPECT_TRUE(daemon_test::exited_with(status, 0)) << daemon_test::describe_status(status) << program.err();
    EXPECT_TRUE(contains(program.out(), "sent 4 events\n")) << program.out();
    return;
  }
  EXPECT_TRUE(program.wait_for_output("following io.configuration_event.EventService (" + daemon.unique_name(), 60))
      << program.out() << program.err();
  const auto status = program.stop();
  EXPECT_TRUE(daemon_test::exited_with(status, 0)) << daemon_test::describe_status(status) << program.err();
}

INSTANTIATE_TEST_SUITE_P(
    Table, BusChoice,
    ::testing::Values(BusCase{"BusServiceSystemByDefault", bus_service, {}, "DBUS_SYSTEM_BUS_ADDRESS"},
                      BusCase{"BusServiceSystem", bus_service, {"--system"}, "DBUS_SYSTEM_BUS_ADDRESS"},
                      BusCase{"BusServiceSession", bus_service, {"--session"}, "DBUS_SESSION_BUS_ADDRESS"},
                      BusCase{"BusServiceAddress", bus_service, {"--address", "ADDRESS"}, ""},
                      BusCase{"ReceiverPySystemByDefault", receiver_py, {}, "DBUS_SYSTEM_BUS_ADDRESS"},
                      BusCase{"ReceiverPySession", receiver_py, {"--session"}, "DBUS_SESSION_BUS_ADDRESS"},
                      BusCase{"ReceiverPyAddress", receiver_py, {"--address=ADDRESS"}, ""}),
    [](const auto &info) { return std::string{info.param.name}; });

// ---- The receiver refused its listing ---------------------------------------

struct ListingCase {
  const char *name;
  bool refusing_bus;  // else the name's owner is not the event service
  const char *says;
};
void PrintTo(const ListingCase &c, std::ostream *out) { *out << c.name; }

// The bus's refusal as an outsider meets it on the system bus, or an owner
// of the name that answers no listing: either way one line and status 1,
// never a traceback and a receiver waiting for ever.
class Listing : public ::testing::TestWithParam<ListingCase> {
 protected:
  void SetUp() override { LES_REQUIRE_BUS_TOOLS(); }

  static process_harness::BusOptions options() {
    process_harness::BusOptions options;
    if (GetParam().refusing_bus)
      options.mandatory_policy = "    <deny send_destination=\"" EVENT_SERVICE_BUS_NAME "\"/>\n";
    return options;
  }

  harness_gtest::PrivateBus bus_{options()};
};

TEST_P(Listing, EndsTheReceiverWithOneLine) {
  ASSERT_FALSE(bus_.address().empty());
  std::optional<DaemonProcess> daemon;
  process_harness::ConnectionPtr owner;
  if (GetParam().refusing_bus) {
    daemon.emplace(bus_.address());
  } else {
    owner = process_harness::connect_to(bus_.address());
    ASSERT_TRUE(owner);
    const les_test::VariantPtr reply{g_dbus_connection_call_sync(
        owner.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
        g_variant_new("(su)", EVENT_SERVICE_BUS_NAME, 0U), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr,
        nullptr)};
    ASSERT_TRUE(reply);
  }
  ChildProcess receiver{command(receiver_py, {"--address", bus_.address()}), bus_.address()};
  const auto status = receiver.wait_exit(60);
  ASSERT_TRUE(status.has_value()) << "still waiting: " << receiver.out() << receiver.err();
  EXPECT_TRUE(daemon_test::exited_with(*status, 1)) << daemon_test::describe_status(*status) << receiver.err();
  const std::string err = receiver.err();
  EXPECT_TRUE(starts_with(err, std::string{receiver_py} + ": " + GetParam().says)) << err;
  EXPECT_EQ(err.find('\n'), err.size() - 1) << "one line: " << err;
  if (daemon) {
    EXPECT_TRUE(daemon->running());
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, Listing,
    ::testing::Values(ListingCase{"RefusedByTheBus", true,
                                  "the bus refuses this user the events of " EVENT_SERVICE_BUS_NAME
                                  " (org.freedesktop.DBus.Error.AccessDenied); only root and members of group "
                                  "configuration-event may have them. To let the user in: adduser "},
                      ListingCase{"NotTheEventService", false,
                                  "cannot list the declarations of " EVENT_SERVICE_BUS_NAME
                                  ": org.freedesktop.DBus.Error."}),
    [](const auto &info) { return std::string{info.param.name}; });

// ---- Ctrl-C ---------------------------------------------------------------

// What the monitor printed about one source: its declarations and
// withdrawals, and the seq of each of its events, in arrival order.
struct Seen {
  int declared = 0;
  int withdrawn = 0;
  std::vector<unsigned long> seqs;
};

// The text of line between after and the first until after it ("" for
// none: to the end).
std::string between(const std::string &line, const std::string &after, const std::string &until) {
  const std::size_t start = line.find(after);
  if (start == std::string::npos) return {};
  const std::size_t from = start + after.size();
  return line.substr(from, until.empty() ? std::string::npos : line.find(until, from) - from);
}

Seen seen_by_monitor(const std::string &out, const std::string &source) {
  std::map<std::string, std::string> sources;  // declaration id -> source
  std::string current;                         // the source of the event being printed
  Seen seen;
  std::istringstream lines{out};
  for (std::string line; std::getline(lines, line);) {
    if (starts_with(line, "declared ")) {
      const std::string declared = between(line, ": ", " by ");
      sources[between(line, "declared ", ":")] = declared;
      seen.declared += declared == source;
    } else if (starts_with(line, "withdrawn ")) {
      seen.withdrawn += between(line, ": ", "") == source;
    } else if (starts_with(line, "event ")) {
      current = sources[between(line, " from ", ":")];
    } else if (starts_with(line, "  seq=") && current == source) {
      seen.seqs.push_back(std::stoul(line.substr(6)));
    }
  }
  return seen;
}

// Whether a connection of pid's is on the bus.
bool connected(GDBusConnection *bus, pid_t pid) {
  const les_test::VariantPtr names{g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "ListNames", nullptr,
      G_VARIANT_TYPE("(as)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr)};
  if (!names) return false;
  GVariantIter *iter = nullptr;
  g_variant_get(names.get(), "(as)", &iter);
  bool found = false;
  for (const gchar *name; !found && g_variant_iter_next(iter, "&s", &name);) {
    const les_test::VariantPtr owner{g_dbus_connection_call_sync(
        bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "GetConnectionUnixProcessID",
        g_variant_new("(s)", name), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr)};
    guint32 owner_pid = 0;
    if (owner) g_variant_get(owner.get(), "(u)", &owner_pid);
    found = owner_pid == static_cast<guint32>(pid);
  }
  g_variant_iter_free(iter);
  return found;
}

struct Moment {
  const char *name;
  bool daemon_held;  // the daemon stopped until after the signal: nothing is confirmed yet
};
void PrintTo(const Moment &m, std::ostream *out) { *out << m.name; }

// A process held with SIGSTOP runs on when this goes, a failed test's too.
class Resumed {
 public:
  explicit Resumed(pid_t pid) : pid_{pid} {}
  ~Resumed() { now(); }
  Resumed(const Resumed &) = delete;
  Resumed &operator=(const Resumed &) = delete;
  void now() const {
    if (pid_ != 0) kill(pid_, SIGCONT);
  }

 private:
  pid_t pid_;
};

// The daemon, and the monitor following it, on a private bus.
class WithMonitor : public ::testing::Test {
 protected:
  void SetUp() override {
    LES_REQUIRE_BUS_TOOLS();
    ASSERT_FALSE(bus_.address().empty());
    daemon_.emplace(bus_.address());
    monitor_.emplace(Args{CONFIGURATION_EVENT_TOOL, "monitor", "--address", bus_.address()}, bus_.address());
    ASSERT_TRUE(process_harness::wait_for(
        [&] { return contains(monitor_->err(), "following ") || !monitor_->running(); }, 60))
        << monitor_->err();
    ASSERT_TRUE(monitor_->running()) << monitor_->err();
  }

  PrivateBus bus_;
  std::optional<DaemonProcess> daemon_;
  std::optional<ChildProcess> monitor_;
};

class Interrupt : public WithMonitor, public ::testing::WithParamInterface<Moment> {};

// Far more than could complete before the signal, however fast.
constexpr unsigned long many = 1000000000;
constexpr const char *source = "network/eth0/ipv4";
constexpr const char *sentinel = "sentinel/after/interrupt";

// One SIGINT: the producer stops sending, lets those in flight complete,
// withdraws its source and exits by itself, counting exactly the events the
// monitor got (no send times out here). A run of the example on another
// source afterwards marks the end of the first's signals: the daemon
// emitted all of those before the first run exited.
TEST_P(Interrupt, StopsAtTheFirstSignalCountingExactlyTheEventsReceived) {
  DaemonProcess &daemon = *daemon_;
  ChildProcess &monitor = *monitor_;
  const Resumed resumed{GetParam().daemon_held ? daemon.pid() : 0};
  if (GetParam().daemon_held) {
    ASSERT_TRUE(process_harness::stop_and_wait(daemon.pid()));
  }

  ChildProcess producer{command(bus_service, {"--address", bus_.address(), "--events", std::to_string(many)}),
                        bus_.address()};
  if (GetParam().daemon_held) {
    // Its signal handlers are in place before it connects.
    const process_harness::ConnectionPtr watcher = process_harness::connect_to(bus_.address());
    ASSERT_TRUE(watcher);
    ASSERT_TRUE(process_harness::wait_for([&] { return connected(watcher.get(), producer.pid()); }, 60));
  } else {
    ASSERT_TRUE(process_harness::wait_for(
        [&] { return contains(monitor.out(), "\n  seq=0\n") || !producer.running(); }, 60))
        << monitor.out() << producer.err();
  }
  producer.send_signal(SIGINT);
  resumed.now();

  const auto status = producer.wait_exit(120);
  ASSERT_TRUE(daemon_test::exited_with(status, 130)) << daemon_test::describe_status(status) << producer.err();
  std::smatch match;
  const std::string err = producer.err();
  ASSERT_TRUE(std::regex_search(err, match, std::regex{"interrupted: sent (\\d+) of " + std::to_string(many) +
                                                       " events\n"}))
      << err;
  const unsigned long sent = std::stoul(match[1]);

  ChildProcess after{command(bus_service, {"--address", bus_.address(), "--source", sentinel}), bus_.address()};
  EXPECT_TRUE(daemon_test::exited_with(after.wait_exit(120), 0)) << after.err();
  // Its withdrawal, the only line to end with the source.
  ASSERT_TRUE(process_harness::wait_for([&] { return contains(monitor.out(), std::string{": "} + sentinel + "\n"); },
                                        60))
      << monitor.out().substr(0, 2000);

  const Seen seen = seen_by_monitor(monitor.out(), source);
  ASSERT_EQ(seen.seqs.size(), sent);
  for (unsigned long i = 0; i < sent; ++i) ASSERT_EQ(seen.seqs[i], i) << "event " << i + 1 << " of " << sent;
  EXPECT_EQ(seen.withdrawn, seen.declared) << monitor.out().substr(0, 2000);
  if (!GetParam().daemon_held) {
    EXPECT_EQ(seen.declared, 1);
    EXPECT_GT(sent, 0U);
  }
  EXPECT_TRUE(daemon.running());
}

INSTANTIATE_TEST_SUITE_P(Table, Interrupt,
                         ::testing::Values(Moment{"WhileEventsFlow", false}, Moment{"BeforeTheDaemonAnswers", true}),
                         [](const auto &info) { return std::string{info.param.name}; });

struct LateSignal {
  const char *name;
  bool again;        // signals until one comes after the first was handled
  const char *says;  // a pattern for all of stderr after the library's warnings
};
void PrintTo(const LateSignal &l, std::ostream *out) { *out << l.name; }

class SignalWhileWithdrawing : public WithMonitor, public ::testing::WithParamInterface<LateSignal> {};

// The producer's bound on a call, here: the send held up by the daemon
// fails after it and stops the run, and the withdrawal behind it has as
// long again, far more than the signals take to arrive.
constexpr const char *call_bound_ms = "10000";

// A run already stopping, its send failed, its withdrawal held up by the
// daemon: the first signal still sets the exit status, and one after it
// quits without the withdrawal, saying so. Neither ends as a run that
// merely failed, or one that succeeded.
TEST_P(SignalWhileWithdrawing, SetsTheExitStatusAndIsToldApart) {
  DaemonProcess &daemon = *daemon_;
  ChildProcess &monitor = *monitor_;
  ChildProcess producer{command(bus_service, {"--address", bus_.address(), "--events", std::to_string(many),
                                              "--in-flight", "1"}),
                        bus_.address(), {{"LOCAL_EVENT_BUS_TIMEOUT_MS", call_bound_ms}}};
  // Declared: what is held from here on is sends, then the withdrawal.
  ASSERT_TRUE(
      process_harness::wait_for([&] { return contains(monitor.out(), "\n  seq=0\n") || !producer.running(); }, 60))
      << monitor.out() << producer.err();
  const Resumed resumed{daemon.pid()};
  ASSERT_TRUE(process_harness::stop_and_wait(daemon.pid()));
  ASSERT_TRUE(process_harness::wait_for([&] { return contains(producer.err(), "timed out") || !producer.running(); },
                                        120))
      << producer.err();

  producer.send_signal(SIGINT);
  if (GetParam().again) {
    // GLib handles signals that come before its handler runs as one.
    ASSERT_TRUE(process_harness::wait_for(
        [&] {
          if (!producer.running()) return true;
          producer.send_signal(SIGINT);
          return false;
        },
        60));
  }
  resumed.now();

  const auto status = producer.wait_exit(120);
  ASSERT_TRUE(status.has_value()) << producer.err();
  EXPECT_TRUE(daemon_test::exited_with(*status, 130)) << daemon_test::describe_status(*status) << producer.err();
  EXPECT_EQ(producer.out(), "");
  const std::string err = producer.err();
  EXPECT_TRUE(std::regex_search(err, std::regex{std::string{"timed out[^\n]*\n"} + bus_service + ": " +
                                                GetParam().says + "\n$"}))
      << err;
  // Withdrawn by the producer, or by the daemon once the connection closed.
  EXPECT_TRUE(process_harness::wait_for([&] { return seen_by_monitor(monitor.out(), source).withdrawn == 1; }, 60))
      << monitor.out().substr(0, 2000);
  EXPECT_TRUE(daemon.running());
}

INSTANTIATE_TEST_SUITE_P(
    Table, SignalWhileWithdrawing,
    ::testing::Values(LateSignal{"Once", false, "interrupted: sent \\d+ of 1000000000 events"},
                      LateSignal{"Again", true,
                                 "interrupted: sent \\d+ of 1000000000 events, \\d+ still in flight, the source not "
                                 "withdrawn"}),
    [](const auto &info) { return std::string{info.param.name}; });

}  // namespace
