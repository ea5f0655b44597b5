// SPDX-License-Identifier: MIT
// The monitor as its own process against configuration-eventd on a private
// bus. Producers, forgers and a rogue owner of the service's name are
// python3-dbus processes (tests/monitor/bus_peer.py), clients we did not
// write.
#include <gtest/gtest.h>

#include <glib/gstdio.h>

#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <sstream>
#include <tuple>

#include "daemon_support.h"
#include "round_trip.h"
#include "undecodable_messages.h"

namespace {

using daemon_test::ChildProcess;
using daemon_test::DaemonProcess;
using daemon_test::PrivateBus;
using Lines = std::vector<std::string>;
using Pairs = std::vector<std::pair<std::string, std::string>>;

// The whole lines of a process's output: a line still being written is left
// out (python, unbuffered, prints a line a piece at a time).
Lines lines_of(const std::string &text) {
  Lines lines;
  std::istringstream in{text.substr(0, text.rfind('\n') + 1)};
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

bool contains(const std::string &text, const std::string &part) { return text.find(part) != std::string::npos; }

// The monitor's log lines (common/log_writer.h).
const std::string said = "configuration-event monitor: ";
const std::string warned = said + "warning: ";
const std::string failed = said + "error: ";

std::size_t count_of(const std::string &text, const std::string &part) {
  std::size_t count = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

// Polls done() until it holds; false after a generous bound, as the peers
// are other processes.
bool eventually(const std::function<bool()> &done, double seconds = 30) { return process_harness::wait_for(done, seconds); }

// JSON for the peer's commands: ASCII escapes for every control character,
// UTF-8 as it is (the peer reads its input as UTF-8).
std::string json(const std::string &text) {
  std::string out = "\"";
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (byte < 0x20 || byte == 0x7f) {
      char escape[8];
      std::snprintf(escape, sizeof escape, "\\u%04x", byte);
      out += escape;
    } else {
      out += c;
    }
  }
  return out + "\"";
}

std::string json(const Pairs &pairs) {
  std::string out = "{";
  for (const auto &[key, value] : pairs) out += (out.size() > 1 ? "," : "") + json(key) + ":" + json(value);
  return out + "}";
}

// A change string as the library writes it: g_strescape, and "=" in a key
// as an octal escape.
std::string change_string(const Pairs &pairs) {
  std::string out;
  for (const auto &[key, value] : pairs) {
    gchar *const escaped_key = g_strescape(key.c_str(), nullptr);
    gchar *const escaped_value = g_strescape(value.c_str(), nullptr);
    std::string key_text = escaped_key;
    for (std::size_t at = key_text.find('='); at != std::string::npos; at = key_text.find('=', at))
      key_text.replace(at, 1, "\\075");
    out += (out.empty() ? "\"" : " \"") + key_text + "=" + escaped_value + "\"";
    g_free(escaped_key);
    g_free(escaped_value);
  }
  return out;
}

// What the library sends for a change: the event's own keys.
Pairs change(const std::string &id, const Pairs &changes, const std::string &type = "changed_entries") {
  return {{"id", id}, {"type", type}, {"configuration_changes", change_string(changes)}};
}

// bus_peer.py: answers one command a line.
class Peer {
 public:
  explicit Peer(const std::string &address)
      : process_{{daemon_test::python, BUS_PEER, address}, address, {}, ChildProcess::Input::pipe} {
    if (!eventually([this] { return lines_of(out()).size() == 1 || !process_.running(); }) ||
        lines_of(out()).size() != 1) {
      ADD_FAILURE() << "the bus peer did not start: " << err();
      return;
    }
    std::istringstream ready{out()};
    std::string word;
    ready >> word >> unique_name_ >> pid_;
  }
  // End of file on its input ends it; SIGTERM and SIGKILL if not.
  ~Peer() {
    process_.close_input();
    process_.wait_exit(10);
  }
  Peer(const Peer &) = delete;
  Peer &operator=(const Peer &) = delete;

  // The answer to one command.
  std::string ask(const std::string &command) {
    const std::size_t answered = lines_of(out()).size();
    EXPECT_TRUE(process_.write_input(command + "\n"));
    if (!eventually([&] { return lines_of(out()).size() > answered; })) return "no answer: " + err();
    return lines_of(out()).back();
  }

  static std::string declare_command(const std::string &service, const std::string &object,
                                     const std::string &interface) {
    return "{\"declare\": [" + json(service) + "," + json(object) + "," + json(interface) + "]}";
  }
  static std::string send_command(const std::string &id, const Pairs &values) {
    return "{\"send\": " + id + ", \"values\": " + json(values) + "}";
  }
  static std::string undeclare_command(const std::string &id) { return "{\"undeclare\": " + id + "}"; }

  // The new declaration's id.
  std::string declare(const std::string &service, const std::string &object, const std::string &interface) {
    const std::string answer = ask(declare_command(service, object, interface));
    std::istringstream words{answer};
    std::string word;
    std::string id;
    words >> word >> id;
    EXPECT_EQ(word, "declared") << answer;
    return id;
  }
  void send(const std::string &id, const Pairs &values) { EXPECT_EQ(ask(send_command(id, values)), "sent"); }
  void undeclare(const std::string &id) { EXPECT_EQ(ask(undeclare_command(id)), "undeclared"); }
  // Sends the commands' calls at once; back when the bus has routed them.
  void pipeline(const Lines &commands) {
    std::string list;
    for (const std::string &command : commands) list += (list.empty() ? "" : ", ") + command;
    EXPECT_EQ(ask("{\"pipeline\": [" + list + "]}"), "queued");
  }
  // The pipelined calls' answers, once all have come.
  std::string collect() { return ask(R"({"collect": true})"); }
  // An Event signal of this peer's own; to: "" broadcasts it.
  void emit(const std::string &path, guint32 id, const Pairs &values, const std::string &to) {
    EXPECT_EQ(ask("{\"emit\": {\"path\": " + json(path) + ", \"id\": " + std::to_string(id) + ", \"values\": " +
                  json(values) + ", \"to\": " + (to.empty() ? "null" : json(to)) + "}}"),
              "emitted");
  }

  const std::string &unique_name() const { return unique_name_; }
  const std::string &pid() const { return pid_; }
  std::string out() const { return process_.out(); }
  std::string err() const { return process_.err(); }

 private:
  ChildProcess process_;
  std::string unique_name_;
  std::string pid_;
};

// Calls of one method as the bus routes them, seen as a bus monitor sees
// them (the private bus lets any connection become one): a call seen here is
// queued for its destination behind everything the bus routed to it before.
class RoutedCalls {
 public:
  RoutedCalls(const std::string &address, const std::string &member)
      : connection_{process_harness::connect_to(address)} {
    if (!connection_) {
      ADD_FAILURE() << "cannot connect to " << address;
      return;
    }
    // The filter holds its own reference: it may still run when removed.
    filter_ = g_dbus_connection_add_filter(connection_.get(), &RoutedCalls::on_message,
                                           std::make_unique<SeenRef>(seen_).release(), &RoutedCalls::release);
    const std::string rule = "type='method_call',member='" + member + "'";
    const gchar *const rules[] = {rule.c_str(), nullptr};
    GError *error = nullptr;
    GVariant *const reply = g_dbus_connection_call_sync(
        connection_.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus.Monitoring",
        "BecomeMonitor", g_variant_new("(^asu)", rules, 0U), nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
    if (reply == nullptr) {
      ADD_FAILURE() << "cannot become a bus monitor: " << error->message;
      g_error_free(error);
      return;
    }
    g_variant_unref(reply);
  }
  ~RoutedCalls() {
    if (filter_ != 0) g_dbus_connection_remove_filter(connection_.get(), filter_);
  }
  RoutedCalls(const RoutedCalls &) = delete;
  RoutedCalls &operator=(const RoutedCalls &) = delete;

  // Whether a call has been routed, within a generous bound.
  bool wait_for_one() const { return wait_for(1); }

  // Whether that many calls have been routed, within a generous bound.
  bool wait_for(std::size_t calls) const {
    return eventually([this, calls] {
      const std::lock_guard<std::mutex> hold{seen_->lock};
      return seen_->calls >= calls;
    });
  }

 private:
  struct Seen {
    std::mutex lock;
    std::size_t calls = 0;
  };
  using SeenRef = std::shared_ptr<Seen>;

  static void release(gpointer data) { const std::unique_ptr<SeenRef> owned{static_cast<SeenRef *>(data)}; }

  // On GDBus's thread: counts the calls, and keeps them from GDBus, which
  // would answer them.
  static GDBusMessage *on_message(GDBusConnection *, GDBusMessage *message, gboolean incoming, gpointer data) {
    if (!incoming || g_dbus_message_get_message_type(message) != G_DBUS_MESSAGE_TYPE_METHOD_CALL) return message;
    Seen &seen = **static_cast<SeenRef *>(data);
    {
      const std::lock_guard<std::mutex> hold{seen.lock};
      ++seen.calls;
    }
    g_object_unref(message);
    return nullptr;
  }

  const SeenRef seen_ = std::make_shared<Seen>();
  process_harness::ConnectionPtr connection_;
  guint filter_ = 0;
};

// MONITOR_WRAPPER, e.g. "valgrind --error-exitcode=3", runs the monitor
// under another program.
Lines monitor_command(const Lines &arguments) {
  Lines argv;
  gchar **words = nullptr;
  const char *const command = std::getenv("MONITOR_WRAPPER");
  if (command != nullptr && *command != '\0' && g_shell_parse_argv(command, nullptr, &words, nullptr))
    for (gchar **word = words; *word != nullptr; ++word) argv.emplace_back(*word);
  g_strfreev(words);
  argv.insert(argv.end(), {CONFIGURATION_EVENT_TOOL, "monitor"});
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  return argv;
}

std::string declaration_path(const std::string &id) { return std::string{EVENT_SERVICE_DECLARATIONS_PATH "/"} + id; }

class Monitor : public ::testing::Test {
 protected:
  void SetUp() override {
    LES_REQUIRE_BUS_TOOLS();
    ASSERT_FALSE(bus_.address().empty());
  }

  std::unique_ptr<ChildProcess> start_monitor(const Lines &options = {}) {
    Lines arguments{"--address", bus_.address()};
    arguments.insert(arguments.end(), options.begin(), options.end());
    return std::make_unique<ChildProcess>(monitor_command(arguments), bus_.address());
  }

  // The monitor's unique name, once it follows the service (or waits for it).
  static std::string in_place(ChildProcess &monitor, const std::string &state = "following", std::size_t times = 1) {
    const auto ready = [&] { return count_of(monitor.err(), "monitor: " + state) >= times; };
    if (!eventually([&] { return ready() || !monitor.running(); }) || !ready()) {
      ADD_FAILURE() << "the monitor did not report '" << state << "': " << monitor.err();
      return {};
    }
    const std::string err = monitor.err();
    const std::size_t as = err.rfind(" as :");
    return err.substr(as + 4, err.find('\n', as) - as - 4);
  }

  static std::string owner_part(const Peer &peer) {
    return " by " + peer.unique_name() + " (uid " + std::to_string(getuid()) + ", pid " + peer.pid() + ")";
  }

  PrivateBus bus_;
};

const Pairs address_change{{"address", "192.168.0.11/24"}, {"mtu", "9000"}};
const Pairs servers_change{{"servers", "ntp1.example ntp2.example"}};

TEST_F(Monitor, StartingLateListsTheDeclarationsThenFollowsEventsByArrivalAndWithdrawals) {
  DaemonProcess daemon{bus_.address()};
  Peer network{bus_.address()};
  auto ntp = std::make_unique<Peer>(bus_.address());
  const std::string eth0 = network.declare("network", "eth0", "ipv4");
  const std::string servers = ntp->declare("ntp", "main", "servers");
  auto text = start_monitor();
  auto json = start_monitor({"--json"});
  in_place(*text);
  in_place(*json);

  network.send(eth0, change("eth0", address_change));
  ntp->send(servers, change("main", servers_change, "added_entries"));
  const std::string wlan0 = network.declare("network", "wlan0", "ipv4");
  network.send(wlan0, change("wlan0", {{"address", "10.0.0.2/8"}}));
  network.send(eth0, change("eth0", {{"mtu", "1500"}}));
  network.undeclare(eth0);
  const Lines expected_text{
      "declared " + eth0 + ": network/eth0/ipv4" + owner_part(network),
      "declared " + servers + ": ntp/main/servers" + owner_part(*ntp),
      "event 1 from " + eth0 +
          ": topic0=Device topic1=Configuration service=network object=eth0 interface=ipv4 id=eth0 "
          "type=changed_entries",
      "  address=192.168.0.11/24",
      "  mtu=9000",
      "event 2 from " + servers +
          ": topic0=Device topic1=Configuration service=ntp object=main interface=servers id=main "
          "type=added_entries",
      "  servers=ntp1.example ntp2.example",
      "declared " + wlan0 + ": network/wlan0/ipv4" + owner_part(network),
      "event 3 from " + wlan0 +
          ": topic0=Device topic1=Configuration service=network object=wlan0 interface=ipv4 id=wlan0 "
          "type=changed_entries",
      "  address=10.0.0.2/8",
      "event 4 from " + eth0 +
          ": topic0=Device topic1=Configuration service=network object=eth0 interface=ipv4 id=eth0 "
          "type=changed_entries",
      "  mtu=1500",
      "withdrawn " + eth0 + ": network/eth0/ipv4",
  };
  EXPECT_TRUE(eventually([&] { return lines_of(text->out()).size() >= expected_text.size(); })) << text->out();
  EXPECT_EQ(lines_of(text->out()), expected_text);

  const std::string fixed = R"({"topic0":"Device","topic1":"Configuration",)";
  const Lines expected_json{
      R"({"declared":)" + eth0 + R"(,"source":"network/eth0/ipv4","owner":")" + network.unique_name() +
          R"(","uid":)" + std::to_string(getuid()) + R"(,"pid":)" + network.pid() + "}",
      R"({"declared":)" + servers + R"(,"source":"ntp/main/servers","owner":")" + ntp->unique_name() +
          R"(","uid":)" + std::to_string(getuid()) + R"(,"pid":)" + ntp->pid() + "}",
      R"({"event":1,"declaration":)" + eth0 + R"(,"source":"network/eth0/ipv4","values":)" + fixed +
          R"("service":"network","object":"eth0","interface":"ipv4","id":"eth0","type":"changed_entries",)"
          R"("configuration_changes":"\"address=192.168.0.11/24\" \"mtu=9000\""},)"
          R"("changes":{"address":"192.168.0.11/24","mtu":"9000"}})",
      R"({"event":2,"declaration":)" + servers + R"(,"source":"ntp/main/servers","values":)" + fixed +
          R"("service":"ntp","object":"main","interface":"servers","id":"main","type":"added_entries",)"
          R"("configuration_changes":"\"servers=ntp1.example ntp2.example\""},)"
          R"("changes":{"servers":"ntp1.example ntp2.example"}})",
      R"({"declared":)" + wlan0 + R"(,"source":"network/wlan0/ipv4","owner":")" + network.unique_name() +
          R"(","uid":)" + std::to_string(getuid()) + R"(,"pid":)" + network.pid() + "}",
      R"({"event":3,"declaration":)" + wlan0 + R"(,"source":"network/wlan0/ipv4","values":)" + fixed +
          R"("service":"network","object":"wlan0","interface":"ipv4","id":"wlan0","type":"changed_entries",)"
          R"("configuration_changes":"\"address=10.0.0.2/8\""},"changes":{"address":"10.0.0.2/8"}})",
      R"({"event":4,"declaration":)" + eth0 + R"(,"source":"network/eth0/ipv4","values":)" + fixed +
          R"("service":"network","object":"eth0","interface":"ipv4","id":"eth0","type":"changed_entries",)"
          R"("configuration_changes":"\"mtu=1500\""},"changes":{"mtu":"1500"}})",
      R"({"withdrawn":)" + eth0 + R"(,"source":"network/eth0/ipv4"})",
  };
  EXPECT_TRUE(eventually([&] { return lines_of(json->out()).size() >= expected_json.size(); })) << json->out();
  EXPECT_EQ(lines_of(json->out()), expected_json);

  // A producer that leaves takes its declarations with it.
  ntp.reset();
  EXPECT_TRUE(eventually([&] { return contains(text->out(), "withdrawn " + servers + ": ntp/main/servers\n"); }))
      << text->out();

  EXPECT_TRUE(daemon_test::exited_with(text->stop(), 0)) << text->err();
  EXPECT_TRUE(daemon_test::exited_with(json->stop(), 0)) << json->err();
  EXPECT_FALSE(contains(text->err(), warned)) << text->err();
}

