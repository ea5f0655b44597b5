// SPDX-License-Identifier: MIT
#include "history_query.h"

#include "history.h"  // tools/record
#include "topic.h"    // tools/common

#include <glib.h>

#include <charconv>
#include <map>
#include <optional>
#include <set>

namespace view {
namespace {

// Checks a request's query string and turns it into typed values, before a database is opened.
// decode_query() splits and decodes the text, Parameters refuses unknown and repeated names, and
// the read_ functions each convert one value. These steps return an empty string for success or
// else the message for the client, and an absent parameter is a success that leaves its target
// alone. The two request parsers then apply the rules that span several parameters. The cursor
// functions write and read the position from which the next page goes on.
std::string quoted(const std::string &name) { return "'" + name + "'"; }

// A device id: one topic level as the bridge publishes it, never a
// wildcard or a control character.
bool device_level(std::string_view level) {
  if (level.empty()) return false;
  for (const char byte : level) {
    // Plain char may be signed: the UTF-8 byte 0xC3 would be -61 and count as a control character.
    const auto unsigned_byte = static_cast<unsigned char>(byte);
    if (byte == '/' || byte == '+' || byte == '#' || unsigned_byte < 0x20 || unsigned_byte == 0x7f) return false;
  }
  return true;
}

// Decimal digits only, in the canonical form: no sign, space or exponent.
template <typename Number>
bool parse_decimal(std::string_view text, Number *out) {
  // "0" passes but "007" does not, so a number has one spelling only.
  if (text.empty() || (text.size() > 1 && text.front() == '0')) return false;
  // Refuses a lone minus, "-0" and "-05". For an unsigned Number, from_chars refuses the minus
  // itself.
  if (text.front() == '-' && (text.size() == 1 || text[1] == '0')) return false;
  const auto [end, status] = std::from_chars(text.data(), text.data() + text.size(), *out);
  // from_chars stops at the first character that does not fit, so "12a" parses as 12 and fails
  // only on the end test; a number too large for the type fails on the status.
  return status == std::errc{} && end == text.data() + text.size();
}

// The parameters by name, each at most once and known to the endpoint.
class Parameters {
 public:
  std::string read(std::string_view raw, const std::set<std::string> &known) {
    QueryParameters decoded;
    if (std::string problem = decode_query(raw, &decoded); !problem.empty()) return problem;
    for (auto &[name, value] : decoded) {
      if (known.count(name) == 0) return "unknown parameter " + quoted(name.substr(0, 64));
      if (values_.count(name) != 0) return "parameter " + quoted(name) + " given more than once";
      values_.emplace(name, std::move(value));
    }
    return {};
  }

  const std::string *find(const std::string &name) const {
    const auto found = values_.find(name);
    return found == values_.end() ? nullptr : &found->second;
  }

