// SPDX-License-Identifier: MIT
// configuration-event: write and read change strings from the shell, and
// run the fleet's commands (monitor, bridge, view, record, history).
//
// Each command is one entry in the command table; a new one needs a run
// function and a line of help. Each command parses its own options.
#include "change_string_format.h"
#include "command_line.h"
#include "json.h"
#include "log_writer.h"
#include "monitor.h"
#include "sorted_changes.h"
#include "bridge/bridge.h"
#include "record/recorder.h"
#include "record/history_command.h"
#include "view/view.h"

#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace {

// Dispatches the command line to one of the tool's commands and implements two of them, encode and
// decode. main sets the log name, then either handles top-level options or looks the first
// argument up in the command table and passes on the arguments after it. The same table supplies
// the help text and the log name. encode and decode share their option parsing, build their whole
// output in memory and write it to standard output at the end.
constexpr const char *program = "configuration-event";
constexpr int exit_failure = 1;

constexpr const char *json_help = "Print JSON, always valid UTF-8";

// What --json prints, after each command's own text.
constexpr const char *json_output_help =
    " The output is always valid UTF-8: control\n"
    "characters are escaped as JSON requires, and each byte outside\n"
    "well-formed UTF-8 becomes U+FFFD (the change string itself keeps every\n"
    "byte).";

constexpr const char *encode_summary =
    "Prints the change string holding the pairs, in the order given: the text\n"
    "of key and value pairs that a configuration event carries. Each argument\n"
    "is split at its first \"=\"; a key may not be empty (an argument such as\n"
    "\"=v\" is refused: decode would drop the pair). Use \"--\" before pairs\n"
    "that begin with \"-\".\n"
    "\n"
    "--json prints the change string as a JSON string.";

constexpr const char *decode_summary =
    "Prints the pairs of TEXT, or of standard input when TEXT is absent, one\n"
    "\"key=value\" a line, sorted by key, bytes as they are. Reading is\n"
    "forgiving: text outside quotes is skipped, empty pairs, pairs without \"=\"\n"
    "and pairs with an empty key are ignored, and of two equal keys the later\n"
    "wins.\n"
    "\n"
    "--json prints one JSON object of the pairs.";

constexpr const char *exit_status_help =
    "Exit status: 0 on success, 1 when the input cannot be read, 2 on a usage\n"
    "error.";

struct GStringFree {
  // TRUE frees the character data along with the GString itself.
  void operator()(GString *text) const noexcept { g_string_free(text, TRUE); }
};
using GStringPtr = std::unique_ptr<GString, GStringFree>;

void write_out(std::string_view text) { std::fwrite(text.data(), 1, text.size(), stdout); }

// Nothing is escaped, so a value that holds a newline spans several lines; the JSON form keeps
// such pairs apart.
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
  // fread returns 0 both at the end and on an error; only ferror tells them apart.
  return std::ferror(input) == 0;
}

// encode's and decode's options: --json, and the operands.
struct Arguments {
  // GLib's int-sized gboolean rather than bool, because its address is handed to flag_entry for
  // the parser to fill.
  gboolean json = FALSE;
  std::vector<std::string> operands;
};

// An empty result means go on with the filled arguments; a value is the exit status that the
// caller returns at once.
std::optional<int> parse_change_command(const char *name, const char *parameters, const char *summary, int argc,
                                        char **argv, Arguments &arguments) {
  // Declared before the parser, which is given a pointer into it, so the text outlives the parser.
  const std::string help = std::string{summary} + json_output_help;
  command_line::Parser parser{name, parameters, help.c_str()};
  parser.add({command_line::flag_entry("json", &arguments.json, json_help)});
  parser.set_description(exit_status_help);
  return parser.run(argc, argv, &arguments.operands);
}

// "" with the pairs' text in *text, or what is wrong with an argument.
std::string encode_pairs(const std::vector<std::string> &operands, GString &text) {
  for (const std::string &operand : operands) {
    // Only the first "=" splits: "a=b=c" gives key "a" and value "b=c".
    const std::size_t equals = operand.find('=');
    if (equals == std::string::npos) return "no \"=\" in argument '" + operand + "'";
    if (equals == 0) return "empty key in argument '" + operand + "'";
    const std::string key = operand.substr(0, equals);
    // For "k=" the value pointer lands on the operand's terminating NUL, which makes an empty
    // value. Pairs before a bad operand are already in text by the time it is found, so the text
    // is of use only when the returned message is empty.
    configuration_event::change_string::append_pair(text, key.c_str(), operand.c_str() + equals + 1);
  }
  return {};
}

