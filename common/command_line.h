// SPDX-License-Identifier: MIT
// The programs' command lines, all parsed by GOption the same way:
// "--opt=value" and "--opt value", "--" ends the options, -h/--help prints
// GOption's help, and a usage error is one line, "PROGRAM: MESSAGE (see
// --help)", and exit status 2.
#ifndef CONFIGURATION_EVENT_COMMAND_LINE_H
#define CONFIGURATION_EVENT_COMMAND_LINE_H

#include <glib.h>

#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace command_line {

inline constexpr int exit_usage = 2;

// Prints "PROGRAM: MESSAGE (see --help)" on stderr; returns exit_usage.
int usage_error(const char *program, const std::string &message);

// Prints "PROGRAM VERSION" on stdout; returns 0.
int print_version(const char *program);

// An option's text as GOption leaves it (its bytes as given): the entry
// writes into slot().
class Text {
 public:
  Text() = default;
  ~Text() { g_free(value_); }
  Text(const Text &) = delete;
  Text &operator=(const Text &) = delete;

  gchar **slot() noexcept { return &value_; }
  bool given() const noexcept { return value_ != nullptr; }
  std::string str() const { return value_ != nullptr ? value_ : ""; }
  const char *c_str() const noexcept { return value_; }

 private:
  gchar *value_ = nullptr;
};

// A flag or a text option's entry.
GOptionEntry flag_entry(const char *name, gboolean *set, const char *description);
GOptionEntry text_entry(const char *name, Text &text, const char *description, const char *value_name);

enum class BusKind { system, session, address };

struct Bus {
  BusKind kind = BusKind::system;
  std::string address;  // with BusKind::address
};

// --system (the default), --session, --address ADDRESS: at most one.
class BusOptions {
 public:
  BusOptions() = default;
  BusOptions(const BusOptions &) = delete;
  BusOptions &operator=(const BusOptions &) = delete;

  // `what` says what the program does on the bus: "Follow", "Serve on".
  std::vector<GOptionEntry> entries(const std::string &what);
  // "" with *bus set, or what is wrong.
  std::string resolve(Bus &bus) const;

 private:
  gboolean system_ = FALSE;
  gboolean session_ = FALSE;
  Text address_;
  std::string descriptions_[3];
};

struct ContextFree {
  void operator()(GOptionContext *context) const noexcept { g_option_context_free(context); }
};

// One program's or command's options. PROGRAM names it in messages and in
// the help's usage line; PARAMETERS follows the options there ("KEY=VALUE...",
// or nullptr); SUMMARY is the help's text before the options.
class Parser {
 public:
  Parser(const char *program, const char *parameters, const char *summary, gpointer callback_data = nullptr);
  Parser(const Parser &) = delete;
  Parser &operator=(const Parser &) = delete;

  const char *program() const noexcept { return program_.c_str(); }
  void add(const std::vector<GOptionEntry> &entries);
  // --version, which run() answers.
  void add_version();
  void set_description(const char *text);
  std::string help() const;

  // argv holds the arguments after the program's or command's name.
  // "" on success, else the usage error's message. What is not an option
  // goes to *operands; without operands, anything left is an error.
  std::string parse(int argc, char **argv, std::vector<std::string> *operands = nullptr);

  // parse(), and what ends the program: the exit status of a usage error
  // (reported) or of --version (printed); nullopt to go on.
  std::optional<int> run(int argc, char **argv, std::vector<std::string> *operands = nullptr);

 private:
  // GOption takes "--flag=anything" as "--flag": refused instead, so that
  // "--json=no" does not mean yes.
  std::string flag_with_value(int argc, char **argv) const;

  struct StrvFree {
    void operator()(gchar **strings) const noexcept { g_strfreev(strings); }
  };

  std::string program_;
  std::unique_ptr<GOptionContext, ContextFree> context_;
  GOptionGroup *group_;  // the context's
  gboolean version_ = FALSE;
  std::set<std::string> flags_;   // the options that take no value
  std::set<std::string> valued_;  // and those that do
  gchar **remaining_ = nullptr;  // freed by remaining_owner_
  std::unique_ptr<gchar *, StrvFree> remaining_owner_;
};

}  // namespace command_line

#endif  // CONFIGURATION_EVENT_COMMAND_LINE_H
