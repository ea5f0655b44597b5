// SPDX-License-Identifier: MIT
// Who may use the event service on a system bus: the shipped policy on a
// private bus of the system's kind, configuration-eventd as its own user,
// and clients we did not write run as a member of configuration-event, as
// an outsider and as root; then the tool's monitor and bridge as those
// users, told of a refusal.
#include "daemon_support.h"

#include <glib/gstdio.h>
#include <gtest/gtest.h>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace {

using daemon_test::ChildProcess;
using daemon_test::ProgramResult;

constexpr const char *daemon_user = "configuration-eventd";
constexpr const char *member = "ce-test-member";
constexpr const char *outsider = "ce-test-outsider";
constexpr const char *root = "root";

constexpr const char *access_denied = "org.freedesktop.DBus.Error.AccessDenied";
// How the bus, not the daemon, words a refusal by its policy.
constexpr const char *refused_by_bus = "Rejected send message";

std::string missing_access_tools() {
  if (geteuid() != 0) return "the access tests run processes under other uids and need root";
  if (std::string missing = les_test::missing_bus_tools(); !missing.empty()) return missing;
  gchar *const setpriv = g_find_program_in_path("setpriv");
  const bool found = setpriv != nullptr;
  g_free(setpriv);
  if (!found) return "setpriv not found (util-linux)";
  const ProgramResult dbus_python =
      daemon_test::run_program({daemon_test::python, "-c", "import dbus, gi"}, "");
  if (!dbus_python.succeeded()) return "/usr/bin/python3 lacks dbus or gi (python3-dbus, python3-gi)";
  return {};
}

// argv run under user's uid, gid and supplementary groups, as a login would.
std::vector<std::string> as_user(const std::string &user, std::vector<std::string> argv) {
  if (user == root) return argv;
  argv.insert(argv.begin(), {"setpriv", "--reuid=" + user, "--regid=" + user, "--init-groups"});
  return argv;
}

std::vector<std::string> lines(const std::string &text) {
  std::vector<std::string> result;
  std::istringstream stream{text};
  for (std::string line; std::getline(stream, line);) result.push_back(line);
  return result;
}

bool starts_with(const std::string &text, const std::string &prefix) {
  return text.compare(0, prefix.size(), prefix) == 0;
}

// The word at index of a line of words.
std::string word(const std::string &line, std::size_t index) {
  std::istringstream stream{line};
  std::string found;
  for (std::size_t i = 0; i <= index && stream >> found; ++i) {
  }
  return found;
}

// A dbus-daemon configured like the system bus (deny by default, holes
// punched by service files) with the shipped policy, listening in a
// directory every uid can reach; it also holds copies of the programs
// that run under other uids, since the build tree need not be theirs.
class SystemBus {
 public:
  SystemBus() {
    daemon_ = program_copy(CONFIGURATION_EVENTD_PATH);
    client_ = program_copy(ACCESS_CLIENT_PATH);
    tool_ = program_copy(CONFIGURATION_EVENT_TOOL);
    // The tool's own libraries, found through LD_LIBRARY_PATH.
    gchar **const libraries = g_strsplit(CONFIGURATION_EVENT_TOOL_LIBRARIES, "|", -1);
    for (gchar **library = libraries; *library != nullptr; ++library) program_copy(*library);
    g_strfreev(libraries);
  }

  const std::string &address() const { return bus_.address(); }
  const std::string &daemon() const { return daemon_; }
  const std::string &client() const { return client_; }
  const std::string &tool() const { return tool_; }
  const std::string &copies() const { return bus_.dir().path(); }

