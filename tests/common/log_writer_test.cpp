// SPDX-License-Identifier: MIT
// The programs' log writer (common/log_writer.h): the line of each level,
// the writer installed in this process, and the daemon's and the tool's
// records in a stand-in of the journal (tests/common/journal_stand_in.py).
#include "log_writer.h"

#include "harness_gtest.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace {

TEST(LogLine, SaysTheLevelAndStaysOneLine) {
  struct Case {
    GLogLevelFlags level;
    const char *message;
    const char *line;
  };
  const Case cases[] = {
      {G_LOG_LEVEL_MESSAGE, "following", "prog: following\n"},
      {G_LOG_LEVEL_INFO, "owns the name", "prog: owns the name\n"},
      {G_LOG_LEVEL_WARNING, "ignoring a signal", "prog: warning: ignoring a signal\n"},
      {G_LOG_LEVEL_CRITICAL, "lost the bus", "prog: error: lost the bus\n"},
      {static_cast<GLogLevelFlags>(G_LOG_LEVEL_ERROR | G_LOG_FLAG_FATAL), "gone", "prog: error: gone\n"},
      {G_LOG_LEVEL_DEBUG, "peer :1.4", "prog: debug: peer :1.4\n"},
      // A library's message may end in a newline, or carry a peer's bytes.
      {G_LOG_LEVEL_WARNING, "server said:\nno\n", "prog: warning: server said:\\nno\n"},
      {G_LOG_LEVEL_WARNING, "name \x1b[2J\r\tx", "prog: warning: name \\x1b[2J\\x0d\tx\n"},
      {G_LOG_LEVEL_MESSAGE, "", "prog: \n"},
  };
  for (const Case &c : cases) EXPECT_EQ(program_log::line("prog", c.level, c.message), c.line) << c.message;
}

struct FileClose {
  void operator()(std::FILE *file) const noexcept { std::fclose(file); }
};

// This process's stderr into a file while it lives.
class StderrCapture {
 public:
  StderrCapture() : file_{std::tmpfile()}, saved_{dup(STDERR_FILENO)} {
    std::fflush(stderr);
    dup2(fileno(file_.get()), STDERR_FILENO);
  }
  ~StderrCapture() { restore(); }
  StderrCapture(const StderrCapture &) = delete;
  StderrCapture &operator=(const StderrCapture &) = delete;

  std::string text() {
    restore();
    std::rewind(file_.get());
    std::string out;
    char buffer[4096];
    for (std::size_t count; (count = std::fread(buffer, 1, sizeof buffer, file_.get())) > 0;) out.append(buffer, count);
    return out;
  }

 private:
  void restore() {
    if (saved_ < 0) return;
    std::fflush(stderr);
    dup2(saved_, STDERR_FILENO);
    close(saved_);
    saved_ = -1;
  }

  const std::unique_ptr<std::FILE, FileClose> file_;
  int saved_;
};

// The one test that installs the writer: GLib takes one per process.
TEST(LogWriter, WritesEveryDomainsRecordsAsLinesAndDebugOnlyWhenAsked) {
  program_log::install("configuration-event bridge");
  g_unsetenv("G_MESSAGES_DEBUG");
  StderrCapture capture;
  g_log("configuration-event-bridge", G_LOG_LEVEL_MESSAGE, "connected to the MQTT broker %s:%d", "::1", 1883);
  g_log("LocalEventService", G_LOG_LEVEL_WARNING, "timed out on bus %s", "unix:path=/x");
  g_log_structured("configuration-event-bridge", G_LOG_LEVEL_CRITICAL, "MESSAGE", "cannot open the outbox");
  g_log("configuration-event-bridge", G_LOG_LEVEL_DEBUG, "dropped: not asked for");
  g_log("configuration-event-bridge", G_LOG_LEVEL_INFO, "dropped too");
  g_setenv("G_MESSAGES_DEBUG", "configuration-event-bridge", TRUE);
  g_log("configuration-event-bridge", G_LOG_LEVEL_DEBUG, "trying the next address");
  g_log("LocalEventService", G_LOG_LEVEL_DEBUG, "another domain's: dropped");
  g_unsetenv("G_MESSAGES_DEBUG");
  EXPECT_EQ(capture.text(),
            "configuration-event bridge: connected to the MQTT broker ::1:1883\n"
            "configuration-event bridge: warning: timed out on bus unix:path=/x\n"
            "configuration-event bridge: error: cannot open the outbox\n"
            "configuration-event bridge: debug: trying the next address\n");
}

