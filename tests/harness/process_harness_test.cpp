// SPDX-License-Identifier: MIT
// The process harness on real processes and a real dbus-daemon: what the
// other suites take on trust (children stopped and reaped, their output
// kept apart, a bus restarted at its address, its policy applied).
#include "harness_gtest.h"

#include <gtest/gtest.h>

#include <glib/gstdio.h>

#include <sys/stat.h>
#include <sys/wait.h>

#include <cerrno>
#include <csignal>
#include <fstream>
#include <memory>
#include <optional>

namespace {

using process_harness::BusOptions;
using process_harness::ChildProcess;
using process_harness::ConnectionPtr;
using process_harness::connect_to;
using process_harness::exited_with;
using process_harness::PrivateBus;
using process_harness::TempDir;

// Starts shell tools and private buses through the harness, then compares what they leave behind:
// wait statuses, captured output, errno, a directory's mode, the bus's replies. The ChildProcess
// and TempDir tests need no bus; those on the Bus fixture pass its SetUp first. signalled_with is
// the counterpart of exited_with and gives false for nullopt, a child not seen to end.
// request_name folds success and failure into one string, so that a test can compare either with a
// literal.
bool signalled_with(const std::optional<int> &status, int signal) {
  return status && WIFSIGNALED(*status) && WTERMSIG(*status) == signal;
}

TEST(ChildProcess, GetsThePrivateBusInPlaceOfTheHostsAndKeepsItsOutputApart) {
  // Set in our own environment, which the child builds on. The script's
  // ${DBUS_STARTER_ADDRESS-unset} prints "unset" only if the variable is absent, so an empty value
  // would fail the comparison too.
  g_setenv("DBUS_STARTER_ADDRESS", "unix:path=/nonexistent", TRUE);
  ChildProcess child{{"sh", "-c",
                      "echo \"$DBUS_SESSION_BUS_ADDRESS $DBUS_SYSTEM_BUS_ADDRESS ${DBUS_STARTER_ADDRESS-unset} $EXTRA\";"
                      " echo oops >&2; exit 3"},
                     "unix:path=/private", {{"EXTRA", "extra"}}};
  g_unsetenv("DBUS_STARTER_ADDRESS");
  EXPECT_TRUE(exited_with(child.wait_exit(30), 3)) << process_harness::describe_status(child.status());
  EXPECT_EQ(child.out(), "unix:path=/private unix:path=/private unset extra\n");
  EXPECT_EQ(child.err(), "oops\n");
}

TEST(ChildProcess, StopsWithSigtermThenSigkillAfterTheBoundAndIsReapedWhenItGoes) {
  ChildProcess obeys{{"sleep", "600"}, ""};
  // An ignored signal stays ignored across exec, so sleep ignores SIGTERM as well, and exec keeps
  // it under the pid that stop() signals.
  ChildProcess ignores{{"sh", "-c", "trap '' TERM; echo ready; exec sleep 600"}, ""};
  // "ready" comes after the trap. Without this wait, SIGTERM could arrive before the trap and end
  // the shell, and the SIGKILL path would go untested.
  ASSERT_TRUE(ignores.wait_for_output("ready\n")) << ignores.err();
  EXPECT_TRUE(signalled_with(obeys.stop(), SIGTERM)) << process_harness::describe_status(obeys.status());
  EXPECT_EQ(ignores.stop(0.5), std::nullopt);
  EXPECT_TRUE(signalled_with(ignores.status(), SIGKILL)) << process_harness::describe_status(ignores.status());

  pid_t pid = 0;
  {
    const ChildProcess left{{"sleep", "600"}, ""};
    pid = left.pid();
    // A pid of 0 would make the waitpid below ask about any child in our process group instead of
    // this one.
    ASSERT_GT(pid, 0);
  }
  // Reaped: no longer a child of ours, not even a zombie.
  EXPECT_EQ(waitpid(pid, nullptr, WNOHANG), -1);
  // waitpid would have returned 0 for a child still running and the pid for a zombie; ECHILD means
  // there is no such child.
  EXPECT_EQ(errno, ECHILD);
}

TEST(ChildProcess, TakesInputAndGivesOutputLineByLineAndSurvivesAReaderGone) {
  ChildProcess cat{{"cat"}, "", {}, ChildProcess::Input::pipe};
  // Both lines go in one write, so read_line() has to split them and remember how far it has read.
  ASSERT_TRUE(cat.write_input("one\ntwo\n"));
  EXPECT_EQ(cat.read_line(), "one");
  EXPECT_EQ(cat.read_line(), "two");
  cat.close_input();
  EXPECT_TRUE(exited_with(cat.wait_exit(30), 0));
  EXPECT_EQ(cat.read_line(), std::nullopt);

  // No SIGPIPE for us: the write fails.
  ChildProcess gone{{"true"}, "", {}, ChildProcess::Input::pipe};
  // Once the child has exited, the read end of its pipe is closed. Written earlier, the bytes
  // could still fit in the pipe's buffer and the write would succeed.
  ASSERT_TRUE(exited_with(gone.wait_exit(30), 0));
  EXPECT_FALSE(gone.write_input("late\n"));
}

// Held, the main thread is in ptrace's stop (t); released, it reads what
// came meanwhile.
TEST(ChildProcess, ItsMainThreadIsHeldUntilReleased) {
  ChildProcess cat{{"cat"}, "", {}, ChildProcess::Input::pipe};
  // Built in place because a hold cannot be copied; the optional lets reset() release it in the
  // middle of the test.
  std::optional<process_harness::MainThreadHold> hold{std::in_place, cat.pid()};
  if (!hold->why().empty()) GTEST_SKIP() << "cannot hold a thread here: " << hold->why();
  const std::string stat = process_harness::read_text("/proc/" + std::to_string(cat.pid()) + "/stat");
  // The state letter follows the name in parentheses, as in "123 (cat) t 1". A job-control stop
  // would show a capital T.
  EXPECT_NE(stat.find(") t "), std::string::npos) << stat;
  // Succeeds although the reader is held: the five bytes wait in the pipe's buffer.
  ASSERT_TRUE(cat.write_input("held\n"));
  hold.reset();
  EXPECT_EQ(cat.read_line(), "held");
}

TEST(ChildProcess, SaysWhyItDidNotStart) {
  ChildProcess missing{{"/nonexistent/program"}, ""};
  EXPECT_FALSE(missing.start_error().empty());
  EXPECT_FALSE(missing.running());
  const process_harness::ProgramResult result = process_harness::run_program({"/nonexistent/program"}, "");
  EXPECT_FALSE(result.start_error.empty());
  EXPECT_FALSE(result.succeeded());
}

TEST(TempDir, GoesWithAllItHolds) {
  std::string path;
  {
    const TempDir dir;
    path = dir.path();
    ASSERT_FALSE(path.empty());
    ASSERT_EQ(g_mkdir(dir.file("nested").c_str(), 0700), 0);
    // The temporary stream closes at the end of the statement, so the file is complete before the
    // directory goes. A file inside a subdirectory means that removal has to descend.
    std::ofstream{dir.file("nested/file")} << "text";
    std::ofstream{dir.file("file")} << "text";
  }
  EXPECT_FALSE(g_file_test(path.c_str(), G_FILE_TEST_EXISTS)) << path;
}

// RequestName's reply code, or the error's remote name.
std::string request_name(GDBusConnection *connection, const char *name) {
  GError *error = nullptr;
  // Flag 4 is DO_NOT_QUEUE: a name that is already owned is refused at once rather than queued
  // for. Reply code 1 means the caller is now the primary owner.
  GVariant *const reply = g_dbus_connection_call_sync(
      connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
      g_variant_new("(su)", name, 4U), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
  if (reply == nullptr) {
    gchar *const remote = g_dbus_error_get_remote_error(error);
    // An error raised locally, such as a closed connection, has no remote name, so its message is
    // used instead. The text is copied before remote and error are freed.
    const std::string result = remote != nullptr ? remote : error->message;
    g_free(remote);
    g_error_free(error);
    return result;
  }
  guint32 code = 0;
  g_variant_get(reply, "(u)", &code);
  g_variant_unref(reply);
  return std::to_string(code);
}

class Bus : public ::testing::Test {
 protected:
  // Checked in SetUp because gtest does not run the test body after a skip or a fatal failure
  // here.
  void SetUp() override { HARNESS_REQUIRE_BUS_TOOLS(); }
};

TEST_F(Bus, OnAFixedSocketComesBackAtTheSameAddressAndShowsWhoOwnsAName) {
  BusOptions options;
  options.socket = "bus";
  PrivateBus bus{options};
  ASSERT_FALSE(bus.address().empty()) << bus.why();
  // A copy: address() returns a reference to the bus's own member, and after the restart the
  // comparison would otherwise be of that member with itself.
  const std::string address = bus.address();
  EXPECT_EQ(address, "unix:path=" + bus.dir().file("bus"));
  bus.kill();
  EXPECT_FALSE(connect_to(address));
  ASSERT_TRUE(bus.start()) << bus.why();
  EXPECT_EQ(bus.address(), address);

  const ConnectionPtr owner = connect_to(address);
  // A second connection, so that the owner is seen through the bus and not by the connection that
  // holds the name.
  const ConnectionPtr watcher = connect_to(address);
  ASSERT_TRUE(owner && watcher);
  ASSERT_EQ(request_name(owner.get(), "io.configuration_event.HarnessTest"), "1");
  EXPECT_EQ(process_harness::wait_for_name_owner(watcher.get(), "io.configuration_event.HarnessTest"),
            g_dbus_connection_get_unique_name(owner.get()));
  // No waiting out the bound once the process that was to own it is gone.
  ChildProcess ended{{"true"}, address};
  ASSERT_TRUE(exited_with(ended.wait_exit(30), 0));
  EXPECT_EQ(process_harness::wait_for_name_owner(watcher.get(), "io.configuration_event.Never", &ended), "");
}

// Over TCP a client may authenticate ANONYMOUSly: the bus then tells no
// uid of it. The unix socket stays the address.
TEST_F(Bus, ListensOnTcpForAnonymousClientsWhenAsked) {
  BusOptions options;
  options.anonymous_tcp = true;
  PrivateBus bus{options};
  ASSERT_FALSE(bus.address().empty()) << bus.why();
  EXPECT_TRUE(g_str_has_prefix(bus.address().c_str(), "unix:")) << bus.address();
  ASSERT_TRUE(g_str_has_prefix(bus.tcp_address().c_str(), "tcp:host=127.0.0.1,")) << bus.tcp_address();
  const ConnectionPtr anonymous = connect_to(bus.tcp_address());
  ASSERT_TRUE(anonymous);
  using Variant = std::unique_ptr<GVariant, decltype(&g_variant_unref)>;
  // The connection asks about itself by its unique name. The reply is a dictionary in a
  // one-element tuple, holding only the credentials the bus could determine.
  const Variant credentials{
      g_dbus_connection_call_sync(anonymous.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                  "org.freedesktop.DBus", "GetConnectionCredentials",
                                  g_variant_new("(s)", g_dbus_connection_get_unique_name(anonymous.get())),
                                  G_VARIANT_TYPE("(a{sv})"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr),
      g_variant_unref};
  ASSERT_TRUE(credentials);
  const Variant fields{g_variant_get_child_value(credentials.get(), 0), g_variant_unref};
  // The lookup gives null for a missing key, and unique_ptr does not call its deleter on null.
  const Variant uid{g_variant_lookup_value(fields.get(), "UnixUserID", nullptr), g_variant_unref};
  EXPECT_FALSE(uid);
}

TEST_F(Bus, AppliesItsPolicyAndOpensItsDirectoryToEveryUidWhenAsked) {
  BusOptions options;
  // The bus applies mandatory rules after the default ones, so this deny wins over the own="*"
  // allowed by open_policy.
  options.mandatory_policy = "    <deny own=\"io.configuration_event.Refused\"/>\n";
  options.every_uid = true;
  PrivateBus bus{options};
  ASSERT_FALSE(bus.address().empty()) << bus.why();
  const ConnectionPtr connection = connect_to(bus.address());
  ASSERT_TRUE(connection);
  EXPECT_EQ(request_name(connection.get(), "io.configuration_event.Refused"), "org.freedesktop.DBus.Error.AccessDenied");
  // A second name shows that the deny covers the one name and not owning in general.
  EXPECT_EQ(request_name(connection.get(), "io.configuration_event.Allowed"), "1");
  GStatBuf info{};
  ASSERT_EQ(g_stat(bus.dir().path().c_str(), &info), 0);
  // The mask drops the file type bits: a directory's 040755 becomes 0755, whose r-x for others
  // lets any uid reach the socket.
  EXPECT_EQ(info.st_mode & 0777, 0755U);
}

}  // namespace
