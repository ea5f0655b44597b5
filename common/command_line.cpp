// SPDX-License-Identifier: MIT
#include "command_line.h"

#include "configuration_event_version.h"

#include <cstdio>
#include <string_view>

namespace command_line {
namespace {

// Wraps GLib's GOption so that a command describes its options as entries, parses once and gets
// plain strings back, where an empty string means success. Entries hold bare pointers to the
// variables that parsing fills, so those variables must stay in place until the parser is done.
// Entries are added first, then parsing fills the variables, and only then do the bus choice and
// the version flag mean anything. The all-null entry here ends each entry array, since GOption
// reads until it meets a null name.
constexpr GOptionEntry end_of_entries{nullptr, 0, 0, G_OPTION_ARG_NONE, nullptr, nullptr, nullptr};

struct ErrorFree {
  void operator()(GError *error) const noexcept { g_error_free(error); }
};

}  // namespace

int usage_error(const char *program, const std::string &message) {
  std::fprintf(stderr, "%s: %s (see --help)\n", program, message.c_str());
  return exit_usage;
}

int print_version(const char *program) {
  std::printf("%s %s\n", program, CONFIGURATION_EVENT_VERSION);
  return 0;
}

// GOption copies the entry but not its strings, so name and description must outlive the parser's
// use of them, as must set.
GOptionEntry flag_entry(const char *name, gboolean *set, const char *description) {
  return {name, 0, 0, G_OPTION_ARG_NONE, set, description, nullptr};
}

// FILENAME, not STRING: the bytes as given, never converted from the locale.
GOptionEntry text_entry(const char *name, Text &text, const char *description, const char *value_name) {
  return {name, 0, 0, G_OPTION_ARG_FILENAME, text.slot(), description, value_name};
}

// The descriptions live in the object because the entries point into them. Calling this again or
// moving the object could leave earlier entries dangling.
std::vector<GOptionEntry> BusOptions::entries(const std::string &what) {
  descriptions_[0] = what + " the system bus (the default)";
  descriptions_[1] = what + " the session bus";
  descriptions_[2] = what + " the bus at the D-Bus address ADDRESS";
  return {flag_entry("system", &system_, descriptions_[0].c_str()),
          flag_entry("session", &session_, descriptions_[1].c_str()),
          text_entry("address", address_, descriptions_[2].c_str(), "ADDRESS")};
}

// Call after parsing. On an error the message is returned and bus is left untouched.
std::string BusOptions::resolve(Bus &bus) const {
  // Each choice counts as 1, so --session with --address makes 2 and is refused.
  if ((system_ ? 1 : 0) + (session_ ? 1 : 0) + (address_.given() ? 1 : 0) > 1)
    return "give at most one of --system, --session and --address";
  if (address_.given() && *address_.c_str() == '\0') return "--address wants a D-Bus address, not nothing";
  // With no option given, the choice falls through to the system bus, just as with --system.
  bus.kind = session_ ? BusKind::session : address_.given() ? BusKind::address : BusKind::system;
  bus.address = address_.str();
  return {};
}

Parser::Parser(const char *program, const char *parameters, const char *summary, gpointer callback_data)
    : program_(program),
      context_(g_option_context_new(parameters)),
      group_(g_option_group_new(nullptr, nullptr, nullptr, callback_data, nullptr)) {
  // The context takes ownership of the group, so group_ is only borrowed and must not be freed
  // separately.
  g_option_context_set_main_group(context_.get(), group_);
  if (summary != nullptr) g_option_context_set_summary(context_.get(), summary);
  const GOptionEntry remaining[] = {
      {G_OPTION_REMAINING, 0, 0, G_OPTION_ARG_FILENAME_ARRAY, &remaining_, nullptr, nullptr}, end_of_entries};
  g_option_group_add_entries(group_, remaining);
}

// Sorts the long names into flags and options with a value, which flag_with_value needs to walk
// the arguments. Entries handed to GOption by another route would be unknown to that check.
void Parser::add(const std::vector<GOptionEntry> &entries) {
  for (const GOptionEntry &entry : entries) {
    const bool flag = entry.arg == G_OPTION_ARG_NONE ||
                      (entry.arg == G_OPTION_ARG_CALLBACK && (entry.flags & G_OPTION_FLAG_NO_ARG) != 0);
    (flag ? flags_ : valued_).insert(entry.long_name);
  }
  std::vector<GOptionEntry> terminated = entries;
  terminated.push_back(end_of_entries);
  g_option_group_add_entries(group_, terminated.data());
}

void Parser::add_version() { add({flag_entry("version", &version_, "Print the version and exit")}); }

void Parser::set_description(const char *text) { g_option_context_set_description(context_.get(), text); }

std::string Parser::help() const {
  g_set_prgname(program_.c_str());
  gchar *const text = g_option_context_get_help(context_.get(), TRUE, nullptr);
  // Copied so that GLib's allocation can be freed here.
  std::string help = text;
  g_free(text);
  return help;
}

// Finds a flag written with a value, such as --version=1, before GOption sees the arguments.
// Unknown names pass through, leaving GOption to report them.
std::string Parser::flag_with_value(int argc, char **argv) const {
  for (int index = 0; index < argc; ++index) {
    const std::string_view argument{argv[index]};
    if (argument == "--") break;
    if (argument.substr(0, 2) != "--") continue;
    const std::size_t equals = argument.find('=');
    // For "--address=x" the equals sign is at 9, so 7 characters after the dashes give "address".
    const std::string name{argument.substr(2, equals == std::string_view::npos ? argument.npos : equals - 2)};
    if (equals != std::string_view::npos && flags_.count(name) != 0)
      return "Option --" + name + " takes no value";
    // Skipping the value keeps "--address --version=1" from being taken for a misused flag.
    if (equals == std::string_view::npos && valued_.count(name) != 0) ++index;  // its value, whatever it looks like
  }
  return {};
}

std::string Parser::parse(int argc, char **argv, std::vector<std::string> *operands) {
  const std::string flag = flag_with_value(argc, argv);
  if (!flag.empty()) return flag;
  // The usage line of --help names the command.
  g_set_prgname(program_.c_str());
  // GOption takes out what it parses: it works on a copy, after the
  // program's name.
  std::vector<gchar *> arguments{program_.data()};
  // argv holds no program name here; GOption skips the first element, so program_ fills that
  // place.
  arguments.insert(arguments.end(), argv, argv + argc);
  int count = static_cast<int>(arguments.size());
  gchar **vector = arguments.data();
  GError *raw = nullptr;
  const bool parsed = g_option_context_parse(context_.get(), &count, &vector, &raw);
  // Ownership is taken before any return, so the operand array is released by its owner;
  // remaining_ still points at it for the loop below.
  remaining_owner_.reset(remaining_);
  if (!parsed) {
    const std::unique_ptr<GError, ErrorFree> error{raw};
    return error->message;
  }
  for (gchar **operand = remaining_; operand != nullptr && *operand != nullptr; ++operand) {
    // Null operands means that the command takes none, so the first one found is an error.
    if (operands == nullptr) return std::string{"unexpected argument '"} + *operand + "'";
    operands->emplace_back(*operand);
  }
  return {};
}

// An empty result tells the caller to carry on; a number is the exit status to return. Parse
// errors come before --version, so a bad option beside it is still reported.
std::optional<int> Parser::run(int argc, char **argv, std::vector<std::string> *operands) {
  const std::string problem = parse(argc, argv, operands);
  if (!problem.empty()) return usage_error(program_.c_str(), problem);
  if (version_) return print_version(program_.c_str());
  return std::nullopt;
}

}  // namespace command_line