TEST_F(Monitor, IgnoresAnEventFromAnyoneButTheServiceWithAWarning) {
  DaemonProcess daemon{bus_.address()};
  Peer network{bus_.address()};
  const std::string eth0 = network.declare("network", "eth0", "ipv4");
  auto monitor = start_monitor();
  const std::string me = in_place(*monitor);
  ASSERT_FALSE(me.empty());

  // The same path, interface, member and id as the daemon's, from another
  // connection: broadcast, the bus does not route it to the monitor (the
  // match rule names the service); sent to the monitor directly, it does.
  Peer forger{bus_.address()};
  const auto id = static_cast<guint32>(std::stoul(eth0));
  forger.emit(declaration_path(eth0), id, change("forged broadcast", address_change), "");
  forger.emit(declaration_path(eth0), id, change("forged direct", address_change), me);
  network.send(eth0, change("eth0", address_change));

  EXPECT_TRUE(eventually([&] { return lines_of(monitor->out()).size() >= 4; })) << monitor->out();
  EXPECT_TRUE(contains(monitor->out(), "event 1 from " + eth0 + ":")) << monitor->out();
  EXPECT_TRUE(contains(monitor->err(), "\n" + warned + "ignoring Event on " + declaration_path(eth0) + " from " +
                                           forger.unique_name() + ", which is not " EVENT_SERVICE_BUS_NAME
                                           " (owned by " + daemon.unique_name() + ")\n"))
      << monitor->err();
  EXPECT_EQ(count_of(monitor->err(), warned), 1U) << monitor->err();
  // One line per record, in the tool's own format: none of GLib's.
  for (const std::string &line : lines_of(monitor->err())) EXPECT_EQ(line.rfind(said, 0), 0U) << line;
  EXPECT_FALSE(contains(monitor->err(), "**") || contains(monitor->err(), "(process:")) << monitor->err();
  EXPECT_FALSE(contains(monitor->out(), "forged")) << monitor->out();
  EXPECT_EQ(lines_of(monitor->out()).size(), 4U) << monitor->out();
}

