// SPDX-License-Identifier: MIT
#include "history_command.h"

#include "command_line.h"  // common/
#include "history.h"
#include "monitor_output.h"  // the monitor's terminal-safe text
#include "sorted_changes.h"  // tools/json
#include "topic.h"           // tools/common

#include <cstdio>
#include <optional>
#include <string>

namespace configuration_event_tool {

namespace {

using monitor_output::append_text;
using monitor_output::Field;

// Runs the history command: it reads the options, checks them into a Request, opens the store
// read-only, and prints either a list of events or the state of sources at a time. No store is
// opened until the request is valid. Whether at_us is set picks between the two outputs, and the
// json flag picks between text lines and the JSON builders of history.h. Values in text lines are
// escaped through append_text() before they reach the terminal.
constexpr const char *program = "configuration-event history";
constexpr int exit_failure = 1;

constexpr const char *summary =
    "Without --at: the stored events in the order they were received, one a\n"
    "line: time, device, source, #sequence, type, entry id (- for none) and the\n"
    "changed values as key=value; --json: one JSON object a line.\n"
    "\n"
    "With --at T: each source's entries as of T, folded from its events: a line\n"
    "per source, then one per entry (id, state, settings); --json: one object a\n"
    "source. A source whose events up to T were pruned is reported on stderr,\n"
    "and the exit status is 1. --at takes no --since or --until.\n"
    "\n"
    "URI: sqlite:PATH or a PostgreSQL connection string (the recorder's default\n"
    "database unless given); S/O/I: the source's three topic levels, as listed;\n"
    "T: ISO 8601 (local time unless it has Z or an offset), a date (its local\n"
    "midnight) or now. See docs/record.md.";
// Events read from the store at a time: the list never holds them all.
constexpr std::size_t page_size = 1000;

// g_error_free() does not take null; unique_ptr calls this only for a pointer that is set.
struct ErrorFree {
  void operator()(GError *error) const noexcept { g_error_free(error); }
};
using ErrorPtr = std::unique_ptr<GError, ErrorFree>;

// The options as typed. For the optional ones nullopt means not given, which differs from given
// but empty.
struct Options {
  std::string database;
  std::optional<std::string> device;
  std::optional<std::string> source;
  std::optional<std::string> since;
  std::optional<std::string> until;
  std::optional<std::string> at;
  bool json = false;
};

// The checked form of Options. at_us, when set, asks for states instead of events, and
// query.until_us then holds the same time.
struct Request {
  record::EventQuery query;
  std::optional<std::int64_t> at_us;
  bool json = false;
};

// Takes ownership of raw, which must not be null and must not be used after the call. The result
// is the exit status, so callers can return it directly.
int failure(const std::string &what, GError *raw) {
  const ErrorPtr error{raw};
  g_critical("%s: %s", what.c_str(), error->message);
  return exit_failure;
}

// Writes by length, so a NUL byte does not cut the text short.
void write_out(const std::string &text) { std::fwrite(text.data(), 1, text.size(), stdout); }

// Keeps an empty value apart from an absent one, so that make_request() can refuse an empty
// --device instead of listing every device.
std::optional<std::string> optional_of(const command_line::Text &text) {
  if (!text.given()) return std::nullopt;
  return text.str();
}

// The exit status when the command line ends the command, else nullopt.
std::optional<int> parse_options(int argc, char **argv, Options &options) {
  command_line::Parser parser{program, nullptr, summary};
  command_line::Text database;
  command_line::Text device;
  command_line::Text source;
  command_line::Text since;
  command_line::Text until;
  command_line::Text at;
  // A gboolean is as wide as an int, so the flag needs a variable of its own rather than the bool
  // in Options.
  gboolean json = FALSE;
  parser.add({
      command_line::text_entry("database", database, "The recorder's database", "URI"),
      command_line::text_entry("device", device, "One device, as the bridge names it", "D"),
      command_line::text_entry("source", source, "One source, its three topic levels as listed", "S/O/I"),
      command_line::text_entry("since", since, "Received at or after T", "T"),
      command_line::text_entry("until", until, "Received at or before T", "T"),
      command_line::text_entry("at", at, "Each source's entries as of T", "T"),
      command_line::flag_entry("json", &json, "One JSON object a line"),
  });
  // The texts are copied into options only once the parser lets the command go on; a status here
  // ends it with options untouched.
  if (const auto status = parser.run(argc, argv)) return status;
  options.database = database.str();
  options.device = optional_of(device);
  options.source = optional_of(source);
  options.since = optional_of(since);
  options.until = optional_of(until);
  options.at = optional_of(at);
  options.json = json;
  return std::nullopt;
}

// A time option, if given, into *us; "" or what is wrong.
std::string read_time(const char *name, const std::optional<std::string> &text, std::optional<std::int64_t> *us) {
  // An option that was not given is no problem and leaves *us as it was.
  if (!text) return {};
  std::int64_t parsed = 0;
  GError *raw = nullptr;
  if (!record::parse_time(*text, &parsed, &raw)) {
    const ErrorPtr error{raw};
    // The message is copied into the result before error frees it, as in "--since: '...' is not a
    // time".
    return std::string{name} + ": " + error->message;
  }
  *us = parsed;
  return {};
}

// The devices the bridge names: one topic level, raw.
bool is_device_level(const std::string &device) {
  // A slash would make it more than one level, and + and # are MQTT's wildcards, not part of a
  // name.
  return !device.empty() && device.find_first_of("/+#") == std::string::npos;
}

// Returns what is wrong, or "" when request is ready. After a problem request may be half filled
// and must not be used.
std::string make_request(const Options &options, Request &request) {
  if (options.at && (options.since || options.until)) return "--at takes no --since or --until";
  if (options.device && !is_device_level(*options.device))
    return "--device wants one topic level: not empty, no '/', '+' or '#'";
  // Only needed for the check: the query keeps the source as typed, not the decoded names.
  tools_common::SourceNames names;
  if (options.source && !tools_common::parse_source_topic(*options.source, &names))
    return "--source wants the source's three topic levels, SERVICE/OBJECT/INTERFACE, as history lists them";
  // Each time is read only if the ones before it were good, so the first problem is the one
  // reported.
  std::string problem = read_time("--since", options.since, &request.query.since_us);
  if (problem.empty()) problem = read_time("--until", options.until, &request.query.until_us);
  if (problem.empty()) problem = read_time("--at", options.at, &request.at_us);
  if (!problem.empty()) return problem;
  // Equal bounds pass, since both are inclusive.
  if (request.query.since_us && request.query.until_us && *request.query.since_us > *request.query.until_us)
    return "--since is after --until";
  request.query.device = options.device;
  request.query.source = options.source;
  // With --at, that time also becomes the upper bound of the query that sources_of() hands to the
  // store. No --until can be lost here, as the two were refused together above.
  request.query.until_us = request.at_us ? request.at_us : request.query.until_us;
  request.json = options.json;
  return {};
}

// A field of a line: "-" for none, "\"\"" for empty, else escaped so that
// it holds no space and nothing a terminal acts on.
void append_field(std::string &out, const std::optional<std::string> &text) {
  out += "  ";
  if (!text) out += '-';
  else if (text->empty()) out += "\"\"";
  else append_text(out, *text, Field::header_value);
}

// Takes any range of key and value pairs, here the sorted changes of an event and the settings of
// an entry. Each pair brings its own leading space, as in " key=value".
template <typename Pairs>
void append_pairs(std::string &out, const Pairs &pairs) {
  for (const auto &[key, value] : pairs) {
    out += ' ';
    append_text(out, std::string{key}, Field::header_key);
    out += '=';
    append_text(out, std::string{value}, Field::header_value);
  }
}

std::string event_line(const record::StoredEvent &event) {
  std::string out = record::format_time(event.received_us);
  append_field(out, event.device);
  append_field(out, event.source);
  out += "  #" + std::to_string(event.sequence);
  append_field(out, event.type);
  append_field(out, event.entry);
  // append_pairs() adds one space before each pair, so this extra one sets the first pair off by
  // two, like the fields before it.
  if (event.change_string) {
    out += ' ';
    append_pairs(out, json::SortedChanges{event.change_string->c_str()});
  }
  out += '\n';
  return out;
}

// Reads page by page and prints each page before fetching the next. 2500 events come as 1000, 1000
// and 500, and the short page ends the loop; with exactly 2000, a third, empty page does. The
// request is changed on the way, as it carries the position.
int list_events(record::Store &store, Request &request) {
  request.query.limit = page_size;
  std::vector<record::StoredEvent> page;
  do {
    // The loop condition takes the size as that of this page alone, so nothing may be left from
    // the previous one.
    page.clear();
    GError *error = nullptr;
    if (!store.events(request.query, &page, &error)) return failure("cannot read the events", error);
    for (const record::StoredEvent &event : page)
      write_out(request.json ? record::history_item_json(event) + '\n' : event_line(event));
    // The next page starts after this event. The row tells apart events received in the same
    // microsecond, which the time alone could not. An empty page has no back() to read.
    if (!page.empty()) request.query.after = std::make_pair(page.back().received_us, page.back().row);
  } while (page.size() == page_size);
  return 0;
}

std::string source_name(const record::SourceKey &source) {
  std::string out;
  append_text(out, source.device, Field::header_value);
  out += "  ";
  append_text(out, source.source, Field::header_value);
  return out;
}

// The first line reads like "D  S/O/I  at T: sequence 7, updated U, 1 entry, 2 dropped", with the
// dropped part left out when it is zero.
std::string state_text(const record::SourceKey &source, std::int64_t at_us, const state::SourceState &state) {
  std::string out = source_name(source);
  out += "  at " + record::format_time(at_us) + ": sequence " + std::to_string(state.sequence()) + ", updated " +
         record::format_time(state.updated_us()) + ", " + std::to_string(state.entries().size()) +
         (state.entries().size() == 1 ? " entry" : " entries");
  if (state.dropped() > 0) out += ", " + std::to_string(state.dropped()) + " dropped";
  out += '\n';
  for (const auto &[id, entry] : state.entries()) {
    // With the two spaces from append_field() this indents an entry by three, setting it off from
    // its source's line.
    out += ' ';
    append_field(out, id);
    out += "  ";
    out += state::state_name(entry.state);
    append_pairs(out, entry.settings);
    out += '\n';
  }
  return out;
}

// One source named in full needs no search for it: it either has events by
// then or folds to nothing.
bool sources_of(record::Store &store, const Request &request, std::vector<record::SourceKey> *sources,
                GError **error) {
  if (!request.query.device || !request.query.source) return store.sources(request.query, sources, error);
  sources->push_back({*request.query.device, *request.query.source});
  return true;
}

// A source whose history before --at was pruned is reported and skipped:
// the others still answer, and the exit status says one could not.
int states_at(record::Store &store, const Request &request) {
  std::vector<record::SourceKey> sources;
  GError *error = nullptr;
  if (!sources_of(store, request, &sources, &error)) return failure("cannot read the sources", error);
  int status = 0;
  for (const record::SourceKey &source : sources) {
    // Declared inside the loop, so no entries carry over from one source to the next.
    state::SourceState state;
    if (!record::state_at(store, source, *request.at_us, &state, &error)) {
      // Any failure other than pruning ends the command, after the sources already printed.
      if (!record::is_pruned(error)) return failure("cannot read the events of " + source_name(source), error);
      // Frees the error at the end of this round. The plain pointer must be null again before the
      // next call, as GLib expects of a GError that is to be set.
      const ErrorPtr pruned{error};
      error = nullptr;
      std::string line;
      append_text(line, pruned->message, Field::value);
      g_critical("%s", line.c_str());
      status = exit_failure;
      continue;
    }
    // Stored sequences start at 1, so 0 means that no event was folded: the source had none by
    // then and is left out.
    if (state.sequence() == 0) continue;
    write_out(request.json ? record::state_at_json(source, *request.at_us, state) + '\n'
                           : state_text(source, *request.at_us, state));
  }
  return status;
}

}  // namespace

// Being noexcept, it ends the process if an exception gets this far.
int run_history(int argc, char **argv) noexcept {
  Options options;
  if (const auto status = parse_options(argc, argv, options)) return *status;
  Request request;
  const std::string problem = make_request(options, request);
  if (!problem.empty()) return command_line::usage_error(program, problem);
  // An empty --database counts as not given.
  const std::string uri = options.database.empty() ? record::default_database_uri() : options.database;
  GError *error = nullptr;
  // Asks for no read bound, because a listing or a fold can cover a long history.
  const std::unique_ptr<record::Store> store = record::open_store(uri, record::Access::read_only, &error,
                                                                       record::ReadBound::unbounded);
  // A connection string can hold a password, so only the redacted URI goes into the message.
  if (!store) return failure("cannot open " + record::redacted_uri(uri), error);
  const int status = request.at_us ? states_at(*store, request) : list_events(*store, request);
  // Output is buffered, so a write error may first show here. A status that is already nonzero is
  // kept and returned without this message.
  if (std::fflush(stdout) != 0 && status == 0) {
    g_critical("cannot write the output");
    return exit_failure;
  }
  return status;
}

}  // namespace configuration_event_tool
