// The daemon's calls on the wire; see event_service_protocol.h.
#include "messages.h"

#include <string_view>

#include "event_service_protocol.h"

namespace les::bus {
namespace {

struct CharFree {
  void operator()(gchar *text) const noexcept { g_free(text); }
};
using CharPtr = std::unique_ptr<gchar, CharFree>;

bool is_utf8(const gchar *text) { return text == nullptr || g_utf8_validate(text, -1, nullptr); }

// The text as C escapes, so that a message quoting it is itself UTF-8.
std::string quoted(const std::string &text) {
  const CharPtr escaped{g_strescape(text.c_str(), nullptr)};
  return "\"" + std::string{escaped.get()} + "\"";
}

ErrorPtr invalid_text(const std::string &what, const std::string &text) {
  return make_error(LOCAL_EVENT_SERVICE_ERROR_INVALID_TEXT,
                    what + " " + quoted(text) + " is not valid UTF-8, which D-Bus needs; it was not sent");
}

const gchar *or_empty(const gchar *text) { return text != nullptr ? text : ""; }

// The first string of a key's layout that D-Bus cannot carry, or NULL.
const gchar *first_invalid(const Layout &layout, const KeyLayout &key, std::size_t index) {
  for (const TextAt at : {key.name, key.value, key.name_space, key.key_nice_name, key.value_nice_name}) {
    if (!is_utf8(layout.at(at))) return layout.at(at);
  }
  for (const gchar *tag : layout.tags_of(index)) {
    if (!is_utf8(tag)) return tag;
  }
  return nullptr;
}

GVariant *key_variant(const Layout &layout, const KeyLayout &key, std::size_t index) {
  GVariantBuilder tags;
  g_variant_builder_init(&tags, G_VARIANT_TYPE_STRING_ARRAY);
  for (const gchar *tag : layout.tags_of(index)) g_variant_builder_add(&tags, "s", tag);
  return g_variant_new("(ssbsssas)", layout.at(key.name), or_empty(layout.at(key.value)),
                       key.fixed ? TRUE : FALSE, or_empty(layout.at(key.name_space)),
                       or_empty(layout.at(key.key_nice_name)),
                       or_empty(layout.at(key.value_nice_name)), &tags);
}

std::string remote_name(const GError &cause) {
  const CharPtr name{g_dbus_error_get_remote_error(&cause)};
  return name ? name.get() : "";
}

// The remote side's own words, without the error name GDBus puts before them.
std::string stripped_message(const GError &cause) {
  const std::string message = cause.message;
  constexpr std::string_view prefix = "GDBus.Error:";
  if (message.compare(0, prefix.size(), prefix) != 0) return message;
  const std::size_t end = message.find(": ", prefix.size());
  return end == std::string::npos ? message : message.substr(end + 2);
}

}  // namespace

VariantPtr declare_parameters(const Layout &layout, ErrorPtr &error) {
  GVariantBuilder keys;
  g_variant_builder_init(&keys, G_VARIANT_TYPE(EVENT_SERVICE_LAYOUT_TYPE));
  for (std::size_t index = 0; index < layout.keys.size(); ++index) {
    const KeyLayout &key = layout.keys[index];
    if (const gchar *const invalid = first_invalid(layout, key, index)) {
      g_variant_builder_clear(&keys);
      error = invalid_text("The declaration's string", invalid);
      return nullptr;
    }
    g_variant_builder_add_value(&keys, key_variant(layout, key, index));
  }
  return VariantPtr{g_variant_ref_sink(g_variant_new("(@" EVENT_SERVICE_LAYOUT_TYPE ")",
                                                     g_variant_builder_end(&keys)))};
}

PackedValues::PackedValues(const Values &values) {
  std::size_t size = 0;
  for (const auto &[key, value] : values) size += key.size() + value.size() + 2;
  text_.reserve(size);
  for (const auto &[key, value] : values) {
    text_.append(key.c_str(), key.size() + 1);
    text_.append(value.c_str(), value.size() + 1);
  }
}

Values PackedValues::unpack() const {
  Values values;
  each([&values](const gchar *key, const gchar *value) { values.emplace_back(key, value); });
  return values;
}

VariantPtr send_parameters(guint32 daemon_id, const PackedValues &values, ErrorPtr &error) {
  GVariantBuilder dict;
  g_variant_builder_init(&dict, G_VARIANT_TYPE(EVENT_SERVICE_VALUES_TYPE));
  values.each([&](const gchar *key, const gchar *value) {
    if (error) return;
    if (!is_utf8(key) || !is_utf8(value)) {
      error = is_utf8(key) ? invalid_text("The value of key " + quoted(key), value) : invalid_text("The key", key);
      return;
    }
    g_variant_builder_add(&dict, "{ss}", key, value);
  });
  if (error) {
    g_variant_builder_clear(&dict);
    return nullptr;
  }
  return VariantPtr{g_variant_ref_sink(
      g_variant_new("(u@" EVENT_SERVICE_VALUES_TYPE ")", daemon_id, g_variant_builder_end(&dict)))};
}

VariantPtr undeclare_parameters(guint32 daemon_id) {
  return VariantPtr{g_variant_ref_sink(g_variant_new("(u)", daemon_id))};
}

guint32 declared_id(GVariant *reply) {
  if (reply == nullptr || !g_variant_is_of_type(reply, G_VARIANT_TYPE("(uo)"))) return 0;
  guint32 id = 0;
  g_variant_get(reply, "(u&o)", &id, nullptr);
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

ErrorPtr timed_out(const std::string &bus, const std::string &waiting_for, guint timeout_ms) {
  return make_error(LOCAL_EVENT_SERVICE_ERROR_TIMEOUT, "timed out on bus " + bus + " after " +
                                                           std::to_string(timeout_ms) + " ms waiting for " +
                                                           waiting_for);
}

CallFailure call_failure(const GError &cause, const std::string &bus, const gchar *member, bool by_bus) {
  CallFailure failure;
  if (g_error_matches(&cause, G_IO_ERROR, G_IO_ERROR_CLOSED)) {
    failure.error = disconnected(bus, cause.message);
    failure.closed = true;
    return failure;
  }
  failure.name = remote_name(cause);
  // NoReply comes from the bus when the daemon left without answering.
  failure.absent = g_error_matches(&cause, G_DBUS_ERROR, G_DBUS_ERROR_SERVICE_UNKNOWN) ||
                   g_error_matches(&cause, G_DBUS_ERROR, G_DBUS_ERROR_NAME_HAS_NO_OWNER) ||
                   g_error_matches(&cause, G_DBUS_ERROR, G_DBUS_ERROR_NO_REPLY);
  if (failure.absent || failure.name.empty()) {
    failure.error = no_service(bus, stripped_message(cause));
    return failure;
  }
  const std::string why = failure.name + ": " + stripped_message(cause);
  // The system bus's policy lets only the service's group in.
  if (by_bus && g_error_matches(&cause, G_DBUS_ERROR, G_DBUS_ERROR_ACCESS_DENIED)) {
    failure.error = make_error(LOCAL_EVENT_SERVICE_ERROR_REFUSED,
                               std::string{"access denied by the policy of bus "} + bus + ": " + member +
                                   " to the event service (" EVENT_SERVICE_BUS_NAME
                                   ") needs a user in group configuration-event (see docs/security.md); " + why);
    return failure;
  }
  const std::string who = by_bus ? "bus " + bus + " refused " + member + " to the event service (" EVENT_SERVICE_BUS_NAME ")"
                                 : "the event service (" EVENT_SERVICE_BUS_NAME ") on bus " + bus + " refused " + member;
  failure.error = make_error(LOCAL_EVENT_SERVICE_ERROR_REFUSED, who + ": " + why);
  return failure;
}

}  // namespace les::bus
