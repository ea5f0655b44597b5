// SPDX-License-Identifier: MIT
// Faults between a producer and the event service daemon: the daemon
// SIGKILLed in the middle of a stream and started again, the bus killed and
// started again on the same address, the connection closed under the
// producer, a socket that accepts and never answers, and a bus whose policy
// refuses the producer. The daemon and the buses are processes of their
// own; python3-dbus watches what reaches the bus; the library's log is
// captured in-process.
#include <gtest/gtest.h>

#include <glib/gstdio.h>

#include <sys/socket.h>
#include <sys/un.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <future>
#include <iostream>
#include <random>
#include <regex>
#include <set>
#include <thread>

#include "client_support.h"
#include "support.h"

namespace {

using daemon_test::DaemonProcess;
using daemon_test::TempDir;
using les_test::EventPtr;
using les_test::wait_until;
using Lines = std::vector<std::string>;

bool contains(const std::string &text, const std::string &part) { return text.find(part) != std::string::npos; }

std::size_t count_matching(const Lines &lines, const std::string &part) {
  return static_cast<std::size_t>(
      std::count_if(lines.begin(), lines.end(), [&](const std::string &line) { return contains(line, part); }));
}

// The paths of the declarations the daemon has now; none when it cannot be asked.
std::set<std::string> managed_paths(const std::string &address) {
  const les_test::ConnectionPtr connection = les_test::connect_to(address.c_str());
  const les_test::VariantPtr reply{g_dbus_connection_call_sync(
      connection.get(), EVENT_SERVICE_BUS_NAME, EVENT_SERVICE_PATH, EVENT_SERVICE_OBJECT_MANAGER_INTERFACE,
      "GetManagedObjects", nullptr, G_VARIANT_TYPE("(a{oa{sa{sv}}})"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr,
      nullptr)};
  std::set<std::string> paths;
  if (!reply) return paths;
  GVariantIter *objects = nullptr;
  g_variant_get(reply.get(), "(a{oa{sa{sv}}})", &objects);
  const gchar *path = nullptr;
  while (g_variant_iter_loop(objects, "{&o@a{sa{sv}}}", &path, nullptr)) paths.insert(path);
  g_variant_iter_free(objects);
  return paths;
}

// What the library logs, as "WARNING text" and "MESSAGE text" lines.
class LogCapture {
 public:
  LogCapture()
      : handler_(g_log_set_handler("LocalEventService",
                                   static_cast<GLogLevelFlags>(G_LOG_LEVEL_MASK | G_LOG_FLAG_FATAL | G_LOG_FLAG_RECURSION),
                                   keep, this)) {}
  ~LogCapture() { g_log_remove_handler("LocalEventService", handler_); }
  LogCapture(const LogCapture &) = delete;
  LogCapture &operator=(const LogCapture &) = delete;

  Lines take() { return std::exchange(lines_, {}); }
  const Lines &lines() const { return lines_; }
  bool has(const std::string &part) const { return count_matching(lines_, part) > 0; }

 private:
  static void keep(const gchar *, GLogLevelFlags level, const gchar *message, gpointer self) {
    const char *const name = (level & G_LOG_LEVEL_WARNING) != 0   ? "WARNING "
                             : (level & G_LOG_LEVEL_MESSAGE) != 0 ? "MESSAGE "
                             : (level & G_LOG_LEVEL_CRITICAL) != 0 ? "CRITICAL "
                                                                  : "OTHER ";
    static_cast<LogCapture *>(self)->lines_.push_back(name + std::string{message});
  }

  guint handler_;
  Lines lines_;
};

// The completions of one producer, counted by outcome.
struct Outcomes {
  std::size_t sent = 0;
  std::size_t failed = 0;
  bool sent_after_failure = false;  // for a stream cut once: never
  std::map<gint, std::size_t> codes;
  Lines messages;
  Lines log;  // declared, undeclared and freed, in order

  std::size_t done() const { return sent + failed; }

  static Outcomes &of(gpointer self) { return *static_cast<Outcomes *>(self); }
  static void declared(AsyncProducer *, gpointer self, guint32 id) {
    of(self).log.push_back("declared " + std::to_string(id));
  }
  static void undeclared(AsyncProducer *, gpointer self, GError *error) {
    of(self).log.push_back(error == nullptr ? "undeclared" : "undeclared error");
    of(self).failure(error);
  }
  static void sent_one(AsyncProducer *, guint32, gpointer self, GError *error) {
    Outcomes &outcomes = of(self);
    if (error == nullptr) {
      outcomes.sent_after_failure = outcomes.sent_after_failure || outcomes.failed > 0;
      ++outcomes.sent;
      return;
    }
    ++outcomes.failed;
    outcomes.failure(error);
  }
  static void freed(AsyncProducer *, gpointer self) { of(self).log.push_back("freed"); }

  void failure(GError *error) {
    if (error == nullptr) return;
    ++codes[error->code];
    if (messages.size() < 10) messages.push_back(error->message);
    g_error_free(error);
  }
};

// A dbus-daemon with the system bus's reply limit on a fixed unix:path, so
// that it can be killed and started again at the same address.
class FixedBus : public harness_gtest::PrivateBus {
 public:
  FixedBus() : PrivateBus{options()} {}

 private:
  static process_harness::BusOptions options() {
    process_harness::BusOptions options;
    options.socket = "bus";
    options.limits = {{"max_replies_per_connection", client_test::system_bus_max_replies}};
    return options;
  }
};

// LOCAL_EVENT_BUS_TIMEOUT_MS for the producers created while it lives.
class BusTimeout {
 public:
  explicit BusTimeout(const char *milliseconds) { g_setenv("LOCAL_EVENT_BUS_TIMEOUT_MS", milliseconds, TRUE); }
  ~BusTimeout() { g_unsetenv("LOCAL_EVENT_BUS_TIMEOUT_MS"); }
  BusTimeout(const BusTimeout &) = delete;
  BusTimeout &operator=(const BusTimeout &) = delete;
};

struct LimitedBusAndDaemon {
  client_test::LimitedBus bus;
  DaemonProcess daemon{bus.address()};
};

class BusFault : public ::testing::Test {
 protected:
  void SetUp() override { LES_REQUIRE_BUS_TOOLS(); }

  // A test that stopped early leaves no producer behind to log into the next.
  void TearDown() override {
    if (producer_ != nullptr) free_producer(producer_);
  }

  AsyncProducer *new_producer(const std::string &address) {
    const AsyncProducerCreationArg arg{service_.get(), nullptr, address.c_str()};
    producer_ = async_producer_new(&arg, nullptr, nullptr, nullptr);
    return producer_;
  }

  guint32 declare(AsyncProducer *producer, const EventDeclaration *declaration) {
    return async_producer_declare(producer, declaration, nullptr, Outcomes::declared, &outcomes_, nullptr);
  }

  void send(AsyncProducer *producer, guint32 id, const std::string &value) {
    const EventPtr event{async_producer_prepare_event(producer, id)};
    ASSERT_NE(event, nullptr);
    event_set_value(event.get(), "id", value.c_str());
    async_producer_send_event(producer, event.get(), Outcomes::sent_one, &outcomes_);
  }

  void free_producer(AsyncProducer *producer, guint seconds = 30) {
    producer_ = nullptr;
    async_producer_free(producer, Outcomes::freed, &outcomes_);
    EXPECT_TRUE(wait_until([this] { return !outcomes_.log.empty() && outcomes_.log.back() == "freed"; }, seconds));
  }

  LogCapture log_;
  AsyncProducer *producer_ = nullptr;  // until freed
  Outcomes outcomes_;
  les_test::ServicePtr service_{local_event_service_new()};
};

// ---- The daemon, the bus or the connection lost mid-stream, and back ------

enum class Fault { daemon_killed, bus_killed, connection_closed };

// What a subscriber printed of the sends made "later ...", in order.
Lines later_lines(const client_test::Subscriber &subscriber) {
  Lines found;
  for (const std::string &line : subscriber.lines())
    if (contains(line, "[\"id\", \"later ")) found.push_back(line);
  return found;
}

struct FaultCase {
  const char *name;
  Fault fault;
  gint code;            // what the sends cut off complete with
  const char *warning;  // the one line that says so
};
// By name: the raw bytes gtest would print hold padding.
void PrintTo(const FaultCase &fault, std::ostream *out) { *out << fault.name; }

class Recovery : public BusFault, public ::testing::WithParamInterface<FaultCase> {
 protected:
  void cut(AsyncProducer *producer) {
    switch (GetParam().fault) {
      case Fault::daemon_killed:
        kill(daemon_->pid(), SIGKILL);
        break;
      case Fault::bus_killed:
        bus_.kill();
        break;
      case Fault::connection_closed:
        EXPECT_TRUE(local_event_control_disconnect(producer));
        break;
    }
  }

  void restore() {
    if (GetParam().fault == Fault::bus_killed) {
      EXPECT_TRUE(daemon_->wait_exit(20)) << "the daemon goes with its bus";
      bus_.start();
    }
    if (GetParam().fault != Fault::connection_closed) {
      daemon_.reset();
      daemon_.emplace(bus_.address());
    }
  }

  FixedBus bus_;
  std::optional<DaemonProcess> daemon_;
};

TEST_P(Recovery, OutstandingSendsFailWithOneWarningAndLaterSendsSucceedOnTheDeclarationsMadeAgain) {
  constexpr std::size_t stream = 10000;
  constexpr std::size_t later = 100;
  daemon_.emplace(bus_.address());
  AsyncProducer *const producer = new_producer(bus_.address());
  const auto d = les_test::simple_declaration();
  const guint32 first = declare(producer, d.get());
  const guint32 second = declare(producer, d.get());
  const guint32 withdrawn = declare(producer, d.get());
  async_producer_undeclare(producer, withdrawn, Outcomes::undeclared, &outcomes_);
  ASSERT_TRUE(wait_until([&] { return outcomes_.log.size() == 4; }));

  // The daemon stopped, no send can be answered before the cut, however
  // fast it runs beside a producer under valgrind: the cut is mid-stream.
  ASSERT_TRUE(process_harness::stop_and_wait(daemon_->pid()));
  for (std::size_t i = 0; i < stream; ++i) send(producer, i % 2 == 0 ? first : second, std::to_string(i));
  cut(producer);
  kill(daemon_->pid(), SIGCONT);
  ASSERT_TRUE(wait_until([&] { return outcomes_.done() == stream; }, 120)) << outcomes_.done();
  EXPECT_GT(outcomes_.failed, 0U) << "cut mid-stream";
  EXPECT_FALSE(outcomes_.sent_after_failure);
  EXPECT_EQ(outcomes_.codes[GetParam().code], outcomes_.failed);
  ASSERT_FALSE(outcomes_.messages.empty());
  EXPECT_TRUE(contains(outcomes_.messages[0], "bus " + bus_.address())) << outcomes_.messages[0];
  // A closed connection is made again at once: its return may be told already.
  EXPECT_EQ(count_matching(log_.lines(), "WARNING "), 1U) << testing::PrintToString(log_.lines());
  EXPECT_EQ(count_matching(log_.lines(), std::string{"WARNING "} + GetParam().warning), 1U)
      << testing::PrintToString(log_.lines());

  restore();
  ASSERT_TRUE(wait_until([&] { return log_.has("MESSAGE event service back on bus"); }, 60))
      << testing::PrintToString(log_.lines());
  const Lines log = log_.take();
  ASSERT_EQ(log.size(), 2U) << testing::PrintToString(log);
  EXPECT_EQ(log[1], "MESSAGE event service back on bus " + bus_.address() + "; 2 declarations declared again");
  client_test::Subscriber subscriber{bus_.address(), {"--print"}};
  const std::size_t before = outcomes_.sent;
  for (std::size_t i = 0; i < later; ++i) send(producer, i % 2 == 0 ? first : second, "later " + std::to_string(i));
  ASSERT_TRUE(wait_until([&] { return outcomes_.done() == stream + later; }, 60));
  EXPECT_EQ(outcomes_.sent, before + later) << testing::PrintToString(outcomes_.messages);

  // The subscriber sees them on the objects the daemon has now.
  const auto declarations = managed_paths(bus_.address());
  ASSERT_EQ(declarations.size(), 2U);
  // A daemon that outlived the cut may still be relaying the old
  // connection's sends (slowly, under valgrind) before it withdraws that
  // connection's declarations: only the later events count here.
  ASSERT_TRUE(wait_until([&] { return later_lines(subscriber).size() >= later; }, 60)) << subscriber.err();
  const Lines lines = later_lines(subscriber);
  ASSERT_EQ(lines.size(), later) << testing::PrintToString(lines);
  for (std::size_t i = 0; i < later; ++i) {
    EXPECT_TRUE(contains(lines[i], "[\"id\", \"later " + std::to_string(i) + "\"]")) << lines[i];
    const std::string path = lines[i].substr(2, lines[i].find('"', 2) - 2);
    EXPECT_EQ(declarations.count(path), 1U) << path;
  }
  free_producer(producer);
  EXPECT_TRUE(log_.lines().empty()) << testing::PrintToString(log_.lines());
}

INSTANTIATE_TEST_SUITE_P(
    Faults, Recovery,
    ::testing::Values(FaultCase{"daemon_killed", Fault::daemon_killed, LOCAL_EVENT_SERVICE_ERROR_NO_SERVICE,
                                "no event service (" EVENT_SERVICE_BUS_NAME ") on bus "},
                      FaultCase{"bus_killed", Fault::bus_killed, LOCAL_EVENT_SERVICE_ERROR_DISCONNECTED,
                                "disconnected from bus "},
                      FaultCase{"connection_closed", Fault::connection_closed, LOCAL_EVENT_SERVICE_ERROR_DISCONNECTED,
                                "disconnected from bus "}),
    [](const auto &info) { return std::string{info.param.name}; });

// While the daemon is away, sends complete at once with why; a declaration
// made meanwhile is live all the same; sends asked the moment the daemon is
// back wait for the declarations made again.
TEST_F(BusFault, WhileTheDaemonIsAwaySendsFailAtOnceAndAfterItsReturnTheyWaitForTheDeclarations) {
  FixedBus bus;
  std::optional<DaemonProcess> daemon{std::in_place, bus.address()};
  AsyncProducer *const producer = new_producer(bus.address());
  const auto d = les_test::simple_declaration();
  const guint32 before = declare(producer, d.get());
  ASSERT_TRUE(wait_until([&] { return outcomes_.log.size() == 1; }));
  daemon.reset();  // SIGTERM: it leaves the bus
  ASSERT_TRUE(wait_until([&] { return log_.has("WARNING no event service"); }));
  const guint32 meanwhile = declare(producer, d.get());
  ASSERT_TRUE(wait_until([&] { return outcomes_.log.size() == 2; }));
  for (const guint32 id : {before, meanwhile, before}) send(producer, id, "away");
  ASSERT_TRUE(wait_until([&] { return outcomes_.done() == 3; }));
  EXPECT_EQ(outcomes_.codes[LOCAL_EVENT_SERVICE_ERROR_NO_SERVICE], 3U);
  EXPECT_EQ(outcomes_.messages[0], "no event service (" EVENT_SERVICE_BUS_NAME ") on bus " + bus.address() +
                                       ": it left the bus");

  daemon.emplace(bus.address());
  ASSERT_TRUE(wait_until([&] { return log_.has("MESSAGE event service back"); }));
  for (const guint32 id : {before, meanwhile, before}) send(producer, id, "back");
  ASSERT_TRUE(wait_until([&] { return outcomes_.done() == 6; }));
  EXPECT_EQ(outcomes_.sent, 3U) << testing::PrintToString(outcomes_.messages);
  EXPECT_EQ(managed_paths(bus.address()).size(), 2U);
  free_producer(producer);
  EXPECT_EQ(log_.take(), (Lines{"WARNING no event service (" EVENT_SERVICE_BUS_NAME ") on bus " + bus.address() +
                                    ": it left the bus; its operations fail until it is back",
                                "MESSAGE event service back on bus " + bus.address() +
                                    "; 2 declarations declared again"}));
}

// A producer started before its bus keeps trying, and gets there.
TEST_F(BusFault, AProducerStartedBeforeItsBusConnectsOnceTheBusAndTheDaemonAreThere) {
  std::optional<FixedBus> bus{std::in_place};
  const std::string address = bus->address();
  bus->kill();
  AsyncProducer *const producer = new_producer(address);
  const auto d = les_test::simple_declaration();
  const guint32 id = declare(producer, d.get());
  ASSERT_TRUE(wait_until([&] { return outcomes_.log.size() == 1; }));
  send(producer, id, "early");
  ASSERT_TRUE(wait_until([&] { return outcomes_.done() == 1; }));
  EXPECT_EQ(outcomes_.codes[LOCAL_EVENT_SERVICE_ERROR_NO_SERVICE], 1U);
  EXPECT_TRUE(contains(outcomes_.messages[0], "no event service (" EVENT_SERVICE_BUS_NAME ") on bus " + address +
                                                  ": cannot connect: "))
      << outcomes_.messages[0];

  bus->start();
  const DaemonProcess daemon{address};
  ASSERT_TRUE(wait_until([&] { return log_.has("MESSAGE event service back"); }, 60));
  send(producer, id, "late");
  ASSERT_TRUE(wait_until([&] { return outcomes_.done() == 2; }));
  EXPECT_EQ(outcomes_.sent, 1U) << testing::PrintToString(outcomes_.messages);
  free_producer(producer);
  EXPECT_EQ(count_matching(log_.lines(), "WARNING "), 1U) << testing::PrintToString(log_.lines());
}

// A daemon that stops answering (SIGSTOP): each call times out within the
// bound, logged once; once it answers again, so do later calls.
TEST_F(BusFault, CallsToADaemonThatDoesNotAnswerTimeOutLoggedOnce) {
  LimitedBusAndDaemon on;
  AsyncProducer *producer = nullptr;
  {
    const BusTimeout timeout{"300"};
    producer = new_producer(on.bus.address());
  }
  const auto d = les_test::simple_declaration();
  const guint32 id = declare(producer, d.get());
  ASSERT_TRUE(wait_until([&] { return outcomes_.log.size() == 1; }));
  ASSERT_TRUE(process_harness::stop_and_wait(on.daemon.pid()));
  for (int i = 0; i < 5; ++i) send(producer, id, "stopped");
  ASSERT_TRUE(wait_until([&] { return outcomes_.done() == 5; }));
  kill(on.daemon.pid(), SIGCONT);
  ASSERT_EQ(outcomes_.codes[LOCAL_EVENT_SERVICE_ERROR_TIMEOUT], 5U) << testing::PrintToString(outcomes_.messages);
  EXPECT_EQ(outcomes_.messages[0], "timed out on bus " + on.bus.address() + " after 300 ms waiting for an answer to Send");
  EXPECT_EQ(log_.take(), (Lines{"WARNING timed out on bus " + on.bus.address() +
                                " after 300 ms waiting for an answer to Send (logged once per connection and error)"}));
  send(producer, id, "again");
  ASSERT_TRUE(wait_until([&] { return outcomes_.done() == 6; }));
  EXPECT_EQ(outcomes_.sent, 1U) << testing::PrintToString(outcomes_.messages);
  free_producer(producer);
}

// A bus that gives up on a call after its reply_timeout answers NoReply
// while the daemon, stopped, still owns its name: no owner changes, so a
// Declare so answered is not sent again and again holding every call
// behind it; its sends fail as the others do, until the daemon is back.
TEST_F(BusFault, ADeclareAnsweredNoReplyByTheBusHoldsNoCallBehindIt) {
  process_harness::BusOptions options;
  options.limits = {{"max_replies_per_connection", client_test::system_bus_max_replies}, {"reply_timeout", 300}};
  const harness_gtest::PrivateBus bus{options};
  const DaemonProcess daemon{bus.address()};
  AsyncProducer *const producer = new_producer(bus.address());
  const auto d = les_test::simple_declaration();
  const guint32 kept = declare(producer, d.get());
  ASSERT_TRUE(wait_until([&] { return outcomes_.log.size() == 1; }));
  ASSERT_TRUE(process_harness::stop_and_wait(daemon.pid()));
  const guint32 late = declare(producer, d.get());
  ASSERT_TRUE(wait_until([&] { return outcomes_.log.size() == 2; }));
  for (const guint32 id : {late, kept}) send(producer, id, "stopped");
  // Within the bus's 300 ms each, far below the producer's 25 s per call.
  const bool ended = wait_until([&] { return outcomes_.done() == 2; }, 10);
  kill(daemon.pid(), SIGCONT);
  ASSERT_TRUE(ended) << outcomes_.done() << " of 2 sends ended while the daemon was stopped";
  EXPECT_EQ(outcomes_.codes[LOCAL_EVENT_SERVICE_ERROR_NO_SERVICE], 2U) << testing::PrintToString(outcomes_.messages);
  send(producer, kept, "again");
  ASSERT_TRUE(wait_until([&] { return outcomes_.done() == 3; }));
  EXPECT_EQ(outcomes_.sent, 1U) << testing::PrintToString(outcomes_.messages);
  free_producer(producer);
}

// Seven losses in a row, each while the reconnection after the one before
// still waits, bring the wait to its longest step (10 s). Once the daemon
// has answered, the wait starts over: a later loss is retried after the
// first step (100 ms), well within the bound, not after the longest.
constexpr double within_the_first_step_s = 5;

TEST_F(BusFault, OnceTheDaemonIsBackALaterLossIsRetriedAfterTheFirstStepAgain) {
  LimitedBusAndDaemon on;
  AsyncProducer *const producer = new_producer(on.bus.address());
  const auto d = les_test::simple_declaration();
  const guint32 id = declare(producer, d.get());
  ASSERT_TRUE(wait_until([&] { return outcomes_.log.size() == 1; }));
  send(producer, id, "connected");
  ASSERT_TRUE(wait_until([&] { return outcomes_.done() == 1; }));
  ASSERT_EQ(outcomes_.sent, 1U) << testing::PrintToString(outcomes_.messages);
  for (int loss = 0; loss < 7; ++loss) ASSERT_TRUE(local_event_control_disconnect(producer));
  ASSERT_TRUE(wait_until([&] { return log_.has("MESSAGE event service back"); }, 60))
      << testing::PrintToString(log_.lines());
  log_.take();
  const gint64 lost = g_get_monotonic_time();
  ASSERT_TRUE(local_event_control_disconnect(producer));
  ASSERT_TRUE(wait_until([&] { return log_.has("MESSAGE event service back"); }, 60))
      << testing::PrintToString(log_.lines());
  const double waited_s = static_cast<double>(g_get_monotonic_time() - lost) / G_USEC_PER_SEC;
  EXPECT_LT(waited_s, within_the_first_step_s) << "the wait did not start over when the daemon was back";
  send(producer, id, "back");
  ASSERT_TRUE(wait_until([&] { return outcomes_.done() == 2; }));
  EXPECT_EQ(outcomes_.sent, 2U) << testing::PrintToString(outcomes_.messages);
  free_producer(producer);
}

// ---- The daemon killed moments after it takes its name, again and again ----

struct ContextUnref {
  void operator()(GMainContext *context) const noexcept { g_main_context_unref(context); }
};
using ContextPtr = std::unique_ptr<GMainContext, ContextUnref>;

// SIGKILLs a daemon a set time after it takes the service's name, as seen
// on a connection of its own in a thread of its own, so that the producer's
// main loop does not delay the kill. Made before the daemon starts, aimed at
// its pid once it has one; gone before the daemon is reaped.
class KillOnName {
 public:
  KillOnName(const std::string &address, std::chrono::microseconds delay)
      : context_(g_main_context_new()), delay_(delay), pid_(aim_.get_future()) {
    std::promise<bool> watching;
    std::future<bool> ready = watching.get_future();
    thread_ = std::thread{[this, address, promise = std::move(watching)]() mutable { watch(address, promise); }};
    if (!ready.get()) ADD_FAILURE() << "cannot watch the service's name on " << address;
  }
  ~KillOnName() {
    stopping_ = true;
    g_main_context_wakeup(context_.get());
    if (!aimed_) aim_.set_value(0);
    thread_.join();
  }
  KillOnName(const KillOnName &) = delete;
  KillOnName &operator=(const KillOnName &) = delete;

  void aim(pid_t pid) {
    aimed_ = true;
    aim_.set_value(pid);
  }
  bool fired() const { return fired_; }

 private:
  void watch(const std::string &address, std::promise<bool> &ready) {
    g_main_context_push_thread_default(context_.get());
    {
      const process_harness::ConnectionPtr connection = process_harness::connect_to(address);
      const guint subscription =
          connection ? g_dbus_connection_signal_subscribe(connection.get(), "org.freedesktop.DBus", "org.freedesktop.DBus",
                                                          "NameOwnerChanged", "/org/freedesktop/DBus",
                                                          EVENT_SERVICE_BUS_NAME, G_DBUS_SIGNAL_FLAGS_NONE, on_owner,
                                                          this, nullptr)
                     : 0;
      // The bus takes calls in order: once this is answered, so is the match.
      const bool matched = connection && !process_harness::name_owner(connection.get(), "org.freedesktop.DBus").empty();
      ready.set_value(matched);
      while (matched && !owned_ && !stopping_) g_main_context_iteration(context_.get(), TRUE);
      if (owned_) {
        std::this_thread::sleep_for(delay_);
        const pid_t pid = pid_.get();
        fired_ = pid > 0 && kill(pid, SIGKILL) == 0;
      }
      if (subscription != 0) g_dbus_connection_signal_unsubscribe(connection.get(), subscription);
    }
    g_main_context_pop_thread_default(context_.get());
  }

  static void on_owner(GDBusConnection *, const gchar *, const gchar *, const gchar *, const gchar *,
                       GVariant *parameters, gpointer self) {
    const gchar *new_owner = nullptr;
    g_variant_get(parameters, "(&s&s&s)", nullptr, nullptr, &new_owner);
    if (*new_owner != '\0') static_cast<KillOnName *>(self)->owned_ = true;
  }

  ContextPtr context_;
  const std::chrono::microseconds delay_;
  std::promise<pid_t> aim_;
  std::future<pid_t> pid_;
  bool aimed_ = false;
  std::atomic<bool> owned_{false};
  std::atomic<bool> stopping_{false};
  std::atomic<bool> fired_{false};
  std::thread thread_;
};

// A producer that keeps declaring, sending and undeclaring, each call's
// completions counted on their own.
class Churn {
 public:
  explicit Churn(AsyncProducer *producer) : producer_(producer) {}
  Churn(const Churn &) = delete;
  Churn &operator=(const Churn &) = delete;

  guint32 declare() {
    const auto d = les_test::simple_declaration();
    Call &call = calls_.emplace_back(Call{this});
    return async_producer_declare(producer_, d.get(), nullptr, on_declared, &call, nullptr);
  }

  void undeclare(guint32 id) {
    ready_.erase(id);
    async_producer_undeclare(producer_, id, on_undeclared, &calls_.emplace_back(Call{this}));
  }

  // Once its declared callback has come.
  bool ready(guint32 id) const { return ready_.count(id) != 0; }

  void send(guint32 id, const std::string &value) {
    const EventPtr event{async_producer_prepare_event(producer_, id)};
    if (event == nullptr) {
      ADD_FAILURE() << "cannot prepare an event of " << id;
      return;
    }
    event_set_value(event.get(), "id", value.c_str());
    ++sends_;
    async_producer_send_event(producer_, event.get(), on_sent, &calls_.emplace_back(Call{this}));
  }

  // A tick of the stream: sends on every ready declaration but the
  // churned ones' newest, a new declaration now and then and the oldest
  // extra one withdrawn.
  void tick(const std::vector<guint32> &kept) {
    if (++ticks_ % 5 == 0) {
      extra_.push_back(declare());
      if (extra_.size() > 3) {
        undeclare(extra_.front());
        extra_.pop_front();
      }
    }
    if (outstanding() > 512) return;
    for (int i = 0; i < 16; ++i) {
      for (const guint32 id : kept) send(id, "stream " + std::to_string(sends_));
      for (const guint32 id : extra_)
        if (ready(id)) send(id, "extra " + std::to_string(sends_));
    }
  }

  std::size_t outstanding() const { return calls_.size() - completed_; }
  std::size_t sends() const { return sends_; }
  std::size_t succeeded() const { return succeeded_; }
  std::size_t twice() const { return twice_; }
  const std::map<gint, std::size_t> &codes() const { return codes_; }

 private:
  struct Call {
    Churn *churn;
    int completions = 0;
  };

  void complete(Call &call, GError *error) {
    if (++call.completions > 1) ++twice_;
    if (call.completions == 1) ++completed_;
    if (error == nullptr) {
      ++succeeded_;
      return;
    }
    ++codes_[error->code];
    g_error_free(error);
  }
  static void on_declared(AsyncProducer *, gpointer self, guint32 id) {
    Call &call = *static_cast<Call *>(self);
    call.churn->ready_.insert(id);
    call.churn->complete(call, nullptr);
  }
  static void on_undeclared(AsyncProducer *, gpointer self, GError *error) {
    Call &call = *static_cast<Call *>(self);
    call.churn->complete(call, error);
  }
  static void on_sent(AsyncProducer *, guint32, gpointer self, GError *error) {
    Call &call = *static_cast<Call *>(self);
    call.churn->complete(call, error);
  }

  AsyncProducer *producer_;
  std::deque<Call> calls_;  // stable addresses: each call's user data
  std::size_t completed_ = 0;
  std::size_t succeeded_ = 0;
  std::size_t twice_ = 0;
  std::size_t sends_ = 0;
  std::size_t ticks_ = 0;
  std::map<gint, std::size_t> codes_;
  std::set<guint32> ready_;
  std::deque<guint32> extra_;
};

// The stream's ticks on the producer's context while it lives.
class Ticker {
 public:
  Ticker(Churn &churn, std::vector<guint32> kept) : churn_(churn), kept_(std::move(kept)) {
    source_ = g_timeout_add(1, on_tick, this);
  }
  ~Ticker() { g_source_remove(source_); }
  Ticker(const Ticker &) = delete;
  Ticker &operator=(const Ticker &) = delete;

 private:
  static gboolean on_tick(gpointer self) {
    auto &ticker = *static_cast<Ticker *>(self);
    ticker.churn_.tick(ticker.kept_);
    return G_SOURCE_CONTINUE;
  }
  Churn &churn_;
  const std::vector<guint32> kept_;
  guint source_ = 0;
};

// A supervisor restarting a daemon that dies at once: each time, the
// daemon is SIGKILLed 0 to 5 ms after it takes its name, while the producer
// declares again and keeps sending. Every call still ends, and once a
// daemon stays, the producer is back on it and frees.
TEST_F(BusFault, ADaemonKilledAsItTakesItsNameAgainAndAgainWedgesNothing) {
  constexpr int cycles_per_delay = 20;
  const std::vector<std::chrono::microseconds> delays{std::chrono::microseconds{0}, std::chrono::milliseconds{1},
                                                      std::chrono::milliseconds{2}, std::chrono::milliseconds{5}};
  std::vector<std::chrono::microseconds> order;
  for (const auto delay : delays) order.insert(order.end(), cycles_per_delay, delay);
  const char *const fixed = g_getenv("BUS_FAULT_SEED");
  const unsigned seed = fixed != nullptr ? static_cast<unsigned>(std::stoul(fixed)) : std::random_device{}();
  std::cout << "seed " << seed << " (BUS_FAULT_SEED to repeat)" << std::endl;
  RecordProperty("seed", std::to_string(seed));
  std::shuffle(order.begin(), order.end(), std::mt19937{seed});

  FixedBus bus;
  std::optional<DaemonProcess> daemon{std::in_place, bus.address()};
  AsyncProducer *const producer = new_producer(bus.address());
  Churn churn{producer};
  const std::vector<guint32> kept{churn.declare(), churn.declare()};
  ASSERT_TRUE(wait_until([&] { return churn.outstanding() == 0; }));
  daemon.reset();

  for (std::size_t cycle = 0; cycle < order.size(); ++cycle) {
    SCOPED_TRACE("cycle " + std::to_string(cycle) + ", killed " + std::to_string(order[cycle].count()) +
                 " us after taking the name, seed " + std::to_string(seed));
    {
      const Ticker ticker{churn, kept};
      KillOnName killer{bus.address(), order[cycle]};
      daemon.emplace(bus.address(), false);
      killer.aim(daemon->pid());
      ASSERT_TRUE(wait_until([&] { return killer.fired(); })) << daemon->err();
    }
    ASSERT_TRUE(daemon->wait_exit(20));
    ASSERT_TRUE(wait_until([&] { return churn.outstanding() == 0; }, 60))
        << churn.outstanding() << " calls never ended of " << churn.sends() << " sends";
  }
  EXPECT_EQ(churn.twice(), 0U);
  // Failed as the daemon left, none after waiting out its bound.
  for (const auto &[code, count] : churn.codes()) EXPECT_EQ(code, LOCAL_EVENT_SERVICE_ERROR_NO_SERVICE) << count;

  // A daemon that stays: the kept declarations are on it again.
  daemon.emplace(bus.address());
  const client_test::Subscriber subscriber{bus.address(), {"--print"}};
  const auto back = [&] {
    const std::size_t before = churn.succeeded();
    for (const guint32 id : kept) churn.send(id, "probe");
    return wait_until([&] { return churn.outstanding() == 0; }) && churn.succeeded() == before + kept.size();
  };
  ASSERT_TRUE(wait_until(back, 60)) << testing::PrintToString(log_.lines());
  constexpr std::size_t later = 100;
  const std::size_t before = churn.succeeded();
  for (std::size_t i = 0; i < later; ++i) churn.send(kept[i % 2], "later " + std::to_string(i));
  ASSERT_TRUE(wait_until([&] { return churn.outstanding() == 0; }, 60));
  EXPECT_EQ(churn.succeeded(), before + later) << testing::PrintToString(churn.codes());
  ASSERT_TRUE(wait_until([&] { return later_lines(subscriber).size() >= later; }, 60)) << subscriber.err();
  const Lines lines = later_lines(subscriber);
  for (std::size_t i = 0; i < later; ++i)
    EXPECT_TRUE(contains(lines[i], "[\"id\", \"later " + std::to_string(i) + "\"]")) << lines[i];
  free_producer(producer);
  EXPECT_EQ(churn.twice(), 0U);
}

// ---- A socket that accepts and never answers --------------------------

// Connecting succeeds, then nothing: connections are accepted, counted
// and never answered.
class SilentSocket {
 public:
  SilentSocket() : path_(dir_.file("silent")) {
    fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    g_strlcpy(address.sun_path, path_.c_str(), sizeof address.sun_path);
    const bool listening = fd_ >= 0 && bind(fd_, reinterpret_cast<const sockaddr *>(&address), sizeof address) == 0 &&
                           listen(fd_, 64) == 0;
    if (!listening) ADD_FAILURE() << "cannot listen on " << path_ << ": " << g_strerror(errno);
  }
  ~SilentSocket() {
    for (const int accepted : accepted_) close(accepted);
    if (fd_ >= 0) close(fd_);
    g_unlink(path_.c_str());
  }
  SilentSocket(const SilentSocket &) = delete;
  SilentSocket &operator=(const SilentSocket &) = delete;
  std::string address() const { return "unix:path=" + path_; }

  // The connections made so far, each held open and silent.
  std::size_t connections() {
    for (int accepted; (accepted = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC)) >= 0;) accepted_.push_back(accepted);
    return accepted_.size();
  }

 private:
  TempDir dir_;
  std::string path_;
  int fd_ = -1;
  std::vector<int> accepted_;
};

// Below the default 25 s connection timeout with room to spare: a wait
// within it shows that the 25 s did not apply.
constexpr guint under_default_timeout_s = 20;

TEST_F(BusFault, ASilentSocketTimesOperationsOutWithinTheBoundAndTheProducerFreesWhileRetrying) {
  SilentSocket silent;
  AsyncProducer *producer = nullptr;
  {
    const BusTimeout timeout{"300"};
    producer = new_producer(silent.address());
  }
  const auto d = les_test::simple_declaration();
  const guint32 id = declare(producer, d.get());
  ASSERT_TRUE(wait_until([&] { return outcomes_.log.size() == 1; }, under_default_timeout_s));
  for (int i = 0; i < 3; ++i) send(producer, id, "silent");
  async_producer_undeclare(producer, id, Outcomes::undeclared, &outcomes_);
  ASSERT_TRUE(wait_until([&] { return outcomes_.done() == 3 && outcomes_.log.size() == 2; }, under_default_timeout_s))
      << "the configured 300 ms did not apply";
  EXPECT_EQ(outcomes_.codes[LOCAL_EVENT_SERVICE_ERROR_TIMEOUT], 4U);
  EXPECT_EQ(outcomes_.messages[0], "timed out on bus " + silent.address() + " after 300 ms waiting for the connection");
  EXPECT_EQ(log_.take(), (Lines{"WARNING timed out on bus " + silent.address() +
                                " after 300 ms waiting for the connection"}));

  // Trying again meanwhile, each attempt bounded and followed by the next,
  // and freed while it does.
  const std::size_t made = silent.connections();
  ASSERT_TRUE(wait_until([&] { return silent.connections() >= made + 2; }))
      << "the attempts after the first were not retried: " << silent.connections() - made << " made";
  free_producer(producer);
  EXPECT_TRUE(log_.lines().empty()) << testing::PrintToString(log_.lines());
}

TEST_F(BusFault, AProducerFreedWhileItsConnectionIsMadeCompletesWhatWaitedAtOnce) {
  const SilentSocket silent;
  AsyncProducer *const producer = new_producer(silent.address());
  const auto d = les_test::simple_declaration();
  const gint64 declaring = g_get_monotonic_time();
  declare(producer, d.get());
  EXPECT_LT(g_get_monotonic_time() - declaring, under_default_timeout_s * G_USEC_PER_SEC)
      << "the caller's thread held until the connection timed out";
  const gint64 freeing = g_get_monotonic_time();
  free_producer(producer);
  EXPECT_LT(g_get_monotonic_time() - freeing, under_default_timeout_s * G_USEC_PER_SEC)
      << "the free waited for the 25 s connection timeout";
  EXPECT_EQ(outcomes_.log, (Lines{"declared 1", "freed"}));
}

TEST_F(BusFault, TheExampleOnASilentSocketFailsWithTheTimeoutAndExits) {
  const SilentSocket silent;
  daemon_test::TempDir dir;
  std::vector<std::string> argv{"env", "LOCAL_EVENT_BUS_TIMEOUT_MS=300", CONFIGURATION_EVENT_BUS_SERVICE,
                                "--address", silent.address(), "--events", "10"};
  const daemon_test::ProgramResult result = daemon_test::run_program(argv, "", 20);
  EXPECT_TRUE(daemon_test::exited_with(result.status, 1)) << daemon_test::describe_status(result.status) << result.err;
  EXPECT_TRUE(contains(result.err, "10 of 10 events were not sent: timed out on bus " + silent.address() +
                                       " after 300 ms waiting for the connection"))
      << result.err;
}

// ---- A bus whose policy refuses the producer ----------------------------

struct PolicyCase {
  const char *name;
  const char *deny;       // the deny rule in the bus's default policy
  const char *refused;    // the call the bus refuses
  bool declared;          // whether the declarations get on the daemon
};
void PrintTo(const PolicyCase &policy, std::ostream *out) { *out << policy.name; }

class DenyingBus : public harness_gtest::PrivateBus {
 public:
  explicit DenyingBus(const std::string &deny) : PrivateBus{options(deny)} {}

