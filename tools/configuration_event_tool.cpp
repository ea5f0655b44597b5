// configuration-event: write and read change strings from the shell.
//
// Each subcommand is one entry in the command table; a new one needs a run
// function and a line of help.
#include "change_string_format.h"
#include "configuration_event.h"
#include "monitor.h"
#include "bridge/bridge.h"

#include <algorithm>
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
    "             decode: print one JSON object of the pairs. Control characters\n"
    "             are escaped as JSON requires; a byte that is not part of valid\n"
    "             UTF-8 is written as \\u00XX with the byte's value XX, so it\n"
    "             reads back as the character U+00XX.\n"
    "  --         end of options; use it before arguments that begin with \"-\"\n"
    "  -h, --help show this help\n"
    "\n"
    "Exit status: 0 on success, 1 when the input cannot be read, 2 on a usage\n"
    "error.\n";

struct Arguments {
  bool json = false;
  std::vector<const char *> operands;
};

struct HashTableUnref {
  void operator()(GHashTable *table) const noexcept { g_hash_table_unref(table); }
};
using HashTablePtr = std::unique_ptr<GHashTable, HashTableUnref>;

struct GStringFree {
  void operator()(GString *text) const noexcept { g_string_free(text, TRUE); }
};
using GStringPtr = std::unique_ptr<GString, GStringFree>;

int usage_error(const std::string &message) {
  std::fprintf(stderr, "%s: %s (see --help)\n", program, message.c_str());
  return exit_usage;
}

void write_out(std::string_view text) { std::fwrite(text.data(), 1, text.size(), stdout); }

void append_json_byte_escape(std::string &out, unsigned char byte) {
  char escape[7];
  std::snprintf(escape, sizeof escape, "\\u%04x", static_cast<unsigned>(byte));
  out += escape;
}

void append_json_ascii(std::string &out, char byte) {
  switch (byte) {
    case '"': out += "\\\""; return;
    case '\\': out += "\\\\"; return;
    case '\b': out += "\\b"; return;
    case '\f': out += "\\f"; return;
    case '\n': out += "\\n"; return;
    case '\r': out += "\\r"; return;
    case '\t': out += "\\t"; return;
    default: break;
  }
  if (static_cast<unsigned char>(byte) < 0x20)
    append_json_byte_escape(out, static_cast<unsigned char>(byte));
  else
    out += byte;
}

// Valid UTF-8 stays as it is; each byte that breaks it becomes \u00XX.
void append_json_string(std::string &out, const char *text) {
  out += '"';
  const char *const end = text + std::strlen(text);
  for (const char *from = text; from < end;) {
    const gchar *valid_end = nullptr;
    g_utf8_validate_len(from, static_cast<gsize>(end - from), &valid_end);
    for (; from < valid_end; ++from) {
      if (static_cast<unsigned char>(*from) < 0x80)
        append_json_ascii(out, *from);
      else
        out += *from;
    }
    if (from < end) append_json_byte_escape(out, static_cast<unsigned char>(*from++));
  }
  out += '"';
}

std::vector<std::pair<const char *, const char *>> sorted_pairs(GHashTable *table) {
  std::vector<std::pair<const char *, const char *>> pairs;
  GHashTableIter iter;
  gpointer key = nullptr;
  gpointer value = nullptr;
  g_hash_table_iter_init(&iter, table);
  while (g_hash_table_iter_next(&iter, &key, &value))
    pairs.emplace_back(static_cast<const char *>(key), static_cast<const char *>(value));
  std::sort(pairs.begin(), pairs.end(),
            [](const auto &left, const auto &right) { return std::strcmp(left.first, right.first) < 0; });
  return pairs;
}

std::string pairs_as_lines(GHashTable *table) {
  std::string out;
  for (const auto &[key, value] : sorted_pairs(table)) {
    out += key;
    out += '=';
    out += value;
    out += '\n';
  }
  return out;
}

std::string pairs_as_json(GHashTable *table) {
  std::string out = "{";
  for (const auto &[key, value] : sorted_pairs(table)) {
    if (out.size() > 1) out += ',';
    append_json_string(out, key);
    out += ':';
    append_json_string(out, value);
  }
  out += "}\n";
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
    append_json_string(out, text->str);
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
    std::fprintf(stderr, "%s: decode: cannot read standard input\n", program);
    return exit_failure;
  }
  const char *const text = arguments.operands.empty() ? input.c_str() : arguments.operands.front();
  const HashTablePtr table{configuration_event_get_hashtable_from_change_string(text)};
  write_out(arguments.json ? pairs_as_json(table.get()) : pairs_as_lines(table.get()));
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
  if (wants_help(argc, argv)) {
    write_out(help_text);
    write_out(configuration_event_tool::monitor_help);
    write_out(configuration_event_tool::bridge_help);
    return 0;
  }
  if (argc < 2) return usage_error("expected a command");
  // The monitor has options of its own.
  if (std::string_view{argv[1]} == "monitor") return configuration_event_tool::run_monitor(argc - 2, argv + 2);
  if (std::string_view{argv[1]} == "bridge") return configuration_event_tool::run_bridge(argc - 2, argv + 2);
  const Command *const command = find_command(argv[1]);
  if (command == nullptr) return usage_error(std::string{"unknown command '"} + argv[1] + "'");
  Arguments arguments;
  const std::string problem = parse_arguments(argc, argv, 2, arguments);
  if (!problem.empty()) return usage_error(std::string{command->name} + ": " + problem);
  return command->run(arguments);
}
