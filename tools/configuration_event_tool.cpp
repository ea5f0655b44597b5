// SPDX-License-Identifier: MIT
// configuration-event: write and read change strings from the shell.
//
// Each subcommand is one entry in the command table; a new one needs a run
// function and a line of help.
#include "change_string_format.h"
#include "json.h"
#include "log_writer.h"
#include "monitor.h"
#include "sorted_changes.h"
#include "bridge/bridge.h"
#include "record/recorder.h"
#include "record/history_command.h"
#include "view/view.h"

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace {

constexpr const char *program = "configuration-event";
constexpr int exit_failure = 1;
constexpr int exit_usage = 2;

constexpr const char *help_text =
    "Usage: configuration-event COMMAND [--json] [--] [ARGUMENT...]\n"
    "\n"
    "Writes and reads change strings: the text of key and value pairs that a\n"
    "configuration event carries.\n"
    "\n"
    "Commands:\n"
    "  encode KEY=VALUE...  print the change string holding the pairs; each\n"
    "                       argument is split at its first \"=\"\n"
    "  decode [TEXT]        print the pairs of TEXT, or of standard input when\n"
    "                       TEXT is absent, one \"key=value\" a line, sorted by\n"
    "                       key, bytes as they are\n"
    "\n"
    "Options:\n"
    "  --json     encode: print the change string as a JSON string;\n"
    "             decode: print one JSON object of the pairs. The output is\n"
    "             always valid UTF-8: control characters are escaped as JSON\n"
    "             requires, and each byte outside well-formed UTF-8 becomes\n"
    "             U+FFFD (the change string itself keeps every byte).\n"
    "  --         end of options; use it before arguments that begin with \"-\"\n"
    "  -h, --help show this help\n"
    "\n"
    "Exit status: 0 on success, 1 when the input cannot be read, 2 on a usage\n"
    "error.\n";

struct Arguments {
  bool json = false;
  std::vector<const char *> operands;
};

struct GStringFree {
  void operator()(GString *text) const noexcept { g_string_free(text, TRUE); }
};
using GStringPtr = std::unique_ptr<GString, GStringFree>;

int usage_error(const std::string &message) {
  std::fprintf(stderr, "%s: %s (see --help)\n", program, message.c_str());
  return exit_usage;
}

void write_out(std::string_view text) { std::fwrite(text.data(), 1, text.size(), stdout); }

std::string pairs_as_lines(const json::SortedChanges &pairs) {
  std::string out;
  for (const auto &[key, value] : pairs) {
    out += key;
    out += '=';
    out += value;
    out += '\n';
  }
  return out;
}

std::string pairs_as_json(const json::SortedChanges &pairs) {
  std::string out;
  json::append_object(out, pairs);
  out += '\n';
  return out;
}

bool read_all(std::FILE *input, std::string &text) {
  char buffer[65536];
  std::size_t count = 0;
  while ((count = std::fread(buffer, 1, sizeof buffer, input)) > 0) text.append(buffer, count);
  return std::ferror(input) == 0;
}

int run_encode(const Arguments &arguments) {
  if (arguments.operands.empty()) return usage_error("encode: expected at least one KEY=VALUE");
  const GStringPtr text{g_string_new(nullptr)};
  for (const char *operand : arguments.operands) {
    const char *const equals = std::strchr(operand, '=');
    if (equals == nullptr) return usage_error(std::string{"encode: no \"=\" in argument '"} + operand + "'");
    const std::string key(operand, equals);
    configuration_event::change_string::append_pair(*text, key.c_str(), equals + 1);
  }
  std::string out;
  if (arguments.json)
    json::append_string(out, {text->str, text->len});
  else
    out = text->str;
  out += '\n';
  write_out(out);
  return 0;
}

int run_decode(const Arguments &arguments) {
  if (arguments.operands.size() > 1) return usage_error("decode: expected at most one TEXT");
  std::string input;
  if (arguments.operands.empty() && !read_all(stdin, input)) {
    g_critical("cannot read standard input");
    return exit_failure;
  }
  const char *const text = arguments.operands.empty() ? input.c_str() : arguments.operands.front();
  const json::SortedChanges pairs{text};
  write_out(arguments.json ? pairs_as_json(pairs) : pairs_as_lines(pairs));
  return 0;
}

struct Command {
  const char *name;
  int (*run)(const Arguments &);
};

constexpr Command commands[] = {
    {"encode", run_encode},
    {"decode", run_decode},
};

const Command *find_command(std::string_view name) {
  for (const Command &command : commands)
    if (name == command.name) return &command;
  return nullptr;
}

// The commands that parse their own options.
struct OwnCommand {
  const char *name;
  int (*run)(int, char **);
};

constexpr OwnCommand own_commands[] = {
    {"monitor", configuration_event_tool::run_monitor}, {"bridge", configuration_event_tool::run_bridge},
    {"view", configuration_event_tool::run_view},       {"record", configuration_event_tool::run_record},
    {"history", configuration_event_tool::run_history},
};

const OwnCommand *find_own_command(std::string_view name) {
  for (const OwnCommand &command : own_commands)
    if (name == command.name) return &command;
  return nullptr;
}

// A command's log lines name it, as its usage errors do.
std::string log_name(int argc, char **argv) {
  if (argc < 2 || (find_command(argv[1]) == nullptr && find_own_command(argv[1]) == nullptr)) return program;
  return std::string{program} + " " + argv[1];
}

bool is_help(std::string_view argument) { return argument == "--help" || argument == "-h"; }

// Returns an empty message on success.
std::string parse_arguments(int argc, char **argv, int first, Arguments &arguments) {
  bool options_done = false;
  for (int index = first; index < argc; ++index) {
    const std::string_view argument{argv[index]};
    if (options_done || argument.size() < 2 || argument[0] != '-') {
      arguments.operands.push_back(argv[index]);
    } else if (argument == "--") {
      options_done = true;
    } else if (argument == "--json") {
      arguments.json = true;
    } else {
      return "unknown option '" + std::string{argument} + "'";
    }
  }
  return {};
}

bool wants_help(int argc, char **argv) {
  for (int index = 1; index < argc; ++index) {
    if (std::string_view{argv[index]} == "--") return false;
    if (is_help(argv[index])) return true;
  }
  return false;
}

}  // namespace

int main(int argc, char **argv) {
  program_log::install(log_name(argc, argv).c_str());
  if (wants_help(argc, argv)) {
    write_out(help_text);
    write_out(configuration_event_tool::monitor_help);
    write_out(configuration_event_tool::bridge_help);
    write_out(configuration_event_tool::view_help);
    write_out(configuration_event_tool::record_help);
    write_out(configuration_event_tool::history_help);
    return 0;
  }
  if (argc < 2) return usage_error("expected a command");
  if (const OwnCommand *const own = find_own_command(argv[1])) return own->run(argc - 2, argv + 2);
  const Command *const command = find_command(argv[1]);
  if (command == nullptr) return usage_error(std::string{"unknown command '"} + argv[1] + "'");
  Arguments arguments;
  const std::string problem = parse_arguments(argc, argv, 2, arguments);
  if (!problem.empty()) return usage_error(std::string{command->name} + ": " + problem);
  return command->run(arguments);
}