using Record = std::map<std::string, std::string>;

std::string field(const Record &record, const std::string &key) {
  const auto found = record.find(key);
  return found != record.end() ? found->second : "(none)";
}

struct JournalRun {
  std::vector<Record> records;
  std::string stream;  // what went to stderr: "stream BYTES"
  std::string status;
};

JournalRun parse_stand_in(const std::string &out) {
  JournalRun run;
  Record record;
  std::istringstream lines{out};
  for (std::string line; std::getline(lines, line);) {
    if (line.empty()) {
      run.records.push_back(std::exchange(record, {}));
    } else if (line.rfind("stream ", 0) == 0) {
      run.stream = line.substr(7);
    } else if (line.rfind("status ", 0) == 0) {
      run.status = line.substr(7);
    } else {
      const std::size_t equals = line.find('=');
      record[line.substr(0, equals)] = line.substr(equals + 1);
    }
  }
  return run;
}

// The stand-in binds the journal's sockets on a tmpfs of a mount namespace
// of its own: root's, or a user namespace's.
std::vector<std::string> in_own_namespace(const std::vector<std::string> &argv) {
  std::vector<std::string> command{"unshare", "--mount", "--propagation", "private"};
  if (geteuid() != 0) command.insert(command.begin() + 1, "--map-root-user");
  command.insert(command.end(), {"/usr/bin/python3", JOURNAL_STAND_IN});
  command.insert(command.end(), argv.begin(), argv.end());
  return command;
}

// A program of the build; cross-built, under the build's emulator.
std::vector<std::string> launched(std::vector<std::string> argv) {
  const std::vector<std::string> launcher = process_harness::launcher_words(PROGRAM_LAUNCHER);
  argv.insert(argv.begin(), launcher.begin(), launcher.end());
  return argv;
}

std::string namespace_unavailable() {
  const process_harness::ProgramResult probe =
      process_harness::run_program(in_own_namespace({"true"}), "", 60);
  if (probe.succeeded()) return {};
  return "cannot run the journal stand-in in a mount namespace of its own: " + probe.start_error + probe.err;
}

// Under a service manager stderr is the journal: each record goes there
// with GLib's fields and the program's identifier, and nothing to stderr.
// Both programs fail for want of a bus, in their own domain.
TEST(Journal, GetsEachProgramsRecordsWithItsIdentifierAndDomain) {
  const std::string unavailable = namespace_unavailable();
  if (!unavailable.empty() && harness_gtest::in_ci()) FAIL() << unavailable;
  if (!unavailable.empty()) GTEST_SKIP() << unavailable;
  process_harness::TempDir dir;
  const std::string no_bus = "unix:path=" + dir.file("no-bus");
  struct Case {
    std::vector<std::string> argv;
    const char *identifier;
    const char *domain;
    std::string message;
  };
  std::vector<Case> cases{{{CONFIGURATION_EVENTD_PATH, "--address", no_bus}, "configuration-eventd",
                           "configuration-eventd",
                           "cannot connect to the bus at " + no_bus + ": No such file or directory"}};
  if (HAVE_BRIDGE)
    cases.push_back({{CONFIGURATION_EVENT_TOOL, "bridge", "--broker", "mqtt://127.0.0.1:1", "--device-id", "d1",
                      "--address", no_bus, "--outbox", dir.file("outbox")},
                     "configuration-event-bridge", "configuration-event-bridge",
                     "cannot follow events on the bus at " + no_bus + ": No such file or directory"});
  for (const Case &c : cases) {
    SCOPED_TRACE(c.identifier);
    const process_harness::ProgramResult result =
        process_harness::run_program(in_own_namespace(launched(c.argv)), "", 120);
    ASSERT_TRUE(result.succeeded()) << result.start_error << result.err;
    const JournalRun run = parse_stand_in(result.out);
    EXPECT_EQ(run.status, "1") << result.out;
    EXPECT_EQ(run.stream, "0") << result.out;
    ASSERT_EQ(run.records.size(), 1U) << result.out;
    const Record &record = run.records.front();
    EXPECT_EQ(field(record, "MESSAGE"), c.message) << result.out;
    // GLib's priority of a critical record.
    EXPECT_EQ(field(record, "PRIORITY"), "4") << result.out;
    EXPECT_EQ(field(record, "GLIB_DOMAIN"), c.domain) << result.out;
    EXPECT_EQ(field(record, "SYSLOG_IDENTIFIER"), c.identifier) << result.out;
  }
}

}  // namespace
