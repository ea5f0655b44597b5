// SPDX-License-Identifier: MIT
// configuration-event monitor: follows the event service on a bus (see
// follow/follower.h, which decides what to believe) and prints its
// declarations as they come and go, and each event with its change string
// parsed.
#include "monitor.h"

#include "command_line.h"
#include "event_service_protocol.h"
#include "follower.h"
#include "monitor_output.h"
#include "sorted_changes.h"

#include <glib-unix.h>

#include <csignal>
#include <cstdio>
#include <map>
#include <memory>
#include <optional>

namespace configuration_event_tool {

namespace {

// Reads the options, then runs a GLib main loop in which a follower reports what it sees to a
// Printer. The Printer has monitor_output format declarations and events and writes the result to
// standard output, while notices about the service and the connection go to the GLib log. The loop
// ends on SIGINT or SIGTERM, or when the Printer records a failure status and quits it; monitor()
// returns that status, which is 0 if none was recorded.
constexpr const char *program = "configuration-event monitor";
constexpr int exit_failure = 1;

constexpr const char *summary =
    "Follows the event service on a D-Bus bus, the owner of\n"
    EVENT_SERVICE_BUS_NAME ": prints the declarations it has, then each one\n"
    "declared or withdrawn (\"declared ID: SOURCE by OWNER (uid UID, pid PID)\",\n"
    "\"withdrawn ID: SOURCE\") and each event, numbered by arrival (\"event N from\n"
    "ID: KEY=VALUE...\" without the raw change string and data, then the parsed\n"
    "changes indented, sorted by key). Backslashes, control characters and bytes\n"
    "that are not UTF-8 are escaped (\\\\ \\n \\t \\xHH), and so are \"=\" in keys\n"
    "and spaces in headers (\\x3d, \\x20): each line is one header or one pair.\n"
    "\n"
    "Signals that do not come from the service's owner, on one of its\n"
    "declarations, with that declaration's id, are ignored with a warning. When\n"
    "the service goes away, says so and waits for it to come back; when the\n"
    "connection to the bus goes, says so and connects again. Runs until\n"
    "interrupted (SIGINT or SIGTERM).";

struct LoopUnref {
  void operator()(GMainLoop *loop) const noexcept { g_main_loop_unref(loop); }
};
using LoopPtr = std::unique_ptr<GMainLoop, LoopUnref>;

struct Options {
  command_line::Bus bus;
  // gboolean is an int, not a bool: parse() hands the addresses of these two fields to
  // flag_entry().
  gboolean json = FALSE;
  gboolean exit_on_disconnect = FALSE;
};

void write_out(const std::string &text) {
  if (text.empty()) return;
  std::fwrite(text.data(), 1, text.size(), stdout);
  // Standard output is usually block-buffered when it is a pipe or a file; without the flush a
  // reader there would get events late.
  std::fflush(stdout);
}

// The exit status when the command line ends the monitor, else nullopt.
std::optional<int> parse(int argc, char **argv, Options &options) {
  command_line::Parser parser{program, nullptr, summary};
  command_line::BusOptions bus;
  parser.add(bus.entries("Follow"));
  parser.add({command_line::flag_entry("json", &options.json,
                                       "Print one JSON object a line, always valid UTF-8: each byte outside "
                                       "well-formed UTF-8 becomes U+FFFD (the raw change string keeps the exact "
                                       "bytes, escaped)"),
              command_line::flag_entry("exit-on-disconnect", &options.exit_on_disconnect,
                                       "Exit with status 1 when the service or the bus connection goes away")});
  if (const auto status = parser.run(argc, argv)) return status;
  // This has to wait until the parser has run, since bus gets its values from the command line. A
  // text that is not empty describes a problem and becomes a usage error.
  const std::string problem = bus.resolve(options.bus);
  if (!problem.empty()) return command_line::usage_error(program, problem);
  return std::nullopt;
}

// "service/object/interface" from the layout's fixed values, or "-".
std::string source_name(const follow::Declaration &declaration) {
  std::map<std::string, std::string> fixed;
  // Goes through a map so that the name's parts come out in the order below, whatever their order
  // in the layout. Should a key come twice, the last value counts.
  for (const follow::LayoutEntry &entry : declaration.layout)
    if (entry.fixed) fixed[entry.key] = entry.value;
  std::string name;
  for (const char *part : {"service", "object", "interface"}) {
    const auto found = fixed.find(part);
    // A part that is not fixed is left out together with its slash: service "a" and interface "c"
    // without an object give "a/c".
    if (found == fixed.end()) continue;
    if (!name.empty()) name += '/';
    name += found->second;
  }
  return name.empty() ? "-" : name;
}

monitor_output::Source source_of(const follow::Declaration &declaration) {
  return {declaration.id, source_name(declaration), declaration.owner, declaration.uid, declaration.pid};
}

// Prints what the follower sees; stops the loop when the monitor is done.
class Printer final : public follow::Listener {
 public:
  Printer(const Options &options, GMainLoop *loop) : options_(options), loop_(loop) {}

  // The follower needs the printer when it is constructed, so the printer can learn of the
  // follower only afterwards. Until then own_name() gives an empty name.
  void attach(const follow::Follower &follower) noexcept { follower_ = &follower; }
  int status() const noexcept { return status_; }

