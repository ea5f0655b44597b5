// SPDX-License-Identifier: MIT
#include "ingest.h"

#include "json_check.h"

#include <json-glib/json-glib.h>

#include <array>
#include <memory>
#include <optional>
#include <vector>

namespace record {
namespace {

// Turns one message, given as topic and payload, into an event or document to store, or into the
// reason to skip it. ingest() splits the topic below the prefix, picks the kind from the number of
// levels and the last one, and passes the payload to event() or document(), which check it.
// Nothing is kept between calls. Payloads are stored as they came; parsing only checks them and
// extracts fields.
struct ObjectUnref {
  void operator()(gpointer object) const noexcept { g_object_unref(object); }
};
struct DateTimeUnref {
  void operator()(GDateTime *time) const noexcept { g_date_time_unref(time); }
};

// The topic's levels after the prefix.
std::optional<std::vector<std::string_view>> levels_under(std::string_view prefix, std::string_view topic) {
  // The size test comes first, so that topic[prefix.size()] exists. The slash test keeps prefix
  // "a/b" from matching topic "a/bc/x". A topic with nothing after the slash is refused as well.
  if (topic.size() <= prefix.size() + 1 || topic.compare(0, prefix.size(), prefix) != 0 || topic[prefix.size()] != '/')
    return std::nullopt;
  // These are views into topic and last only as long as its text.
  std::vector<std::string_view> levels;
  std::string_view rest = topic.substr(prefix.size() + 1);
  // For "d/status" this pushes d and leaves status, which is pushed after the loop. A trailing
  // slash leaves an empty last level, which the check below refuses.
  for (std::size_t slash; (slash = rest.find('/')) != std::string_view::npos; rest.remove_prefix(slash + 1))
    levels.push_back(rest.substr(0, slash));
  levels.push_back(rest);
  for (const std::string_view level : levels)
    if (level.empty()) return std::nullopt;
  return levels;
}

// A JSON object, owned with its parser. Only strict JSON reaches
// json-glib: it recurses without a bound (a deep payload would crash us
// on every redelivery) and takes what is not JSON, which the history
// would then hand on verbatim.
class ParsedObject {
 public:
  // Any failure, including valid JSON that is not an object, leaves object_ null, so get() is the
  // one test a caller needs.
  explicit ParsedObject(std::string_view text) : parser_{json_parser_new_immutable()} {
    if (!json::is_strict_json(text)) return;
    if (!json_parser_load_from_data(parser_.get(), text.data(), static_cast<gssize>(text.size()), nullptr)) return;
    JsonNode *const root = json_parser_get_root(parser_.get());
    if (root != nullptr && JSON_NODE_HOLDS_OBJECT(root)) object_ = json_node_get_object(root);
  }
  JsonObject *get() const { return object_; }