// The daemon never does this; an owner that does is still not believed.
TEST_F(Monitor, IgnoresAnEventOnAnUnknownPathWithAnotherIdOrMalformedWithAWarning) {
  Peer owner{bus_.address()};
  ASSERT_EQ(owner.ask(R"({"own": [[7, ["network", "eth0", "ipv4"]]]})"), "owned");
  auto monitor = start_monitor();
  in_place(*monitor);
  ASSERT_EQ(lines_of(monitor->out()), Lines{"declared 7: network/eth0/ipv4" + owner_part(owner)});

  owner.emit(declaration_path("8"), 8, change("unknown path", address_change), "");
  owner.emit(EVENT_SERVICE_PATH, 7, change("not a declaration", address_change), "");
  owner.emit(declaration_path("7"), 9, change("another id", address_change), "");
  EXPECT_EQ(owner.ask(R"({"emit": {"path": ")" + declaration_path("7") + R"(", "text": "malformed"}})"), "emitted");
  owner.emit(declaration_path("7"), 7, change("eth0", address_change), "");

  EXPECT_TRUE(eventually([&] { return contains(monitor->out(), "event 1 from 7:"); })) << monitor->out();
  const std::string err = monitor->err();
  EXPECT_TRUE(contains(err, "ignoring an Event on " + declaration_path("8") + ", which is not a declaration of " +
                                EVENT_SERVICE_BUS_NAME))
      << err;
  EXPECT_TRUE(contains(err, "ignoring an Event on " + declaration_path("7") +
                                " with declaration_id 9: that declaration's DeclarationId is 7"))
      << err;
  EXPECT_TRUE(contains(err, "ignoring a malformed Event: (s) instead of (ua{ss})")) << err;
  // Outside the declarations' namespace the bus does not even route it.
  EXPECT_EQ(count_of(err, warned), 3U) << err;
  const std::string out = monitor->out();
  EXPECT_FALSE(contains(out, "unknown path") || contains(out, "another id") || contains(out, "not a declaration") ||
               contains(out, "malformed"))
      << out;
}