  void declared(const follow::Declaration &declaration) override {
    write_out(monitor_output::declared(source_of(declaration), options_.json));
  }

  void withdrawn(const follow::Declaration &declaration) override {
    write_out(monitor_output::withdrawn(source_of(declaration), options_.json));
  }

  void event(const follow::Declaration &declaration, const follow::Pairs &values) override {
    const monitor_output::Source source = source_of(declaration);
    monitor_output::Event event;
    // Counts before use, so the first event is number 1. The count belongs to the Printer and goes
    // on when the service or the connection comes back.
    event.number = ++events_;
    event.source = &source;
    event.values = values;
    const std::string *const changes = json::change_string_of(values);
    // The pairs of parsed are views into a table it owns, so it stays in scope until the event is
    // written.
    const json::SortedChanges parsed{changes != nullptr ? changes->c_str() : nullptr};
    event.changes.assign(parsed.begin(), parsed.end());
    write_out(monitor_output::event(event, options_.json));
  }

  void following(const std::string &owner) override {
    g_message("following %s (%s) as %s", EVENT_SERVICE_BUS_NAME, owner.c_str(), own_name().c_str());
  }

  // Only a service that was there can go away.
  void absent(bool went_away) override {
    if (!went_away) {
      g_message("waiting for %s as %s", EVENT_SERVICE_BUS_NAME, own_name().c_str());
      return;
    }
    if (!options_.exit_on_disconnect) {
      g_message("the event service (%s) went away; waiting for it to come back", EVENT_SERVICE_BUS_NAME);
      return;
    }
    g_critical("the event service (%s) went away; exiting", EVENT_SERVICE_BUS_NAME);
    stop(exit_failure);
  }

  // Without a retry there is nothing left to wait for, so the monitor ends with status 1 whatever
  // the options say. With one, only --exit-on-disconnect ends it; otherwise the loop keeps
  // running.
  void disconnected(const std::string &reason, bool retrying) override {
    if (!retrying) {
      g_critical("cannot follow events on the bus: %s", reason.c_str());
      stop(exit_failure);
    } else if (options_.exit_on_disconnect) {
      g_critical("the bus connection is gone (%s); exiting", reason.c_str());
      stop(exit_failure);
    } else {
      g_warning("the bus connection is gone (%s); connecting again", reason.c_str());
    }
  }

  // The text is passed as an argument, not as the format, so a percent sign in it is printed as it
  // stands.
  void warning(const std::string &text) override { g_warning("%s", text.c_str()); }

  // Waiting would show nothing: the bus keeps the events from us.
  void refused(const std::string &why) override {
    g_critical("%s", why.c_str());
    stop(exit_failure);
  }

 private:
  std::string own_name() const { return follower_ != nullptr ? follower_->unique_name() : ""; }

  // Quitting only makes g_main_loop_run() return once the current dispatch is over; the callback
  // that called this still runs to its end. The status is picked up by monitor() after that.
  void stop(int status) {
    status_ = status;
    g_main_loop_quit(loop_);
  }

  // Held by reference, so the options must outlive the printer; they live in run_monitor().
  const Options &options_;
  GMainLoop *const loop_;
  const follow::Follower *follower_ = nullptr;
  guint64 events_ = 0;
  int status_ = 0;
};

// Leaves the printer's status alone, so an interrupted monitor that had no failure exits with 0.
// The source is kept because StopSignal's destructor removes it by its id, which must still exist
// then.
gboolean on_stop_signal(gpointer data) noexcept {
  g_main_loop_quit(static_cast<GMainLoop *>(data));
  return G_SOURCE_CONTINUE;
}

// A signal handler of the loop, removed when this goes.
class StopSignal {
 public:
  StopSignal(int signal, GMainLoop *loop) : id_(g_unix_signal_add(signal, on_stop_signal, loop)) {}
  ~StopSignal() { g_source_remove(id_); }
  StopSignal(const StopSignal &) = delete;
  StopSignal &operator=(const StopSignal &) = delete;

 private:
  const guint id_;
};

int monitor(const Options &options) {
  // A null context means the default one, which the follower is also given and to which
  // g_unix_signal_add() attaches its sources, so this one loop serves them all.
  const LoopPtr loop{g_main_loop_new(nullptr, FALSE)};
  // The order of these objects matters: the printer holds a pointer to the loop and the follower
  // is given the printer, and destruction in reverse order takes each user down before what it
  // uses.
  Printer printer{options, loop.get()};
  follow::Follower follower{options.bus, g_main_context_default(), printer};
  printer.attach(follower);
  std::string why;
  if (!follower.start(why)) {
    g_critical("cannot follow events on %s", why.c_str());
    return exit_failure;
  }
  // Declared last, so the handlers are removed first, while the loop they point to still exists.
  const StopSignal interrupt{SIGINT, loop.get()};
  const StopSignal terminate{SIGTERM, loop.get()};
  g_main_loop_run(loop.get());
  return printer.status();
}

}  // namespace

int run_monitor(int argc, char **argv) noexcept {
  Options options;
  // This asks whether there is a status, not whether it is nonzero: a status of 0 ends the program
  // here as well.
  if (const auto status = parse(argc, argv, options)) return *status;
  return monitor(options);
}

}  // namespace configuration_event_tool