 private:
  std::unique_ptr<JsonParser, ObjectUnref> parser_;
  // Owned by parser_: it and the nodes read from it must not outlive this ParsedObject.
  JsonObject *object_ = nullptr;
};

// A null object gives null, so a missing "values" reads like an object without members. The node
// stays owned by its object.
JsonNode *member(JsonObject *object, const char *name) {
  return object != nullptr ? json_object_get_member(object, name) : nullptr;
}

// A whole number from 1 up.
bool positive_integer(JsonNode *node, std::uint64_t *out) {
  // The type must be an integer as written: 1.0 is a double and "1" a string, and both are
  // refused.
  if (node == nullptr || !JSON_NODE_HOLDS_VALUE(node) || json_node_get_value_type(node) != G_TYPE_INT64) return false;
  const gint64 value = json_node_get_int(node);
  if (value < 1) return false;
  *out = static_cast<std::uint64_t>(value);
  return true;
}

// Absent or null: nullopt; a string: it; anything else: invalid.
bool optional_string(JsonObject *object, const char *name, std::optional<std::string> *out) {
  // *out is left alone when the member is absent or null, so it must start as nullopt.
  JsonNode *const node = member(object, name);
  if (node == nullptr || JSON_NODE_HOLDS_NULL(node)) return true;
  if (!JSON_NODE_HOLDS_VALUE(node) || json_node_get_value_type(node) != G_TYPE_STRING) return false;
  *out = json_node_get_string(node);
  return true;
}

// The first check that fails names the reason. Sequence and received time are required; the values
// are optional.
Ingested event(std::string_view device, std::string source, std::string_view payload) {
  const ParsedObject parsed{payload};
  JsonObject *const object = parsed.get();
  if (object == nullptr) return Skip::json;
  StoredEvent stored;
  if (!positive_integer(member(object, "sequence"), &stored.sequence)) return Skip::sequence;
  JsonNode *const received = member(object, "received");
  if (received == nullptr || !JSON_NODE_HOLDS_VALUE(received) || json_node_get_value_type(received) != G_TYPE_STRING ||
      !parse_received(json_node_get_string(received), &stored.received_us))
    return Skip::received;
  JsonNode *const values_node = member(object, "values");
  // "values" may be absent, but an explicit null is refused, unlike a null member inside it.
  if (values_node != nullptr && !JSON_NODE_HOLDS_OBJECT(values_node)) return Skip::values;
  JsonObject *const values = values_node != nullptr ? json_node_get_object(values_node) : nullptr;
  if (!optional_string(values, "id", &stored.entry) || !optional_string(values, "type", &stored.type) ||
      !optional_string(values, "configuration_changes", &stored.change_string))
    return Skip::values;
  // An empty type is stored as none; an empty id or change string stays empty.
  if (stored.type && stored.type->empty()) stored.type.reset();
  stored.device = device;
  stored.source = std::move(source);
  stored.payload = payload;
  return stored;
}

// A retained document; empty is a cleared one. JSON documents must be
// objects, a state's with its sequence.
Ingested document(std::string_view device, std::string source, Document::Kind kind, std::string_view payload,
                  std::int64_t now_us) {
  Document stored{std::string{device}, std::move(source), kind, std::string{payload}, now_us, std::nullopt};
  // This must come before the checks, as an empty payload is not JSON and a clearing would be
  // skipped.
  if (payload.empty()) return stored;
  if (kind == Document::Kind::status) {
    // Status is plain text, not JSON. With the length given, g_utf8_validate() also refuses a NUL
    // byte.
    if (!g_utf8_validate(payload.data(), static_cast<gssize>(payload.size()), nullptr)) return Skip::text;
    return stored;
  }
  const ParsedObject parsed{payload};
  if (parsed.get() == nullptr) return Skip::json;
  // Only a state carries a sequence; layout and device documents need just be objects and keep
  // nullopt.
  if (kind == Document::Kind::state) {
    std::uint64_t sequence = 0;
    if (!positive_integer(member(parsed.get(), "sequence"), &sequence)) return Skip::sequence;
    stored.sequence = sequence;
  }
  return stored;
}

// Gives back the three levels as they stood in the topic, undecoded, as S/O/I.
std::string joined(std::string_view service, std::string_view object, std::string_view interface) {
  std::string source{service};
  source += '/';
  source += object;
  source += '/';
  source += interface;
  return source;
}

}  // namespace

// Indexed by the value of Skip, so the texts must stay in the order of its enumerators, with one
// for each.
const char *describe(Skip reason) {
  constexpr std::array<const char *, skip_kinds> texts = {
      "a topic the bridges do not publish",
      "a payload over the bound",
      "not a JSON object",
      "no valid sequence",
      "no valid received time",
      "values that are not an object of strings",
      "a status that is not UTF-8",
  };
  return texts.at(static_cast<std::size_t>(reason));
}

bool parse_received(const std::string &text, std::int64_t *us) {
  // With no default zone, a time without Z or an offset is refused rather than read as local.
  // 1970-01-01T00:00:01.5Z gives 1 * 1000000 + 500000 = 1500000.
  const std::unique_ptr<GDateTime, DateTimeUnref> time{g_date_time_new_from_iso8601(text.c_str(), nullptr)};
  if (!time) return false;
  *us = g_date_time_to_unix(time.get()) * G_USEC_PER_SEC + g_date_time_get_microsecond(time.get());
  return true;
}

// Below the prefix, D/status and D/device have two levels and D/S/O/I/events has five. The topic
// is judged before the size, so a large payload on an unknown topic counts as a topic skip.
Ingested ingest(std::string_view prefix, std::string_view topic, std::string_view payload, std::int64_t now_us) {
  const auto levels = levels_under(prefix, topic);
  if (!levels) return Skip::topic;
  // A payload of exactly the bound still passes. Testing here keeps larger ones from being parsed
  // or copied.
  if (payload.size() > max_payload_bytes) return Skip::too_large;
  const std::vector<std::string_view> &at = *levels;
  if (at.size() == 2 && at[1] == "status") return document(at[0], {}, Document::Kind::status, payload, now_us);
  if (at.size() == 2 && at[1] == "device") return document(at[0], {}, Document::Kind::device, payload, now_us);
  if (at.size() != 5) return Skip::topic;
  // Each branch below that moves from source also returns, so it is never used after a move.
  std::string source = joined(at[1], at[2], at[3]);
  // An event takes its time from the payload, so now_us is not passed; documents are stamped with
  // now_us.
  if (at[4] == "events") return event(at[0], std::move(source), payload);
  if (at[4] == "layout") return document(at[0], std::move(source), Document::Kind::layout, payload, now_us);
  if (at[4] == "state") return document(at[0], std::move(source), Document::Kind::state, payload, now_us);
  return Skip::topic;
}

}  // namespace record