 private:
  std::map<std::string, std::string> values_;
};

std::string read_device(const Parameters &parameters, std::optional<std::string> *device) {
  const std::string *const value = parameters.find("device");
  if (value == nullptr) return {};
  if (!device_level(*value)) return "device must be one topic level, as the bridge publishes it";
  *device = *value;
  return {};
}

std::string read_source(const Parameters &parameters, std::optional<std::string> *source) {
  const std::string *const value = parameters.find("source");
  if (value == nullptr) return {};
  // The bridge's own encoding, read back as history reads it.
  tools_common::SourceNames names;
  if (!tools_common::parse_source_topic(*value, &names))
    return "source must be three topic levels, SERVICE/OBJECT/INTERFACE, as the bridge publishes them";
  *source = *value;
  return {};
}

std::string read_time(const Parameters &parameters, const std::string &name, std::optional<std::int64_t> *us) {
  const std::string *const value = parameters.find(name);
  if (value == nullptr) return {};
  std::int64_t parsed = 0;
  GError *error = nullptr;
  if (!record::parse_time(*value, &parsed, &error)) {
    const std::string problem = name + ": " + error->message;
    g_error_free(error);
    return problem;
  }
  *us = parsed;
  return {};
}

std::string read_limit(const Parameters &parameters, std::size_t *limit) {
  const std::string *const value = parameters.find("limit");
  if (value == nullptr) return {};
  std::size_t parsed = 0;
  if (!parse_decimal(*value, &parsed) || parsed == 0 || parsed > max_history_limit)
    return "limit must be a whole number from 1 to " + std::to_string(max_history_limit);
  *limit = parsed;
  return {};
}

std::string read_cursor(const Parameters &parameters, std::optional<std::pair<std::int64_t, std::int64_t>> *after) {
  const std::string *const value = parameters.find("before");
  if (value == nullptr) return {};
  std::pair<std::int64_t, std::int64_t> cursor;
  if (!parse_cursor(*value, &cursor)) return "before must be a cursor from an earlier answer's \"next\"";
  *after = cursor;
  return {};
}

// The first problem of several steps, or "".
template <typename... Problems>
std::string first_problem(Problems &&...problems) {
  // The order of the arguments decides which of several problems the client hears of.
  for (std::string *const problem : {&problems...})
    if (!problem->empty()) return *problem;
  return {};
}

}  // namespace

std::string decode_query(std::string_view raw, QueryParameters *out) {
  std::size_t start = 0;
  // For "a=1&b=2", 7 bytes long, start goes 0, 4, 8 and the loop ends. Only an empty query or a
  // trailing & reaches start == size, which gives an empty field to skip.
  while (start <= raw.size()) {
    const std::size_t end = std::min(raw.find('&', start), raw.size());
    std::string field{raw.substr(start, end - start)};
    start = end + 1;
    if (field.empty()) continue;
    // Before the decoding, so that an encoded plus, %2B, stays a plus.
    for (char &byte : field)
      if (byte == '+') byte = ' ';
    const std::size_t equals = field.find('=');
    // Split while still encoded, at the first equals sign: "a=b=c" gives "a" and "b=c", a name
    // without one gets an empty value, and an encoded %3D never splits.
    const std::string parts[] = {field.substr(0, equals),
                                 equals == std::string::npos ? std::string{} : field.substr(equals + 1)};
    std::string decoded[2];
    for (int index = 0; index < 2; ++index) {
      // An encoded byte takes three characters, so more than 3072 of them cannot decode to 1024
      // bytes or fewer and are refused before the decoding. The test after it catches long text
      // that was not encoded.
      if (parts[index].size() > 3 * max_parameter_bytes) return "a parameter is too long";
      gchar *const text = g_uri_unescape_string(parts[index].c_str(), nullptr);
      if (text == nullptr) return "the query holds a bad percent-encoding or an encoded NUL";
      decoded[index] = text;
      g_free(text);
      if (decoded[index].size() > max_parameter_bytes) return "a parameter is too long";
      if (!g_utf8_validate(decoded[index].data(), static_cast<gssize>(decoded[index].size()), nullptr))
        return "the query is not UTF-8";
    }
    out->emplace_back(std::move(decoded[0]), std::move(decoded[1]));
  }
  return {};
}

std::string parse_history_request(std::string_view raw_query, HistoryRequest *out) {
  Parameters parameters;
  std::string problem = parameters.read(raw_query, {"device", "source", "since", "until", "before", "limit"});
  if (!problem.empty()) return problem;
  record::EventQuery &query = out->query;
  query.newest_first = true;
  // Set before read_limit(), which leaves it alone when no limit was given.
  query.limit = default_history_limit;
  std::string device = read_device(parameters, &query.device);
  std::string source = read_source(parameters, &query.source);
  std::string since = read_time(parameters, "since", &query.since_us);
  std::string until = read_time(parameters, "until", &query.until_us);
  // Newest first, the events before a time come after the cursor in the query's order.
  std::string cursor = read_cursor(parameters, &query.after);
  std::string limit = read_limit(parameters, &query.limit);
  problem = first_problem(device, source, since, until, cursor, limit);
  if (!problem.empty()) return problem;
  // Both times are known to be valid here; equal ones pass.
  if (query.since_us && query.until_us && *query.since_us > *query.until_us) return "since is after until";
  // No index leads with the source: across the fleet it would be a scan.
  if (query.source && !query.device) return "source needs device";
  out->with_range = query.device && query.source;
  return {};
}

std::string parse_state_request(std::string_view raw_query, StateRequest *out) {
  Parameters parameters;
  std::string problem = parameters.read(raw_query, {"device", "source", "at"});
  if (!problem.empty()) return problem;
  std::optional<std::string> device;
  std::optional<std::string> source;
  std::optional<std::int64_t> at;
  std::string device_problem = read_device(parameters, &device);
  std::string source_problem = read_source(parameters, &source);
  std::string at_problem = read_time(parameters, "at", &at);
  problem = first_problem(device_problem, source_problem, at_problem);
  if (!problem.empty()) return problem;
  if (!device || !source) return "device and source are required";
  out->source = {*device, *source};
  // Real time in microseconds, the same unit as the events' receive times.
  out->at_us = at ? *at : g_get_real_time();
  return {};
}

// The row can tell events with the same time apart: 1700000000000000 and 42 give
// "1700000000000000.42".
std::string format_cursor(const record::StoredEvent &event) {
  return std::to_string(event.received_us) + "." + std::to_string(event.row);
}

bool parse_cursor(std::string_view text, std::pair<std::int64_t, std::int64_t> *out) {
  const std::size_t dot = text.find('.');
  if (dot == std::string_view::npos) return false;
  std::pair<std::int64_t, std::int64_t> cursor;
  // Only the first dot splits, so in "5.6.7" the second part is "6.7" and is refused. The time may
  // be negative, the row may not.
  if (!parse_decimal(text.substr(0, dot), &cursor.first) || !parse_decimal(text.substr(dot + 1), &cursor.second) ||
      cursor.second < 0)
    return false;
  *out = cursor;
  return true;
}

}  // namespace view