// An owner of the name may answer the listing with the error, and the
// words, of the bus's refusal: only the bus refuses, so the monitor takes it
// for a listing that failed and follows.
TEST_F(Monitor, TakesAnOwnersAccessDeniedForAFailedListingNotARefusal) {
  Peer owner{bus_.address()};
  ASSERT_EQ(owner.ask(R"({"own": [], "listing_error": "org.freedesktop.DBus.Error.AccessDenied"})"), "owned");
  auto monitor = start_monitor();
  in_place(*monitor);
  const std::string err = monitor->err();
  EXPECT_TRUE(contains(err, warned + "cannot list the declarations of " EVENT_SERVICE_BUS_NAME " (" +
                                owner.unique_name() +
                                "): org.freedesktop.DBus.Error.AccessDenied: Rejected send message"))
      << err;
  EXPECT_FALSE(contains(err, failed) || contains(err, "may not receive")) << err;
  EXPECT_TRUE(daemon_test::exited_with(monitor->stop(), 0)) << monitor->err();
}

// The bus's own policy keeps the listing from the monitor: it says so, with
// the bus's error, and exits 1. The group and adduser advice is for a user
// other than root on the system bus only, where the shipped policy is.
TEST_F(Monitor, StopsWithStatusOneWhenTheBusRefusesTheListing) {
  process_harness::BusOptions options;
  options.policy = std::string{process_harness::open_policy} +
                   "    <deny send_interface=\"" EVENT_SERVICE_OBJECT_MANAGER_INTERFACE
                   "\" send_member=\"GetManagedObjects\"/>\n";
  harness_gtest::PrivateBus bus{options};
  ASSERT_FALSE(bus.address().empty()) << bus.why();
  DaemonProcess daemon{bus.address()};
  const struct passwd *const me = getpwuid(geteuid());
  ASSERT_NE(me, nullptr);
  const std::string refused = failed + "user " + me->pw_name + " (uid " + std::to_string(geteuid()) +
                              ") may not receive the events of " EVENT_SERVICE_BUS_NAME
                              ": the bus refused it the declarations (org.freedesktop.DBus.Error.AccessDenied";
  const std::string plain = refused + ": Rejected send message";
  const std::string advised = refused + "); only root and members of group configuration-event may. To let the "
                                        "user in: adduser " + me->pw_name + " configuration-event";
  // The child's session and system buses are both the private one.
  for (const auto &[choice, advice] : {std::pair<Lines, bool>{{"--address", bus.address()}, false},
                                       {{"--session"}, false},
                                       {{"--system"}, geteuid() != 0}}) {
    SCOPED_TRACE(choice.front());
    ChildProcess monitor{monitor_command(choice), bus.address()};
    EXPECT_TRUE(daemon_test::exited_with(monitor.wait_exit(30), 1)) << monitor.err();
    EXPECT_TRUE(contains(monitor.err(), advice ? advised : plain)) << monitor.err();
    EXPECT_EQ(contains(monitor.err(), "adduser"), advice) << monitor.err();
  }
}