 private:
  static process_harness::BusOptions options(const std::string &deny) {
    process_harness::BusOptions options;
    options.limits = {};
    options.policy = "    <allow send_destination=\"*\"/>\n    <allow receive_sender=\"*\"/>\n    <allow own=\"*\"/>\n    " +
                     deny + "\n";
    return options;
  }
};

class Policy : public BusFault, public ::testing::WithParamInterface<PolicyCase> {};

TEST_P(Policy, ARefusalByTheBusSaysAccessWasDeniedAndWhoMayUseTheServiceLoggedOnce) {
  DenyingBus bus{GetParam().deny};
  const DaemonProcess daemon{bus.address()};
  AsyncProducer *const producer = new_producer(bus.address());
  const auto d = les_test::simple_declaration();
  std::vector<guint32> ids;
  for (int i = 0; i < 3; ++i) ids.push_back(declare(producer, d.get()));
  ASSERT_TRUE(wait_until([&] { return outcomes_.log.size() == 3; }));
  for (int i = 0; i < 30; ++i) send(producer, ids[i % 3], "denied");
  ASSERT_TRUE(wait_until([&] { return outcomes_.done() == 30; }));
  EXPECT_EQ(managed_paths(bus.address()).size(), GetParam().declared ? 3U : 0U);
  free_producer(producer);
  EXPECT_EQ(outcomes_.codes[LOCAL_EVENT_SERVICE_ERROR_REFUSED], 30U);
  ASSERT_FALSE(outcomes_.messages.empty());
  EXPECT_EQ(outcomes_.messages[0].rfind(std::string{"access denied by the policy of bus "} + bus.address() + ": " +
                                            GetParam().refused + " to the event service (" EVENT_SERVICE_BUS_NAME
                                            ") needs a user in group configuration-event (see docs/security.md); "
                                            "org.freedesktop.DBus.Error.AccessDenied: Rejected send message",
                                        0),
            0U)
      << outcomes_.messages[0];
  EXPECT_FALSE(contains(outcomes_.messages[0], "no event service"));
  const Lines log = log_.take();
  ASSERT_EQ(log.size(), 1U) << testing::PrintToString(log);
  EXPECT_TRUE(contains(log[0], "access denied by the policy of bus")) << log[0];
}

INSTANTIATE_TEST_SUITE_P(
    Denials, Policy,
    ::testing::Values(PolicyCase{"everything", "<deny send_destination=\"" EVENT_SERVICE_BUS_NAME "\"/>",
                                 "Declare", false},
                      // Sends go as Send or, several together, as SendBatch.
                      PolicyCase{"sends_only",
                                 "<deny send_destination=\"" EVENT_SERVICE_BUS_NAME "\" send_interface=\"" EVENT_SERVICE_INTERFACE
                                 "\" send_member=\"Send\"/>\n    <deny send_destination=\"" EVENT_SERVICE_BUS_NAME
                                 "\" send_interface=\"" EVENT_SERVICE_INTERFACE "\" send_member=\"SendBatch\"/>",
                                 "Send", true}),
    [](const auto &info) { return std::string{info.param.name}; });

}  // namespace
