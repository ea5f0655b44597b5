// SPDX-License-Identifier: MIT
// The daemon's calls on the wire; see event_service_protocol.h.
#include "messages.h"

#include "event_service_protocol.h"

namespace les::bus {
namespace {

// Lets CharPtr release strings that GLib allocated, which must go back through g_free rather than
// delete.
struct CharFree {
  void operator()(gchar *text) const noexcept { g_free(text); }
};
using CharPtr = std::unique_ptr<gchar, CharFree>;

// NULL passes as valid because it marks an absent string, which append_key later sends as "". The
// -1 makes the check run up to the terminating NUL.
bool is_utf8(const gchar *text) { return text == nullptr || g_utf8_validate(text, -1, nullptr); }

// The text as C escapes, so that a message quoting it is itself UTF-8.
std::string quoted(const std::string &text) {
  // With no exceptions given, g_strescape turns every byte from 0x7F up into an octal escape, so
  // byte 0xFF becomes the four characters \377 and the result is plain ASCII.
  const CharPtr escaped{g_strescape(text.c_str(), nullptr)};
  return "\"" + std::string{escaped.get()} + "\"";
}

ErrorPtr invalid_text(const std::string &what, const std::string &text) {
  return make_error(LOCAL_EVENT_SERVICE_ERROR_INVALID_TEXT,
                    what + " " + quoted(text) + " is not valid UTF-8, which D-Bus needs; it was not sent");
}

// D-Bus has no null string, so an absent one travels as "" and the receiver cannot tell it from an
// empty one.
const gchar *or_empty(const gchar *text) { return text != nullptr ? text : ""; }

// The first string of a key's layout that D-Bus cannot carry, or NULL.
const gchar *first_invalid(const Layout &layout, const KeyLayout &key, std::size_t index) {
  for (const TextAt at : {key.name, key.value, key.name_space, key.key_nice_name, key.value_nice_name}) {
    // The string returned here is never NULL, since is_utf8 accepts NULL; a NULL result therefore
    // always means that nothing was invalid.
    if (!is_utf8(layout.at(at))) return layout.at(at);
  }
  for (const gchar *tag : layout.tags_of(index)) {
    if (!is_utf8(tag)) return tag;
  }
  return nullptr;
}

// Appends one key as a struct, with its tags as a nested array. The first negative result stays in
// r and makes every later step a no-op, so the caller gets the error of the step that failed.
int append_key(sd_bus_message *message, const Layout &layout, const KeyLayout &key, std::size_t index) {
  int r = sd_bus_message_open_container(message, SD_BUS_TYPE_STRUCT, "ssbsssas");
  if (r >= 0)
    r = sd_bus_message_append(message, "ssbsss", layout.at(key.name), or_empty(layout.at(key.value)),
                              key.fixed ? 1 : 0, or_empty(layout.at(key.name_space)),
                              or_empty(layout.at(key.key_nice_name)), or_empty(layout.at(key.value_nice_name)));
  // The array is opened even for a key without tags, because the struct's signature requires one.
  if (r >= 0) r = sd_bus_message_open_container(message, SD_BUS_TYPE_ARRAY, "s");
  for (const gchar *tag : layout.tags_of(index)) {
    if (r >= 0) r = sd_bus_message_append_basic(message, SD_BUS_TYPE_STRING, tag);
  }
  // Containers close innermost first: the tag array here, then the struct.
  if (r >= 0) r = sd_bus_message_close_container(message);
  if (r >= 0) r = sd_bus_message_close_container(message);
  return r;
}

int append_pair(sd_bus_message *message, const gchar *key, const gchar *value) {
  int r = sd_bus_message_open_container(message, SD_BUS_TYPE_DICT_ENTRY, "ss");
  if (r >= 0) r = sd_bus_message_append_basic(message, SD_BUS_TYPE_STRING, key);
  if (r >= 0) r = sd_bus_message_append_basic(message, SD_BUS_TYPE_STRING, value);
  if (r >= 0) r = sd_bus_message_close_container(message);
  return r;
}

// Compares by D-Bus error name, so an error with no name set matches none of them.
bool one_of(const sd_bus_error &cause, std::initializer_list<const char *> names) {
  for (const char *name : names) {
    if (sd_bus_error_has_name(&cause, name)) return true;
  }
  return false;
}

}  // namespace

ErrorPtr invalid_layout(const Layout &layout) {
  // The index is passed along with the key because tags are looked up by position, not through the
  // KeyLayout.
  for (std::size_t index = 0; index < layout.keys.size(); ++index) {
    if (const gchar *const invalid = first_invalid(layout, layout.keys[index], index))
      return invalid_text("The declaration's string", invalid);
  }
  return nullptr;
}

ErrorPtr invalid_values(const PackedValues &values) {
  ErrorPtr error;
  values.each([&](const gchar *key, const gchar *value) {
    // The callback cannot end the walk, so it skips the remaining pairs once an error is set; this
    // keeps the first error.
    if (error) return;
    if (!is_utf8(key)) {
      error = invalid_text("The key", key);
    } else if (!is_utf8(value)) {
      error = invalid_text("The value of key " + quoted(key), value);
    }
  });
  return error;
}

// Takes no string, so unlike invalid_text its message cannot quote the offending one.
ErrorPtr uncarried_text() {
  return make_error(LOCAL_EVENT_SERVICE_ERROR_INVALID_TEXT,
                    "A string holds a character D-Bus does not carry (such as U+FFFF); it was not sent");
}

// The element signature must stay equal to the one append_key opens, in parentheses. On a negative
// return the message is left half built and must be dropped, not sent.
int append_layout(sd_bus_message *message, const Layout &layout) {
  int r = sd_bus_message_open_container(message, SD_BUS_TYPE_ARRAY, "(ssbsssas)");
  for (std::size_t index = 0; index < layout.keys.size(); ++index) {
    if (r >= 0) r = append_key(message, layout, layout.keys[index], index);
  }
  if (r >= 0) r = sd_bus_message_close_container(message);
  return r;
}

// Writes the arguments as "ua{ss}": the id, then the pairs in the order each() yields them.
// Integers are passed to sd-bus by address, strings as the pointer itself.
int append_event(sd_bus_message *message, guint32 daemon_id, const PackedValues &values) {
  int r = sd_bus_message_append_basic(message, SD_BUS_TYPE_UINT32, &daemon_id);
  if (r >= 0) r = sd_bus_message_open_container(message, SD_BUS_TYPE_ARRAY, "{ss}");
  values.each([&](const gchar *key, const gchar *value) {
    if (r >= 0) r = append_pair(message, key, value);
  });
  if (r >= 0) r = sd_bus_message_close_container(message);
  return r;
}

PackedValues::PackedValues(const Values &values) {
  std::size_t size = 0;
  // The 2 counts the two terminators: key "a" with value "bc" takes 1 + 2 + 2 = 5 bytes. Summing
  // first lets the buffer be allocated once.
  for (const auto &[key, value] : values) size += key.size() + value.size() + 2;
  text_.reserve(size);
  for (const auto &[key, value] : values) {
    // The extra byte copies the NUL that c_str() guarantees after the text, which keeps
    // neighbouring strings apart.
    text_.append(key.c_str(), key.size() + 1);
    text_.append(value.c_str(), value.size() + 1);
  }
}

Values PackedValues::unpack() const {
  Values values;
  std::size_t pairs = 0;
  // A first pass only counts the pairs, so that the second can fill the result without
  // reallocating.
  each([&pairs](const gchar *, const gchar *) { ++pairs; });
  values.reserve(pairs);
  each([&values](const gchar *key, const gchar *value) { values.emplace_back(key, value); });
  return values;
}

// Returns 0 for a missing reply, a signature other than "uo" or a failed read, so callers must
// treat 0 as no id.
guint32 declared_id(sd_bus_message *reply) {
  if (reply == nullptr || sd_bus_message_has_signature(reply, "uo") <= 0) return 0;
  guint32 id = 0;
  // Read only because it is part of the signature; the string belongs to the reply and is not
  // kept.
  const char *path = nullptr;
  if (sd_bus_message_read(reply, "uo", &id, &path) < 0) return 0;
  return id;
}

ErrorPtr no_service(const std::string &bus, const std::string &reason) {
  return make_error(LOCAL_EVENT_SERVICE_ERROR_NO_SERVICE,
                    "no event service (" EVENT_SERVICE_BUS_NAME ") on bus " + bus + ": " + reason);
}

ErrorPtr disconnected(const std::string &bus, const std::string &reason) {
  return make_error(LOCAL_EVENT_SERVICE_ERROR_DISCONNECTED,
                    "disconnected from bus " + bus + ": " + reason);
}

// waiting_for completes the sentence, so pass a phrase that reads well after "waiting for".
ErrorPtr timed_out(const std::string &bus, const std::string &waiting_for, guint timeout_ms) {
  return make_error(LOCAL_EVENT_SERVICE_ERROR_TIMEOUT, "timed out on bus " + bus + " after " +
                                                           std::to_string(timeout_ms) + " ms waiting for " +
                                                           waiting_for);
}

// Sorts a failed call into no service, denied by the bus's policy, or refused for another reason.
// The order matters: absence is tested first, whatever by_bus says.
CallFailure call_failure(const sd_bus_error &cause, const std::string &bus, const gchar *member, bool by_bus) {
  CallFailure failure;
  // A std::string cannot be built from NULL, so unset fields become empty. The copies also let the
  // result outlive cause.
  failure.name = cause.name != nullptr ? cause.name : "";
  failure.message = cause.message != nullptr ? cause.message : "";
  // NoReply comes from the bus when the daemon left without answering.
  failure.absent = one_of(cause, {SD_BUS_ERROR_SERVICE_UNKNOWN, SD_BUS_ERROR_NAME_HAS_NO_OWNER, SD_BUS_ERROR_NO_REPLY});
  // An error without a name is reported as no service too, but absent stays false for it.
  if (failure.absent || failure.name.empty()) {
    failure.error = no_service(bus, failure.message);
    return failure;
  }
  const std::string why = failure.name + ": " + failure.message;
  // The system bus's policy lets only the service's group in.
  if (by_bus && sd_bus_error_has_name(&cause, SD_BUS_ERROR_ACCESS_DENIED)) {
    failure.error = make_error(LOCAL_EVENT_SERVICE_ERROR_REFUSED,
                               std::string{"access denied by the policy of bus "} + bus + ": " + member +
                                   " to the event service (" EVENT_SERVICE_BUS_NAME
                                   ") needs a user in group configuration-event (see docs/security.md); " + why);
    return failure;
  }
  // An access-denied error that did not come from the bus also ends up here, worded as the
  // service's own refusal.
  const std::string who = by_bus ? "bus " + bus + " refused " + member + " to the event service (" EVENT_SERVICE_BUS_NAME ")"
                                 : "the event service (" EVENT_SERVICE_BUS_NAME ") on bus " + bus + " refused " + member;
  failure.error = make_error(LOCAL_EVENT_SERVICE_ERROR_REFUSED, who + ": " + why);
  return failure;
}

// Expects a negative errno as sd-bus returns it, such as -ECONNRESET, and negates it for strerror.
// The name stays empty because no D-Bus error was received; closed tells this case apart from the
// results of call_failure.
CallFailure send_failure(int error, const std::string &bus) {
  CallFailure failure;
  failure.error = disconnected(bus, std::strerror(-error));
  failure.closed = true;
  return failure;
}

}  // namespace les::bus