// The daemon, stopped, is handed a producer's calls and then the monitor's
// GetManagedObjects; once it goes on, it emits those calls' signals before
// it answers the listing, and the bus keeps one sender's messages in order:
// the signals certainly come while the monitor is listing.
TEST_F(Monitor, SignalsThatComeWhileListingArePrintedAfterTheListingInOrder) {
  DaemonProcess daemon{bus_.address()};
  Peer network{bus_.address()};
  // Ids 1 to 10, of one digit and of two.
  for (int index = 0; index < 10; ++index)
    ASSERT_EQ(network.declare("network", "eth" + std::to_string(index), "ipv4"), std::to_string(index + 1));
  const RoutedCalls listings{bus_.address(), "GetManagedObjects"};
  ASSERT_TRUE(process_harness::stop_and_wait(daemon.pid()));

  // Ids go up: wlan0 will be 11 and lo 12.
  network.pipeline({Peer::declare_command("network", "wlan0", "ipv4"),
                    Peer::send_command("1", change("eth0", {{"mtu", "1500"}})),
                    Peer::send_command("11", change("wlan0", {{"address", "10.0.0.2/8"}})),
                    Peer::send_command("2", change("eth1", {{"mtu", "9000"}})),
                    Peer::declare_command("network", "lo", "ipv4"), Peer::undeclare_command("12")});
  auto monitor = start_monitor();
  EXPECT_TRUE(listings.wait_for_one());
  kill(daemon.pid(), SIGCONT);
  in_place(*monitor);
  EXPECT_EQ(network.collect(), "collected declared 11 " + declaration_path("11") + "; sent; sent; sent; declared 12 " +
                                   declaration_path("12") + "; undeclared");

  Lines expected;
  for (int index = 0; index < 10; ++index)
    expected.push_back("declared " + std::to_string(index + 1) + ": network/eth" + std::to_string(index) + "/ipv4" +
                       owner_part(network));
  const auto header = [](const std::string &object) {
    return ": topic0=Device topic1=Configuration service=network object=" + object + " interface=ipv4 id=" + object +
           " type=changed_entries";
  };
  // wlan0 is listed once: its InterfacesAdded came too.
  const Lines after{
      "declared 11: network/wlan0/ipv4" + owner_part(network),
      "event 1 from 1" + header("eth0"),
      "  mtu=1500",
      "event 2 from 11" + header("wlan0"),
      "  address=10.0.0.2/8",
      "event 3 from 2" + header("eth1"),
      "  mtu=9000",
      "declared 12: network/lo/ipv4" + owner_part(network),
      "withdrawn 12: network/lo/ipv4",
  };
  expected.insert(expected.end(), after.begin(), after.end());
  EXPECT_TRUE(eventually([&] {
    const Lines lines = lines_of(monitor->out());
    return std::find(lines.begin(), lines.end(), expected.back()) != lines.end();
  })) << monitor->out();
  EXPECT_EQ(lines_of(monitor->out()), expected);
  EXPECT_FALSE(contains(monitor->err(), warned)) << monitor->err();
}

// Listed in neither id order nor the order of their paths.
TEST_F(Monitor, ListsTheDeclarationsInIdOrderWhateverOrderTheListingHas) {
  Peer owner{bus_.address()};
  ASSERT_EQ(owner.ask(R"({"own": [[9, ["ntp", "main", "servers"]], [10, ["network", "eth0", "ipv4"]],)"
                      R"( [2, ["network", "wlan0", "ipv4"]]]})"),
            "owned");
  auto monitor = start_monitor();
  in_place(*monitor);
  EXPECT_EQ(lines_of(monitor->out()), (Lines{"declared 2: network/wlan0/ipv4" + owner_part(owner),
                                             "declared 9: ntp/main/servers" + owner_part(owner),
                                             "declared 10: network/eth0/ipv4" + owner_part(owner)}));
}