 private:
  static process_harness::BusOptions options() {
    process_harness::BusOptions options;
    options.type = "system";
    options.socket = "system_bus_socket";
    options.limits = {};
    options.every_uid = true;
    options.policy = R"(    <deny own="*"/>
    <deny send_type="method_call"/>
    <allow send_type="signal"/>
    <allow send_requested_reply="true" send_type="method_return"/>
    <allow send_requested_reply="true" send_type="error"/>
    <allow receive_type="method_call"/>
    <allow receive_type="method_return"/>
    <allow receive_type="error"/>
    <allow receive_type="signal"/>
    <allow send_destination="org.freedesktop.DBus" send_interface="org.freedesktop.DBus"/>
    <allow send_destination="org.freedesktop.DBus" send_interface="org.freedesktop.DBus.Introspectable"/>
    <allow send_destination="org.freedesktop.DBus" send_interface="org.freedesktop.DBus.Properties"/>
    <deny send_destination="org.freedesktop.DBus" send_interface="org.freedesktop.DBus"
          send_member="UpdateActivationEnvironment"/>
    <deny send_destination="org.freedesktop.DBus" send_interface="org.freedesktop.DBus.Debug.Stats"/>
    <deny send_destination="org.freedesktop.DBus" send_interface="org.freedesktop.systemd1.Activator"/>
)";
    options.policy_file = SERVICE_POLICY_FILE;
    return options;
  }

  // Into the bus's directory, which goes once the bus has stopped.
  std::string program_copy(const char *path) const {
    const std::string copy = bus_.dir().file(std::filesystem::path{path}.filename());
    std::error_code error;
    std::filesystem::copy_file(path, copy, std::filesystem::copy_options::overwrite_existing, error);
    if (error) ADD_FAILURE() << "cannot copy " << path << ": " << error.message();
    g_chmod(copy.c_str(), 0755);
    return copy;
  }

  harness_gtest::PrivateBus bus_{options()};
  std::string daemon_;
  std::string client_;
  std::string tool_;
};

class Access : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The client spells no name of the protocol: it reads them from here.
    g_setenv("EVENT_SERVICE_BUS_NAME", EVENT_SERVICE_BUS_NAME, TRUE);
    g_setenv("EVENT_SERVICE_PATH", EVENT_SERVICE_PATH, TRUE);
    g_setenv("EVENT_SERVICE_INTERFACE", EVENT_SERVICE_INTERFACE, TRUE);
    g_setenv("EVENT_SERVICE_DECLARATION_INTERFACE", EVENT_SERVICE_DECLARATION_INTERFACE, TRUE);
    g_setenv("EVENT_SERVICE_EVENT_MATCH_RULE", EVENT_SERVICE_EVENT_MATCH_RULE, TRUE);
  }

  void SetUp() override {
    const std::string missing = missing_access_tools();
    if (!missing.empty() && les_test::in_ci()) FAIL() << missing;
    if (!missing.empty()) GTEST_SKIP() << missing;
    const ProgramResult users = daemon_test::run_program({TEST_USERS_SCRIPT}, "");
    ASSERT_TRUE(users.succeeded()) << TEST_USERS_SCRIPT << ": " << users.err;
    bus_.emplace();
    ASSERT_FALSE(bus_->address().empty());
  }

  // The client under user's uid, one line of output per operation.
  std::vector<std::string> client(const std::string &user, const std::string &destination,
                                  std::vector<std::string> operations) const {
    std::vector<std::string> argv{bus_->client(), destination};
    argv.insert(argv.end(), operations.begin(), operations.end());
    const ProgramResult result = daemon_test::run_program(as_user(user, argv), bus_->address());
    EXPECT_TRUE(result.succeeded()) << user << ": " << result.err;
    return lines(result.out);
  }

  std::unique_ptr<ChildProcess> start_client(const std::string &user, std::vector<std::string> operations) const {
    std::vector<std::string> argv{bus_->client(), EVENT_SERVICE_BUS_NAME};
    argv.insert(argv.end(), operations.begin(), operations.end());
    return std::make_unique<ChildProcess>(as_user(user, argv), bus_->address());
  }

  // configuration-event ARGUMENTS... under user's uid.
  std::unique_ptr<ChildProcess> start_tool(const std::string &user, const std::vector<std::string> &arguments) const {
    std::vector<std::string> argv = launched(bus_->tool());
    // A cross build's emulator sets the guest's LD_LIBRARY_PATH itself
    // (qemu-arm -E): the copies go first in it there.
    if (argv.size() > 1) argv.insert(argv.end() - 1, {"-E", "LD_LIBRARY_PATH=" + bus_->copies() + ":/lib"});
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    return std::make_unique<ChildProcess>(as_user(user, argv), bus_->address(),
                                          process_harness::Environment{{"LD_LIBRARY_PATH", bus_->copies()}});
  }

  // Starts the daemon as user, the way its unit does: no options, the
  // system bus from the environment.
  std::unique_ptr<ChildProcess> start_daemon(const std::string &user) const {
    return std::make_unique<ChildProcess>(as_user(user, launched(bus_->daemon())), bus_->address());
  }

  // A program of the build; cross-built, it runs under the build's emulator.
  static std::vector<std::string> launched(const std::string &program) {
    std::vector<std::string> argv = process_harness::launcher_words(DAEMON_LAUNCHER);
    argv.push_back(program);
    return argv;
  }

  // Starts the daemon as its own user and waits until it owns the name.
  void serve() {
    daemon_ = start_daemon(daemon_user);
    watcher_ = les_test::connect_to(bus_->address().c_str());
    ASSERT_TRUE(watcher_);
    daemon_name_ = process_harness::wait_for_name_owner(watcher_.get(), EVENT_SERVICE_BUS_NAME, daemon_.get());
    ASSERT_FALSE(daemon_name_.empty()) << "configuration-eventd did not take its name: " << daemon_->err();
  }

  std::optional<SystemBus> bus_;
  std::unique_ptr<ChildProcess> daemon_;
  les_test::ConnectionPtr watcher_;  // root's, for the bus's own calls
  std::string daemon_name_;
};

