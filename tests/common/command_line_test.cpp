// SPDX-License-Identifier: MIT
// The programs' shared option parsing: what a command line gives, and
// the message of each usage error.
#include "command_line.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using command_line::Bus;
using command_line::BusKind;
using Words = std::vector<std::string>;

// A command with a flag, a text option, the bus options and operands.
struct Parsed {
  // Empty when both the parser and the choice of bus succeeded; otherwise the first message of the
  // two, since parse() does not resolve the bus after a parse error.
  std::string error;
  bool json = false;
  std::string broker;  // "-" when not given
  Bus bus;
  Words operands;
};

// Runs the words through the parser, then lets the bus options settle on one bus. Both stages give
// back a message, and an empty one means success.
Parsed parse(const Words &words, bool takes_operands = true) {
  command_line::Parser parser{"prog cmd", "ARG...", "A command."};
  gboolean json = FALSE;
  command_line::Text broker;
  command_line::BusOptions bus;
  parser.add({command_line::flag_entry("json", &json, "JSON"),
              command_line::text_entry("broker", broker, "The broker", "URL")});
  parser.add(bus.entries("Follow"));
  // argv needs writable char pointers and words is const, so the pointers lead into a copy, which
  // must stay unchanged until parser.parse returns.
  std::vector<std::string> arguments = words;
  std::vector<char *> argv;
  for (std::string &word : arguments) argv.push_back(word.data());
  Parsed parsed;
  // The words start with the first argument, with no program name before them. A null operand list
  // tells the parser that the command takes no operands.
  parsed.error = parser.parse(static_cast<int>(argv.size()), argv.data(), takes_operands ? &parsed.operands : nullptr);
  if (parsed.error.empty()) parsed.error = bus.resolve(parsed.bus);
  parsed.json = json;
  // "--broker=" gives an empty text, so an absent option needs a mark of its own.
  parsed.broker = broker.given() ? broker.str() : "-";
  return parsed;
}

// When error is not empty, broker and operands are not compared.
struct Case {
  Words words;
  std::string error;
  std::string broker;
  Words operands;
};

TEST(CommandLine, ParsesValuesBothWaysAndReportsWhatIsWrong) {
  const std::string bytes = "caf\xe9";  // not UTF-8: kept as given
  // Among the rules these rows fix: a repeated option keeps its last value, an option that wants a
  // value takes the next word even if that looks like an option, and "--" turns the words after it
  // into operands. Operands may also surround options: {"x", "--broker", "b", "y"} leaves x and y.
  const std::vector<Case> cases{
      {{}, "", "-", {}},
      {{"--broker=mqtt://a"}, "", "mqtt://a", {}},
      {{"--broker", "mqtt://a"}, "", "mqtt://a", {}},
      {{"--broker="}, "", "", {}},
      {{"--broker", bytes, bytes}, "", bytes, {bytes}},
      {{"--broker", "a", "--broker", "b"}, "", "b", {}},
      {{"x", "--broker", "b", "y"}, "", "b", {"x", "y"}},
      {{"--", "--broker", "b", "-x", "--"}, "", "-", {"--broker", "b", "-x", "--"}},
      {{"-", ""}, "", "-", {"-", ""}},
      {{"--broker"}, "Missing argument for --broker", "-", {}},
      {{"--json", "--broker"}, "Missing argument for --broker", "-", {}},
      {{"--address"}, "Missing argument for --address", "-", {}},
      {{"--frobnicate"}, "Unknown option --frobnicate", "-", {}},
      {{"-x=1"}, "Unknown option -x=1", "-", {}},
      {{"--json=no"}, "Option --json takes no value", "-", {}},
      {{"--session=yes"}, "Option --session takes no value", "-", {}},
      {{"--broker", "--json=no"}, "", "--json=no", {}},
      {{"--", "--json=no"}, "", "-", {"--json=no"}},
  };
  for (const Case &c : cases) {
    const Parsed parsed = parse(c.words);
    // front() on an empty vector is undefined, so the row without words gets a label of its own.
    const std::string line = c.words.empty() ? "(none)" : c.words.front() + "…";
    EXPECT_EQ(parsed.error, c.error) << line;
    if (!c.error.empty()) continue;
    EXPECT_EQ(parsed.broker, c.broker) << line;
    EXPECT_EQ(parsed.operands, c.operands) << line;
  }
}

// Passing false hands the parser no operand list. A lone "--" leaves no word behind it, so it is
// accepted even here.
TEST(CommandLine, ACommandWithoutOperandsRefusesWhatIsLeft) {
  EXPECT_EQ(parse({"--json", "extra"}, false).error, "unexpected argument 'extra'");
  EXPECT_EQ(parse({"--", "-x"}, false).error, "unexpected argument '-x'");
  EXPECT_EQ(parse({"--json", "--"}, false).error, "");
}

TEST(CommandLine, OneBusAtMostTheSystemBusByDefault) {
  struct BusCase {
    Words words;
    std::string error;
    BusKind kind;
    std::string address;
  };
  const std::string several = "give at most one of --system, --session and --address";
  // In rows with an error the kind and address are fillers; the loop moves on before comparing
  // them.
  const std::vector<BusCase> cases{
      {{}, "", BusKind::system, ""},
      {{"--system"}, "", BusKind::system, ""},
      {{"--session"}, "", BusKind::session, ""},
      {{"--address=unix:path=/b"}, "", BusKind::address, "unix:path=/b"},
      {{"--address", "unix:path=/b"}, "", BusKind::address, "unix:path=/b"},
      {{"--address="}, "--address wants a D-Bus address, not nothing", BusKind::system, ""},
      {{"--system", "--session"}, several, BusKind::system, ""},
      {{"--session", "--address", "unix:path=/b"}, several, BusKind::system, ""},
      {{"--system", "--address", "unix:path=/b"}, several, BusKind::system, ""},
  };
  for (const BusCase &c : cases) {
    const Parsed parsed = parse(c.words);
    const std::string line = c.words.empty() ? "(none)" : c.words.front() + "…";
    EXPECT_EQ(parsed.error, c.error) << line;
    if (!c.error.empty()) continue;
    EXPECT_EQ(parsed.bus.kind, c.kind) << line;
    EXPECT_EQ(parsed.bus.address, c.address) << line;
  }
}

TEST(CommandLine, HelpNamesTheCommandAndItsOptions) {
  command_line::Parser parser{"prog cmd", "ARG...", "A command."};
  command_line::BusOptions bus;
  parser.add(bus.entries("Follow"));
  parser.add_version();
  const std::string help = parser.help();
  // The usage line is looked for in two fragments, so the test does not depend on what stands
  // between "[OPTION" and "]".
  for (const char *expected : {"prog cmd [OPTION", "] ARG...", "A command.", "--system", "--session",
                               "--address=ADDRESS", "--version", "-h, --help"})
    EXPECT_NE(help.find(expected), std::string::npos) << expected << " in:\n" << help;
}

}  // namespace