struct Escaped {
  std::string key;
  std::string value;
  std::string text;  // the monitor's line, without its indentation
  std::string json;  // the member of "changes"
};

// Sorted by key, as the monitor prints changes.
const std::vector<Escaped> escapes{
    {"a=b", "c", R"(a\x3db=c)", R"("a=b":"c")"},
    {"backslash", "C:\\temp\\", R"(backslash=C:\\temp\\)", R"("backslash":"C:\\temp\\")"},
    // C0 and C1 controls to their last code point; U+00A0 is the first kept.
    {"c0 first", "a\x01" "b", R"(c0 first=a\x01b)", R"("c0 first":"a\u0001b")"},
    {"c0 last", "a\x1f" "b", R"(c0 last=a\x1fb)", R"("c0 last":"a\u001fb")"},
    {"c1 csi", "\xc2\x9b" "31mred", R"(c1 csi=\xc2\x9b31mred)", "\"c1 csi\":\"\xc2\x9b" "31mred\""},
    {"c1 first", "a\xc2\x80" "b", R"(c1 first=a\xc2\x80b)", "\"c1 first\":\"a\xc2\x80" "b\""},
    {"c1 last", "a\xc2\x9f" "b", R"(c1 last=a\xc2\x9fb)", "\"c1 last\":\"a\xc2\x9f" "b\""},
    {"carriage return", "a\rb", R"(carriage return=a\x0db)", R"("carriage return":"a\rb")"},
    {"delete", "x\x7fy", R"(delete=x\x7fy)", "\"delete\":\"x\x7fy\""},
    {"escape", "\x1b[31mred\x1b[0m", R"(escape=\x1b[31mred\x1b[0m)", R"("escape":"\u001b[31mred\u001b[0m")"},
    {"latin-1", "caf\xe9", R"(latin-1=caf\xe9)", "\"latin-1\":\"caf\xef\xbf\xbd\""},
    {"line\nkey", "v", R"(line\nkey=v)", R"("line\nkey":"v")"},
    {"newline", "one\ntwo\n", R"(newline=one\ntwo\n)", R"("newline":"one\ntwo\n")"},
    {"next line", "a\xc2\x85" "b", R"(next line=a\xc2\x85b)", "\"next line\":\"a\xc2\x85" "b\""},
    {"no-break space", "a\xc2\xa0" "b", "no-break space=a\xc2\xa0" "b", "\"no-break space\":\"a\xc2\xa0" "b\""},
    {"quote", "say \"hi\"", R"(quote=say "hi")", R"("quote":"say \"hi\"")"},
    {"tab", "a\tb", R"(tab=a\tb)", R"("tab":"a\tb")"},
    {"utf-8", "caf\xc3\xa9", "utf-8=caf\xc3\xa9", "\"utf-8\":\"caf\xc3\xa9\""},
};

TEST_F(Monitor, TextEscapesSoThatEachLineIsOneHeaderOrPairAndJsonIsValidUtf8) {
  DaemonProcess daemon{bus_.address()};
  Peer network{bus_.address()};
  // A C1 control in the source and the id: headers are escaped as pairs are.
  const std::string eth0 = network.declare("network", "eth0\xc2\x9f", "ipv4");
  auto text = start_monitor();
  auto json = start_monitor({"--json"});
  in_place(*text);
  in_place(*json);
  Pairs changes;
  for (const Escaped &row : escapes) changes.emplace_back(row.key, row.value);
  network.send(eth0, change("eth 0\t\\\n\x1b\xc2\x80", changes));

  Lines expected_text{"declared " + eth0 + R"(: network/eth0\xc2\x9f/ipv4)" + owner_part(network),
                      "event 1 from " + eth0 +
                          R"(: topic0=Device topic1=Configuration service=network object=eth0\xc2\x9f )"
                          R"(interface=ipv4 id=eth\x200\t\\\n\x1b\xc2\x80 type=changed_entries)"};
  std::string expected_changes;
  for (const Escaped &row : escapes) {
    expected_text.push_back("  " + row.text);
    expected_changes += (expected_changes.empty() ? "" : ",") + row.json;
  }
  EXPECT_TRUE(eventually([&] { return lines_of(text->out()).size() >= expected_text.size(); })) << text->out();
  EXPECT_EQ(lines_of(text->out()), expected_text);

  EXPECT_TRUE(eventually([&] { return lines_of(json->out()).size() >= 2; })) << json->out();
  const Lines json_lines = lines_of(json->out());
  ASSERT_EQ(json_lines.size(), 2U) << json->out();
  EXPECT_TRUE(contains(json_lines[1], R"("id":"eth 0\t\\\n\u001b)" "\xc2\x80\",")) << json_lines[1];
  EXPECT_TRUE(contains(json_lines[1], R"(,"changes":{)" + expected_changes + "}}")) << json_lines[1];
  const auto python = json_test::python_round_trip(json->out());
  EXPECT_TRUE(python.succeeded()) << python.err << python.start_error;
  EXPECT_EQ(python.out, json->out());
}

TEST_F(Monitor, SaysWhenTheServiceGoesAwayAndFollowsItAgainWhenItComesBack) {
  // A service never seen is waited for, with --exit-on-disconnect too: only
  // one that was there can go away.
  auto waiting = start_monitor();
  auto exiting = start_monitor({"--exit-on-disconnect"});
  in_place(*waiting, "waiting for");
  in_place(*exiting, "waiting for");
  auto daemon = std::make_unique<DaemonProcess>(bus_.address());
  in_place(*waiting);
  in_place(*exiting);
  Peer network{bus_.address()};
  const std::string before = network.declare("network", "eth0", "ipv4");
  network.send(before, change("eth0", address_change));
  ASSERT_TRUE(eventually([&] { return contains(waiting->out(), "event 1 from"); })) << waiting->out();

  kill(daemon->pid(), SIGKILL);
  daemon->wait_exit(30);
  const std::string gone = "the event service (" EVENT_SERVICE_BUS_NAME ") went away; ";
  EXPECT_TRUE(daemon_test::exited_with(exiting->wait_exit(30), 1)) << exiting->err();
  EXPECT_TRUE(contains(exiting->err(), failed + gone + "exiting\n")) << exiting->err();
  EXPECT_TRUE(eventually([&] { return contains(waiting->err(), said + gone + "waiting for it to come back\n"); }))
      << waiting->err();
  EXPECT_TRUE(waiting->running());

  daemon = std::make_unique<DaemonProcess>(bus_.address());
  in_place(*waiting, "following", 2);
  const std::string after = network.declare("network", "eth0", "ipv4");
  network.send(after, change("eth0", {{"mtu", "1500"}}));
  const std::string header = ": topic0=Device topic1=Configuration service=network object=eth0 interface=ipv4 "
                             "id=eth0 type=changed_entries";
  const Lines expected{
      "declared " + before + ": network/eth0/ipv4" + owner_part(network),
      "event 1 from " + before + header,
      "  address=192.168.0.11/24",
      "  mtu=9000",
      // The old owner's declarations went with it.
      "withdrawn " + before + ": network/eth0/ipv4",
      "declared " + after + ": network/eth0/ipv4" + owner_part(network),
      "event 2 from " + after + header,
      "  mtu=1500",
  };
  EXPECT_TRUE(eventually([&] { return lines_of(waiting->out()).size() >= expected.size(); })) << waiting->out();
  EXPECT_EQ(lines_of(waiting->out()), expected);
  EXPECT_TRUE(daemon_test::exited_with(waiting->stop(), 0)) << waiting->err();
  EXPECT_FALSE(contains(waiting->err(), warned)) << waiting->err();
}

// An owner that has been asked for its listing has been seen, and can go
// away. The bus tells of its departure before it fails the call.
TEST_F(Monitor, ExitsOnDisconnectWhenTheServiceGoesWhileListing) {
  DaemonProcess daemon{bus_.address()};
  const RoutedCalls listings{bus_.address(), "GetManagedObjects"};
  ASSERT_TRUE(process_harness::stop_and_wait(daemon.pid()));
  auto monitor = start_monitor({"--exit-on-disconnect"});
  EXPECT_TRUE(listings.wait_for_one());
  kill(daemon.pid(), SIGKILL);
  EXPECT_TRUE(daemon_test::exited_with(monitor->wait_exit(30), 1)) << monitor->err();
  EXPECT_TRUE(contains(monitor->err(), failed + "the event service (" EVENT_SERVICE_BUS_NAME ") went away; exiting\n"))
      << monitor->err();
}

TEST_F(Monitor, StopsWithStatusOneWhenTheBusGoesWithExitOnDisconnect) {
  DaemonProcess daemon{bus_.address()};
  // The child's session bus is the private one.
  ChildProcess monitor{monitor_command({"--session", "--exit-on-disconnect"}), bus_.address()};
  in_place(monitor);
  kill(bus_.pid(), SIGKILL);
  EXPECT_TRUE(daemon_test::exited_with(monitor.wait_exit(30), 1)) << monitor.err();
  EXPECT_TRUE(contains(monitor.err(), failed + "the bus connection is gone (closed); exiting\n")) << monitor.err();
}

// A bus that refuses one of its match rules: the monitor would miss what
// it follows, and says so rather than follow half.
TEST_F(Monitor, StopsWithStatusOneWhenTheBusRefusesAMatchRule) {
  process_harness::BusOptions options;
  options.limits = {{"max_match_rules_per_connection", 2}};
  harness_gtest::PrivateBus bus{options};
  ASSERT_FALSE(bus.address().empty()) << bus.why();
  ChildProcess monitor{monitor_command({"--address", bus.address()}), bus.address()};
  EXPECT_TRUE(daemon_test::exited_with(monitor.wait_exit(30), 1)) << monitor.err();
  EXPECT_TRUE(contains(monitor.err(), failed + "cannot follow events on the bus: cannot add a match rule: "
                                      "org.freedesktop.DBus.Error.LimitsExceeded"))
      << monitor.err();
}

// The name passes from one owner straight to the next, queued for it: the
// first owner's declarations are withdrawn and the next one's listed.
TEST_F(Monitor, WithdrawsTheOldOwnersDeclarationsWhenTheNamePassesToAnother) {
  auto first = std::make_unique<Peer>(bus_.address());
  ASSERT_EQ(first->ask(R"({"own": [[7, ["network", "eth0", "ipv4"]]]})"), "owned");
  const std::string first_part = owner_part(*first);
  auto monitor = start_monitor();
  in_place(*monitor);
  Peer next{bus_.address()};
  ASSERT_EQ(next.ask(R"({"own": [[3, ["ntp", "main", "servers"]]]})"), "owned");
  first.reset();
  in_place(*monitor, "following", 2);
  const Lines expected{"declared 7: network/eth0/ipv4" + first_part, "withdrawn 7: network/eth0/ipv4",
                       "declared 3: ntp/main/servers" + owner_part(next)};
  EXPECT_TRUE(eventually([&] { return lines_of(monitor->out()).size() >= expected.size(); })) << monitor->out();
  EXPECT_EQ(lines_of(monitor->out()), expected);
  EXPECT_FALSE(contains(monitor->err(), "went away")) << monitor->err();
}

// Its three match rules (the name's owner, the object manager's signals,
// the events) are taken off the bus before the monitor stops.
TEST_F(Monitor, RemovesItsMatchRulesBeforeItStops) {
  DaemonProcess daemon{bus_.address()};
  auto monitor = start_monitor();
  in_place(*monitor);
  const RoutedCalls removals{bus_.address(), "RemoveMatch"};
  EXPECT_TRUE(daemon_test::exited_with(monitor->stop(), 0)) << monitor->err();
  EXPECT_TRUE(removals.wait_for(3));
}

// Valid messages that GLib's decoder misreads, sent to the monitor by
// anyone: it reads past them and stays connected.
TEST_F(Monitor, StaysConnectedThroughMessagesGLibMisreads) {
  DaemonProcess daemon{bus_.address()};
  Peer network{bus_.address()};
  const std::string eth0 = network.declare("network", "eth0", "ipv4");
  auto monitor = start_monitor();
  const std::string me = in_place(*monitor);
  ASSERT_FALSE(me.empty());
  for (const auto &[path, interface, member] :
       {std::tuple{"/", "org.freedesktop.DBus.Peer", "Ping"},
        std::tuple{EVENT_SERVICE_PATH, EVENT_SERVICE_OBJECT_MANAGER_INTERFACE, "GetManagedObjects"}})
    ASSERT_EQ(process_harness::send_undecodable_messages(bus_.address(), {me, path, interface, member}), "");

  network.send(eth0, change("eth0", address_change));
  EXPECT_TRUE(eventually([&] { return contains(monitor->out(), "event 1 from " + eth0 + ":"); }))
      << monitor->out() << monitor->err();
  EXPECT_TRUE(monitor->running());
  EXPECT_FALSE(contains(monitor->err(), "connection is gone")) << monitor->err();
}

// The bus goes and comes back at the same address: the monitor says that
// its connection is gone, connects again and follows the daemon that comes
// back with the bus.
TEST_F(Monitor, SaysWhenItsBusConnectionGoesAndConnectsAgain) {
  process_harness::BusOptions options;
  options.socket = "bus";
  harness_gtest::PrivateBus bus{options};
  ASSERT_FALSE(bus.address().empty()) << bus.why();
  auto daemon = std::make_unique<DaemonProcess>(bus.address());
  ChildProcess monitor{monitor_command({"--address", bus.address()}), bus.address()};
  ASSERT_FALSE(in_place(monitor).empty());
  auto network = std::make_unique<Peer>(bus.address());
  const std::string before = network->declare("network", "eth0", "ipv4");
  network->send(before, change("eth0", address_change));
  ASSERT_TRUE(eventually([&] { return contains(monitor.out(), "event 1 from " + before + ":"); })) << monitor.out();

  bus.stop();
  EXPECT_TRUE(eventually([&] {
    return contains(monitor.err(), warned + "the bus connection is gone (closed); connecting again\n");
  })) << monitor.err();
  network.reset();
  daemon.reset();
  ASSERT_TRUE(bus.start()) << bus.why();
  daemon = std::make_unique<DaemonProcess>(bus.address());
  ASSERT_FALSE(in_place(monitor, "following", 2).empty());
  network = std::make_unique<Peer>(bus.address());
  const std::string after = network->declare("network", "eth0", "ipv4");
  network->send(after, change("eth0", {{"mtu", "1500"}}));
  EXPECT_TRUE(eventually([&] { return contains(monitor.out(), "event 2 from " + after + ":"); })) << monitor.out();
  EXPECT_TRUE(contains(monitor.out(), "withdrawn " + before + ": network/eth0/ipv4\n")) << monitor.out();
  EXPECT_TRUE(daemon_test::exited_with(monitor.stop(), 0)) << monitor.err();
}

TEST_F(Monitor, TheReceiverExampleFollowsTheServiceAndTrustsOnlyItsOwner) {
  DaemonProcess daemon{bus_.address()};
  Peer network{bus_.address()};
  const std::string eth0 = network.declare("network", "eth0", "ipv4");
  ChildProcess receiver{{daemon_test::python, RECEIVER_EXAMPLE, "--address", bus_.address()}, bus_.address()};
  ASSERT_TRUE(eventually([&] {
    const Lines lines = lines_of(receiver.out());
    return !lines.empty() && contains(lines.back(), "following");
  })) << receiver.err();
  const std::string following = lines_of(receiver.out()).back();
  const std::string me = following.substr(following.rfind(' ') + 1);

  Peer forger{bus_.address()};
  forger.emit(declaration_path(eth0), static_cast<guint32>(std::stoul(eth0)), change("forged", address_change), me);
  network.send(eth0, change("eth0", address_change));
  network.undeclare(eth0);

  const Lines expected{
      "declared " + eth0 + ": network/eth0/ipv4",
      "following " EVENT_SERVICE_BUS_NAME " (" + daemon.unique_name() + ") as " + me,
      "event from " + eth0 + " (network/eth0/ipv4): type=changed_entries",
      "  address = 192.168.0.11/24",
      "  mtu = 9000",
      "withdrawn " + eth0 + ": network/eth0/ipv4",
  };
  EXPECT_TRUE(eventually([&] { return lines_of(receiver.out()).size() >= expected.size(); })) << receiver.out();
  EXPECT_EQ(lines_of(receiver.out()), expected);
  EXPECT_TRUE(contains(receiver.err(), "ignored an Event from " + forger.unique_name())) << receiver.err();
  EXPECT_TRUE(daemon_test::exited_with(receiver.stop(), 0)) << receiver.err();
}

}  // namespace