// Waits until what child printed holds text; false if it did not in time.
bool printed(ChildProcess &child, const std::string &text) { return child.wait_for_output(text); }

TEST_F(Access, OnlyTheDaemonsUserMayOwnTheName) {
  struct Case {
    const char *user;
    const char *outcome;
  };
  for (const Case &c : {Case{outsider, "own error org.freedesktop.DBus.Error.AccessDenied"},
                        Case{member, "own error org.freedesktop.DBus.Error.AccessDenied"},
                        Case{root, "own error org.freedesktop.DBus.Error.AccessDenied"},
                        Case{daemon_user, "own ok 1"}}) {
    SCOPED_TRACE(c.user);
    const std::vector<std::string> said = client(c.user, EVENT_SERVICE_BUS_NAME, {"own"});
    ASSERT_EQ(said.size(), 1u);
    EXPECT_TRUE(starts_with(said[0], c.outcome)) << said[0];
  }
}

TEST_F(Access, TheDaemonRunAsAnyOtherUserDoesNotStart) {
  for (const char *user : {outsider, member, root}) {
    SCOPED_TRACE(user);
    const std::unique_ptr<ChildProcess> daemon = start_daemon(user);
    const std::optional<int> status = daemon->wait_exit(30);
    EXPECT_TRUE(status && WIFEXITED(*status) && WEXITSTATUS(*status) != 0)
        << daemon_test::describe_status(status) << ": " << daemon->err();
  }
}

struct Caller {
  const char *user;
  bool allowed;
};

void PrintTo(const Caller &caller, std::ostream *out) { *out << caller.user; }

class Calls : public Access, public ::testing::WithParamInterface<Caller> {
 protected:
  void SetUp() override {
    Access::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_NO_FATAL_FAILURE(serve());
    // A member's declaration, kept while the test runs, for others to try.
    holder_ = start_client(member, {"declare", "listen"});
    ASSERT_TRUE(printed(*holder_, "listening")) << holder_->out() << holder_->err();
    const std::string declared = lines(holder_->out()).front();
    ASSERT_TRUE(starts_with(declared, "declare ok ")) << declared;
    holder_id_ = word(declared, 2);
    holder_path_ = word(declared, 3);
  }

