// Across processes on a private bus: the bus service example reports, the
// monitor prints, and dbus-monitor, a client we did not write, must have
// seen the same signals with the same values. Forged and malformed signals
// are ignored with a warning.
#include <configuration_event.h>
#include <gtest/gtest.h>
#include <local_event_service.h>

#include <glib/gstdio.h>

#include <algorithm>
#include <csignal>
#include <fstream>
#include <sstream>

#include "bus_support.h"
#include "tables.h"

namespace {

using les_test::ConnectionPtr;
using les_test::ObjectUnref;
using les_test::wait_until;
using Lines = std::vector<std::string>;
using Pairs = std::vector<std::pair<std::string, std::string>>;
using SubprocessPtr = std::unique_ptr<GSubprocess, ObjectUnref>;

struct CharFree {
  void operator()(gchar *text) const { g_free(text); }
};
using CharPtr = std::unique_ptr<gchar, CharFree>;

std::string read_file(const std::string &path) {
  std::ifstream in{path};
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

Lines lines_of(const std::string &text) {
  Lines lines;
  std::istringstream in{text};
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

bool contains(const std::string &text, const std::string &part) {
  return text.find(part) != std::string::npos;
}

// A child process whose output goes to files, so it can be read at any time.
class Child {
 public:
  Child(const Lines &argv, const std::string &out, const std::string &err)
      : out_(out), err_(err) {
    const std::unique_ptr<GSubprocessLauncher, ObjectUnref> launcher{
        g_subprocess_launcher_new(G_SUBPROCESS_FLAGS_NONE)};
    g_subprocess_launcher_set_stdout_file_path(launcher.get(), out.c_str());
    g_subprocess_launcher_set_stderr_file_path(launcher.get(), err.c_str());
    std::vector<const gchar *> args;
    for (const std::string &arg : argv) args.push_back(arg.c_str());
    args.push_back(nullptr);
    process_.reset(g_subprocess_launcher_spawnv(launcher.get(), args.data(), nullptr));
  }
  ~Child() {
    if (process_ && !exited_) g_subprocess_force_exit(process_.get());
  }
  Child(const Child &) = delete;
  Child &operator=(const Child &) = delete;

  bool started() const { return process_ != nullptr; }
  std::string out() const { return read_file(out_); }
  std::string err() const { return read_file(err_); }
  void signal(int number) { g_subprocess_send_signal(process_.get(), number); }

  // The exit status, or -1 when it did not exit normally in time.
  int wait() {
    g_subprocess_wait_async(
        process_.get(), nullptr,
        [](GObject *, GAsyncResult *, gpointer self) { static_cast<Child *>(self)->exited_ = true; },
        this);
    if (!wait_until([this] { return exited_; })) return -1;
    if (!g_subprocess_get_if_exited(process_.get())) return -1;
    return g_subprocess_get_exit_status(process_.get());
  }

 private:
  std::string out_;
  std::string err_;
  SubprocessPtr process_;
  bool exited_ = false;
};

struct SeenSignal {
  std::string sender;
  std::string declaration;
  Pairs values;
};

std::string unquoted(const std::string &line, const std::string &kind) {
  const std::size_t start = line.find_first_not_of(' ');
  const std::string body = line.substr(start == std::string::npos ? 0 : start);
  if (body.rfind(kind + " ", 0) != 0) return {};
  std::string value = body.substr(kind.size() + 1);
  if (value.size() >= 2 && value.front() == '"') value = value.substr(1, value.size() - 2);
  return value;
}

// The event signals in dbus-monitor's output. It prints strings raw, which
// is enough for values without line breaks.
std::vector<SeenSignal> event_signals(const std::string &output) {
  std::vector<SeenSignal> signals;
  SeenSignal *current = nullptr;
  std::vector<std::string> strings;
  const std::string header = std::string{"interface="} + LOCAL_EVENT_BUS_INTERFACE + "; member=Event";
  for (const std::string &line : lines_of(output)) {
    if (line.rfind("signal ", 0) == 0 || line.rfind("method ", 0) == 0 || line.rfind("error ", 0) == 0) {
      current = nullptr;
      if (!contains(line, header)) continue;
      const std::size_t at = line.find("sender=") + 7;
      signals.push_back({line.substr(at, line.find(' ', at) - at), {}, {}});
      current = &signals.back();
      strings.clear();
    } else if (current != nullptr && !unquoted(line, "uint32").empty()) {
      current->declaration = unquoted(line, "uint32");
    } else if (current != nullptr && contains(line, "string \"")) {
      strings.push_back(unquoted(line, "string"));
      if (strings.size() == 2) current->values.emplace_back(strings[0], strings[1]);
      if (strings.size() == 2) strings.clear();
    }
  }
  return signals;
}

// Enough JSON for the ASCII these events carry.
std::string json(const std::string &text) {
  std::string out = "\"";
  for (const char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

std::string json(const Pairs &pairs) {
  std::string out = "{";
  for (const auto &[key, value] : pairs) out += (out.size() > 1 ? "," : "") + json(key) + ":" + json(value);
  return out + "}";
}

// The line the monitor should print for what dbus-monitor saw.
std::string expected_line(const SeenSignal &seen) {
  Pairs changes;
  for (const auto &[key, value] : seen.values) {
    if (key != "configuration_changes") continue;
    GHashTable *const table = configuration_event_get_hashtable_from_change_string(value.c_str());
    for (const auto &entry : testing_support::table_of(table)) changes.push_back(entry);
    g_hash_table_unref(table);
  }
  std::sort(changes.begin(), changes.end());
  return "{\"declaration\":" + seen.declaration + ",\"values\":" + json(seen.values) +
         ",\"changes\":" + json(changes) + "}";
}

class Monitor : public ::testing::Test {
 protected:
  void SetUp() override {
    LES_REQUIRE_BUS_TOOLS();
    dir_ = CharPtr{g_dir_make_tmp("monitor-test-XXXXXX", nullptr)};
    ASSERT_NE(dir_, nullptr);
    bus_.reset(g_test_dbus_new(G_TEST_DBUS_NONE));
    g_test_dbus_up(bus_.get());
    address_ = g_test_dbus_get_bus_address(bus_.get());
    forger_ = les_test::connect_to(address_.c_str());
    ASSERT_NE(forger_, nullptr);
  }

  void TearDown() override {
    forger_.reset();
    if (bus_) g_test_dbus_down(bus_.get());
    if (dir_) {
      for (const char *name : {"dbus.out", "dbus.err", "monitor.out", "monitor.err",
                               "service.out", "service.err",
                               "second.out", "second.err"})
        g_remove((file("") + name).c_str());
      g_rmdir(dir_.get());
    }
  }

  std::string file(const std::string &name) const { return std::string{dir_.get()} + "/" + name; }

  std::unique_ptr<Child> start(const Lines &argv, const std::string &name) {
    auto child = std::make_unique<Child>(argv, file(name + ".out"), file(name + ".err"));
    EXPECT_TRUE(child->started()) << argv.front();
    return child;
  }

  // A signal from the test's own connection: never the service's.
  void emit(GVariant *parameters) {
    const std::string path = std::string{LOCAL_EVENT_BUS_PATH_PREFIX} + "1";
    g_dbus_connection_emit_signal(forger_.get(), nullptr, path.c_str(), LOCAL_EVENT_BUS_INTERFACE,
                                  LOCAL_EVENT_BUS_SIGNAL, parameters, nullptr);
    g_dbus_connection_flush_sync(forger_.get(), nullptr, nullptr);
  }

  void call_bus(const char *method) {
    const les_test::VariantPtr reply{g_dbus_connection_call_sync(
        forger_.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        method,
        g_str_equal(method, "RequestName") ? g_variant_new("(su)", LOCAL_EVENT_BUS_NAME, 0U)
                                           : g_variant_new("(s)", LOCAL_EVENT_BUS_NAME),
        nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr)};
    EXPECT_NE(reply, nullptr) << method;
  }

  CharPtr dir_;
  les_test::TestDBusPtr bus_;
  std::string address_;
  ConnectionPtr forger_;
};

TEST_F(Monitor, PrintsWhatTheServiceSentAsAnIndependentClientSawItAndIgnoresTheRest) {
  auto observer = start({"dbus-monitor", "--address", address_}, "dbus");
  ASSERT_TRUE(wait_until([&] { return contains(observer->out(), "NameLost"); }));
  auto monitor = start({CONFIGURATION_EVENT_TOOL, "monitor", "--address", address_, "--json"}, "monitor");
  ASSERT_TRUE(wait_until([&] { return contains(monitor->err(), "watching"); })) << monitor->err();

  // From a sender that does not own the name, however well formed.
  emit(g_variant_new_parsed("(uint32 1, {'id': 'forged'})"));
  ASSERT_TRUE(wait_until([&] { return contains(monitor->err(), "does not own"); }));
  // From the owner, but of the wrong type.
  call_bus("RequestName");
  emit(g_variant_new_parsed("('not an event',)"));
  ASSERT_TRUE(wait_until([&] { return contains(monitor->err(), "malformed"); })) << monitor->err();
  call_bus("ReleaseName");

  // The session bus, as the README shows it, is the private one here.
  auto service = start({CONFIGURATION_EVENT_BUS_SERVICE, "--session"}, "service");
  EXPECT_EQ(service->wait(), 0) << service->err();
  const auto from_service = [&] {
    std::vector<SeenSignal> seen = event_signals(observer->out());
    const std::string forger = g_dbus_connection_get_unique_name(forger_.get());
    seen.erase(std::remove_if(seen.begin(), seen.end(),
                              [&](const SeenSignal &s) { return s.sender == forger; }),
               seen.end());
    return seen;
  };
  ASSERT_TRUE(wait_until([&] { return from_service().size() == 4 && lines_of(monitor->out()).size() == 4; }))
      << observer->out() << monitor->out();

  monitor->signal(SIGINT);
  EXPECT_EQ(monitor->wait(), 0) << monitor->err();
  observer->signal(SIGTERM);
  observer->wait();

  Lines expected;
  for (const SeenSignal &seen : from_service()) expected.push_back(expected_line(seen));
  EXPECT_EQ(lines_of(monitor->out()), expected);
  EXPECT_TRUE(contains(expected[1], R"("changes":{"address":"192.168.0.11/24","mtu":"9000"})"))
      << expected[1];
  EXPECT_FALSE(contains(monitor->out(), "forged"));
}

TEST_F(Monitor, StopsCleanlyOnSigtermAndFailsWhenTheBusGoes) {
  auto first = start({CONFIGURATION_EVENT_TOOL, "monitor", "--address", address_}, "monitor");
  ASSERT_TRUE(wait_until([&] { return contains(first->err(), "watching"); })) << first->err();
  first->signal(SIGTERM);
  EXPECT_EQ(first->wait(), 0) << first->err();

  auto second = start({CONFIGURATION_EVENT_TOOL, "monitor", "--session"}, "second");
  ASSERT_TRUE(wait_until([&] { return contains(second->err(), "watching"); })) << second->err();
  g_test_dbus_stop(bus_.get());
  EXPECT_EQ(second->wait(), 1);
  EXPECT_TRUE(contains(second->err(), "connection is gone")) << second->err();
  forger_.reset();
  bus_.reset();
}

}  // namespace
