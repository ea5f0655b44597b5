// SPDX-License-Identifier: MIT
// Every option that takes a value, of every program and command, as its
// --help lists it: "--opt=V" and "--opt V" are one, and "--opt" last is
// reported as a missing value; every flag refuses a value.
#include "harness_gtest.h"
#include "process_harness.h"

#include <gtest/gtest.h>

#include <memory>

#include <ostream>
#include <regex>
#include <set>
#include <string>
#include <vector>

namespace {

using Words = std::vector<std::string>;
using process_harness::ProgramResult;

struct Program {
  std::string name;  // as usage errors name it
  Words command;     // after the launcher
  std::string known;  // one option --help must list with its value, "" for none
};

void PrintTo(const Program &program, std::ostream *out) { *out << program.name; }

// In a cross build, behind the emulator that runs target programs (its
// arguments separated by "|").
Words launched(const Words &command) {
  Words argv;
  const std::string launcher = CONFIGURATION_EVENT_LAUNCHER;
  std::size_t start = 0;
  while (start <= launcher.size()) {
    const std::size_t bar = std::min(launcher.find('|', start), launcher.size());
    if (bar > start) argv.push_back(launcher.substr(start, bar - start));
    start = bar + 1;
  }
  argv.insert(argv.end(), command.begin(), command.end());
  return argv;
}

ProgramResult run(const Program &program, const Words &arguments) {
  Words argv = launched(program.command);
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  // No bus: nothing here gets as far as connecting.
  return process_harness::run_program(argv, "", 30);
}

std::vector<Program> programs() {
  std::vector<Program> all{{"configuration-eventd", {CONFIGURATION_EVENTD_PATH}, "--max-listing-size"}};
  const std::pair<const char *, const char *> commands[] = {
      {"encode", ""},        {"decode", ""},       {"monitor", "--address"}, {"bridge", "--outbox"},
      {"view", "--web-dir"}, {"record", "--keep"}, {"history", "--at"}};
  for (const auto &[command, known] : commands)
    all.push_back({std::string{"configuration-event "} + command, {CONFIGURATION_EVENT_TOOL, command}, known});
  return all;
}

// The options of --help that take a value ("  --name=VALUE   what it
// does"), or those that take none.
std::set<std::string> help_options(const std::string &help, bool valued) {
  std::set<std::string> names;
  const std::regex option{valued ? R"(^  (?:-\w, )?(--[\w-]+)=\S)" : R"(^  (?:-\w, )?(--[\w-]+) )"};
  std::size_t start = 0;
  while (start < help.size()) {
    const std::size_t end = std::min(help.find('\n', start), help.size());
    std::smatch match;
    const std::string line = help.substr(start, end - start);
    if (std::regex_search(line, match, option)) names.insert(match[1]);
    start = end + 1;
  }
  return names;
}

class ProgramOptions : public ::testing::TestWithParam<Program> {};

TEST_P(ProgramOptions, EveryValueTakesBothFormsAndAMissingOneIsSaidAndAFlagTakesNone) {
  const Program &program = GetParam();
  const ProgramResult help = run(program, {"--help"});
  if (help.err.find("this build has no") != std::string::npos) GTEST_SKIP() << help.err;
  ASSERT_TRUE(help.succeeded()) << help.err;
  const std::set<std::string> options = help_options(help.out, true);
  if (!program.known.empty()) {
    EXPECT_EQ(options.count(program.known), 1U) << help.out;
  }
  for (const std::string &option : options) {
    SCOPED_TRACE(program.name + " " + option);
    // A value the option takes, then an operand that no command here
    // takes: had the value not gone to the option, it would be the
    // unexpected argument.
    const ProgramResult joined = run(program, {option + "=5", "--", "extra", "more"});
    const ProgramResult apart = run(program, {option, "5", "--", "extra", "more"});
    EXPECT_TRUE(process_harness::exited_with(apart.status, 2)) << apart.err;
    EXPECT_NE(apart.err.find("unexpected argument 'extra'"), std::string::npos) << apart.err;
    EXPECT_EQ(apart.err, joined.err);
    EXPECT_EQ(apart.out, joined.out);
    const ProgramResult missing = run(program, {option});
    EXPECT_TRUE(process_harness::exited_with(missing.status, 2)) << missing.err;
    EXPECT_EQ(missing.err, program.name + ": Missing argument for " + option + " (see --help)\n");
    EXPECT_EQ(missing.out, "");
  }
  // A flag given a value is refused, not taken as the flag.
  for (const std::string &flag : help_options(help.out, false)) {
    if (flag == "--help") continue;
    const ProgramResult valued = run(program, {flag + "=no"});
    EXPECT_TRUE(process_harness::exited_with(valued.status, 2)) << flag << ": " << valued.err;
    EXPECT_EQ(valued.err, program.name + ": Option " + flag + " takes no value (see --help)\n");
  }
}

INSTANTIATE_TEST_SUITE_P(All, ProgramOptions, ::testing::ValuesIn(programs()),
                         [](const ::testing::TestParamInfo<Program> &info) {
                           std::string name = info.param.name;
                           for (char &c : name)
                             if (c == ' ' || c == '-') c = '_';
                           return name;
                         });

// The value reaches the program whichever form gives it: each of these
// is refused for what it says.
TEST(ProgramOptionValues, AreReadTheSameWhicheverTheForm) {
  struct Case {
    Program program;
    Words before;
    std::string option;
    std::string value;
    std::string says;
  };
  const Program eventd{"configuration-eventd", {CONFIGURATION_EVENTD_PATH}, ""};
  const auto tool = [](const char *command) {
    return Program{std::string{"configuration-event "} + command, {CONFIGURATION_EVENT_TOOL, command}, ""};
  };
  const std::vector<Case> cases{
      {eventd, {}, "--max-event-size", "0", "--max-event-size needs a whole number from 1 to"},
      {eventd, {}, "--address", "", "--address wants a D-Bus address"},
      {tool("monitor"), {"--session"}, "--address", "unix:path=/x", "give at most one of"},
      {tool("bridge"), {"--device-id", "d"}, "--broker", "http://x", "not 'http://x'"},
      {tool("history"), {}, "--since", "x", "--since: 'x' is not a time"},
      {tool("record"), {"--broker", "mqtt://127.0.0.1:1"}, "--keep", "0", "--keep wants a number of days"},
      {tool("view"), {"--broker", "mqtt://127.0.0.1:1"}, "--max-clients", "0", "--max-clients wants a number"},
  };
  for (const Case &each : cases) {
    SCOPED_TRACE(each.program.name + " " + each.option);
    Words joined = each.before;
    joined.push_back(each.option + "=" + each.value);
    Words apart = each.before;
    apart.insert(apart.end(), {each.option, each.value});
    const ProgramResult first = run(each.program, joined);
    if (first.err.find("this build has no") != std::string::npos) continue;
    const ProgramResult second = run(each.program, apart);
    EXPECT_TRUE(process_harness::exited_with(first.status, 2)) << first.err;
    EXPECT_NE(first.err.find(each.says), std::string::npos) << first.err;
    EXPECT_EQ(second.err, first.err);
  }
}

// The programs that talk to D-Bus serve or follow the system bus unless
// told otherwise: here the system bus is a private one and the session
// bus cannot be reached.
TEST(ProgramBuses, TheSystemBusIsTheDefault) {
  HARNESS_REQUIRE_BUS_TOOLS();
  harness_gtest::PrivateBus bus;
  ASSERT_FALSE(bus.address().empty());
  const process_harness::Environment environment{{"DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/bus"},
                                                 {"G_MESSAGES_DEBUG", "configuration-eventd"}};
  struct Case {
    Words command;
    std::string ready;  // printed once it is on the system bus
  };
  const std::vector<Case> cases{
      {{CONFIGURATION_EVENTD_PATH}, "owns io.configuration_event.EventService on the system bus"},
      {{CONFIGURATION_EVENT_TOOL, "monitor"}, "following io.configuration_event.EventService"},
  };
  // The daemon first: the monitor then follows it.
  std::vector<std::unique_ptr<harness_gtest::ChildProcess>> running;
  for (const Case &each : cases) {
    running.push_back(
        std::make_unique<harness_gtest::ChildProcess>(launched(each.command), bus.address(), environment));
    harness_gtest::ChildProcess &child = *running.back();
    // Either stream: where informational messages go is the log writer's choice.
    const auto printed = [&] { return child.out() + child.err(); };
    EXPECT_TRUE(
        process_harness::wait_for([&] { return printed().find(each.ready) != std::string::npos || !child.running(); }));
    EXPECT_NE(printed().find(each.ready), std::string::npos) << each.command.back() << ": " << printed();
    Words session = each.command;
    session.push_back("--session");
    const ProgramResult refused = process_harness::run_program(launched(session), "", 30);
    EXPECT_TRUE(process_harness::exited_with(refused.status, 1)) << refused.err;
  }
}

}  // namespace