  std::vector<std::string> objects_seen_by_root() const {
    const std::vector<std::string> said = client(root, EVENT_SERVICE_BUS_NAME, {"objects"});
    return said.empty() ? std::vector<std::string>{} : std::vector<std::string>{said.front()};
  }

  std::unique_ptr<ChildProcess> holder_;
  std::string holder_id_;
  std::string holder_path_;
};

// Every method the service has, by its name and by the daemon's unique name
// (the bus matches a destination against every name its receiver owns).
TEST_P(Calls, AreForMembersAndRootOnly) {
  const Caller caller = GetParam();
  std::vector<std::string> operations{"declare", "send", "undeclare", "objects", "get:" + holder_path_,
                                      "getall:" + holder_path_, "introspect", "ping"};
  if (!caller.allowed) {
    // Its own declare failed; try the member's declaration instead.
    operations.insert(operations.begin() + 1, {"send:" + holder_id_, "undeclare:" + holder_id_});
  }
  for (const std::string &destination : {std::string{EVENT_SERVICE_BUS_NAME}, daemon_name_}) {
    SCOPED_TRACE(destination);
    const std::vector<std::string> said = client(caller.user, destination, operations);
    ASSERT_EQ(said.size(), operations.size());
    for (std::size_t i = 0; i < said.size(); ++i) {
      const std::string &line = said[i];
      if (caller.allowed) {
        EXPECT_EQ(word(line, 1), "ok") << line;
      } else {
        EXPECT_EQ(word(line, 1), "error") << line;
        EXPECT_EQ(word(line, 2), access_denied) << line;
        EXPECT_NE(line.find(refused_by_bus), std::string::npos) << line;
      }
    }
  }
  // Nothing an outsider tried reached the daemon; a member's own is gone.
  EXPECT_EQ(objects_seen_by_root(), std::vector<std::string>{"objects ok " + holder_path_});
}

INSTANTIATE_TEST_SUITE_P(Access, Calls,
                         ::testing::Values(Caller{outsider, false}, Caller{member, true}, Caller{root, true}),
                         [](const ::testing::TestParamInfo<Caller> &info) {
                           std::string name{info.param.user};
                           for (char &c : name) c = g_ascii_isalnum(c) ? c : '_';
                           return name;
                         });

// The service's signals go to members and root only; an outsider listening
// for everything gets the marker sent after them and nothing of the daemon.
TEST_F(Access, EventsReachMembersAndRootOnly) {
  ASSERT_NO_FATAL_FAILURE(serve());
  struct Listener {
    const char *user;
    bool allowed;
    std::unique_ptr<ChildProcess> process;
  };
  std::vector<Listener> listeners;
  for (const auto &[user, allowed] : {std::pair{outsider, false}, {member, true}, {root, true}}) {
    listeners.push_back(Listener{user, allowed, start_client(user, {"listen"})});
    ASSERT_TRUE(printed(*listeners.back().process, "listening")) << user << ": " << listeners.back().process->err();
  }

  const std::vector<std::string> sent = client(member, EVENT_SERVICE_BUS_NAME, {"declare", "send"});
  ASSERT_EQ(sent.size(), 2u);
  ASSERT_EQ(word(sent[1], 1), "ok") << sent[1];
  const std::string path = word(sent[0], 3);

  // A send is answered behind its signal, so the marker is queued after it.
  ASSERT_TRUE(g_dbus_connection_emit_signal(watcher_.get(), nullptr, "/", "io.configuration_event.Test", "Marker",
                                            nullptr, nullptr));
  ASSERT_TRUE(g_dbus_connection_flush_sync(watcher_.get(), nullptr, nullptr));

  const std::string event = "signal " + daemon_name_ + " " EVENT_SERVICE_DECLARATION_INTERFACE " " +
                            EVENT_SERVICE_SIGNAL_EVENT + " " + path;
  const std::string added = "signal " + daemon_name_ + " " EVENT_SERVICE_OBJECT_MANAGER_INTERFACE
                            " InterfacesAdded " EVENT_SERVICE_PATH;
  for (Listener &listener : listeners) {
    SCOPED_TRACE(listener.user);
    ASSERT_TRUE(printed(*listener.process, " Marker /")) << listener.process->out() << listener.process->err();
    const std::string heard = listener.process->out();
    if (listener.allowed) {
      EXPECT_NE(heard.find(event), std::string::npos) << heard;
      EXPECT_NE(heard.find(added), std::string::npos) << heard;
    } else {
      EXPECT_EQ(heard.find("signal " + daemon_name_ + " "), std::string::npos) << heard;
    }
  }
}

}  // namespace