int run_encode(int argc, char **argv) {
  constexpr const char *name = "configuration-event encode";
  Arguments arguments;
  if (const auto status = parse_change_command(name, "KEY=VALUE...", encode_summary, argc, argv, arguments))
    return *status;
  if (arguments.operands.empty()) return command_line::usage_error(name, "expected at least one KEY=VALUE");
  const GStringPtr text{g_string_new(nullptr)};
  const std::string problem = encode_pairs(arguments.operands, *text);
  // Checked before anything is written, so a bad argument leaves standard output empty.
  if (!problem.empty()) return command_line::usage_error(name, problem);
  std::string out;
  if (arguments.json)
    json::append_string(out, {text->str, text->len});
  else
    out = text->str;
  // Ends the line in both forms; it is not part of the change string.
  out += '\n';
  write_out(out);
  return 0;
}

int run_decode(int argc, char **argv) {
  constexpr const char *name = "configuration-event decode";
  Arguments arguments;
  if (const auto status = parse_change_command(name, "[TEXT]", decode_summary, argc, argv, arguments))
    return *status;
  if (arguments.operands.size() > 1) return command_line::usage_error(name, "expected at most one TEXT");
  std::string input;
  // Standard input is read only when no operand was given. An empty argument still counts as TEXT
  // and decodes to no pairs.
  if (arguments.operands.empty() && !read_all(stdin, input)) {
    g_critical("cannot read standard input");
    return exit_failure;
  }
  // Refers to whichever string holds the text without copying it; both live until the function
  // returns.
  const std::string &text = arguments.operands.empty() ? input : arguments.operands.front();
  // Passed as a C string, so the text ends at the first NUL byte that standard input may hold.
  const json::SortedChanges pairs{text.c_str()};
  write_out(arguments.json ? pairs_as_json(pairs) : pairs_as_lines(pairs));
  return 0;
}

// run gets only the arguments after the command's name, so argv[0] is already the first option or
// operand, and its result becomes the process's exit status.
struct Command {
  const char *name;
  int (*run)(int argc, char **argv);
  const char *summary;
};

constexpr Command commands[] = {
    {"encode", run_encode, "print the change string holding KEY=VALUE pairs"},
    {"decode", run_decode, "print the pairs of a change string, one a line"},
    {"monitor", configuration_event_tool::run_monitor, "follow the event service on a bus and print its events"},
    {"bridge", configuration_event_tool::run_bridge, "publish the event service's events to an MQTT broker"},
    {"view", configuration_event_tool::run_view, "serve the fleet page and relay its MQTT to the broker"},
    {"record", configuration_event_tool::run_record, "store the fleet's events from the broker in a database"},
    {"history", configuration_event_tool::run_history, "list what the recorder stored, or the entries as of a time"},
};

// Matches the whole name, with no abbreviations; nullptr when the table has no such command.
const Command *find_command(std::string_view name) {
  for (const Command &command : commands)
    if (name == command.name) return &command;
  return nullptr;
}

std::string commands_help() {
  std::string help = "Writes and reads change strings, follows the events of the machine's event\n"
                     "service and carries them through an MQTT broker.\n\nCommands:\n";
  for (const Command &command : commands) {
    std::string line = std::string{"  "} + command.name;
    // Pads the name into a column: "  encode" has 8 characters and gets 4 spaces. resize also
    // cuts, so a name of more than 10 characters would lose its end, and one of exactly 10 would
    // touch its summary.
    line.resize(12, ' ');
    help += line + command.summary + "\n";
  }
  return help + "\nEach command has its options: configuration-event COMMAND --help.";
}

// A command's log lines name it, as its usage errors do.
std::string log_name(int argc, char **argv) {
  // An option or an unknown word is not taken into the log name; those cases log under the plain
  // program name.
  if (argc < 2 || find_command(argv[1]) == nullptr) return program;
  return std::string{program} + " " + argv[1];
}

// Without a command: --help, --version, or a usage error.
int run_top_level(int argc, char **argv) {
  const std::string summary = commands_help();
  command_line::Parser parser{program, "COMMAND [ARGUMENT...]", summary.c_str()};
  parser.add_version();
  parser.set_description(exit_status_help);
  // The parser gives a status when there is nothing left to do. Otherwise, as with no arguments at
  // all, a command is still missing.
  if (const auto status = parser.run(argc, argv)) return *status;
  return command_line::usage_error(program, "expected a command");
}

}  // namespace

int main(int argc, char **argv) {
  // Installed before any dispatch, so that messages logged by the commands already go out under
  // the right name.
  program_log::install(log_name(argc, argv).c_str());
  // Top-level options drop only the program's name, a command drops its own name too: for
  // "configuration-event encode a=1" argc is 3, and run_encode gets argc 1 with "a=1" as argv[0].
  // An empty first argument does not begin with '-' and ends as an unknown command.
  if (argc < 2 || argv[1][0] == '-') return run_top_level(argc - 1, argv + 1);
  const Command *const command = find_command(argv[1]);
  if (command == nullptr) return command_line::usage_error(program, std::string{"unknown command '"} + argv[1] + "'");
  return command->run(argc - 2, argv + 2);
}