namespace {

// A scratch directory of user's own.
class UsersDir {
 public:
  explicit UsersDir(const std::string &user) {
    const struct passwd *const entry = getpwnam(user.c_str());
    if (entry == nullptr || chown(dir_.path().c_str(), entry->pw_uid, entry->pw_gid) != 0)
      ADD_FAILURE() << "cannot give " << dir_.path() << " to " << user;
  }
  std::string file(const std::string &name) const { return dir_.file(name); }

 private:
  daemon_test::TempDir dir_;
};

std::string uid_of(const std::string &user) {
  const struct passwd *const entry = getpwnam(user.c_str());
  return entry != nullptr ? std::to_string(entry->pw_uid) : "?";
}

// The bus keeps the service from an outsider without a word: the monitor
// and the bridge, which would wait for events forever, say why and how to
// let the user in, and exit 1. They run on the system bus, their default,
// as the outsider would run them. A member's monitor follows.
TEST_F(Access, AToolTheBusRefusesSaysSoAndExitsWhileAMembersFollows) {
  ASSERT_NO_FATAL_FAILURE(serve());
  const std::unique_ptr<ChildProcess> holder = start_client(member, {"declare", "listen"});
  ASSERT_TRUE(printed(*holder, "listening")) << holder->out() << holder->err();
  const std::string id = word(lines(holder->out()).front(), 2);

  const std::string refusal = std::string{"error: user "} + outsider + " (uid " + uid_of(outsider) +
                              ") may not receive the events of " EVENT_SERVICE_BUS_NAME
                              ": the bus refused it the declarations (" + access_denied +
                              "); only root and members of group configuration-event may. To let the user in: "
                              "adduser " + outsider + " configuration-event";
  const UsersDir outsiders{outsider};
  std::vector<std::vector<std::string>> refused{{"monitor"}};
  if (HAVE_BRIDGE)
    refused.push_back(
        {"bridge", "--broker", "mqtt://127.0.0.1:1", "--device-id", "d1", "--outbox", outsiders.file("outbox")});
  for (const std::vector<std::string> &arguments : refused) {
    SCOPED_TRACE(arguments.front());
    const std::unique_ptr<ChildProcess> tool = start_tool(outsider, arguments);
    const std::optional<int> status = tool->wait_exit(30);
    EXPECT_TRUE(daemon_test::exited_with(status, 1)) << daemon_test::describe_status(status) << tool->err();
    EXPECT_NE(tool->err().find("configuration-event " + arguments.front() + ": " + refusal), std::string::npos)
        << tool->err();
  }

  const std::unique_ptr<ChildProcess> monitor = start_tool(member, {"monitor", "--address", bus_->address()});
  ASSERT_TRUE(printed(*monitor, "declared " + id + ": ")) << monitor->out() << monitor->err();
  const std::vector<std::string> sent = client(member, EVENT_SERVICE_BUS_NAME, {"declare", "send"});
  ASSERT_EQ(sent.size(), 2u);
  const std::string sent_id = word(sent[0], 2);
  EXPECT_TRUE(printed(*monitor, "event 1 from " + sent_id + ": ")) << monitor->out() << monitor->err();
  EXPECT_EQ(monitor->err().find("error:"), std::string::npos) << monitor->err();
}

}  // namespace
