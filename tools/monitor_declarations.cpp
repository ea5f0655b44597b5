// The monitor's view of the service's declarations (see monitor_declarations.h).
#include "monitor_declarations.h"

#include "configuration_event.h"
#include "event_service_protocol.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

namespace configuration_event_tool {

namespace {

using monitor_output::Pairs;
using monitor_output::Source;

// Turns the service's listing, its InterfacesAdded and InterfacesRemoved signals and its Events
// into the lines to print, returned as strings. read_declaration() makes a Source out of one
// object's properties, and add() stores it in by_path_, the map from object path to declaration
// that removed() and event() look up. An event therefore counts only after its declaration was
// listed or added. Signal parameters go through has_type() before they are unpacked, because
// g_variant_get() requires a format that matches the type.
struct VariantUnref {
  void operator()(GVariant *variant) const noexcept { g_variant_unref(variant); }
};
using VariantPtr = std::unique_ptr<GVariant, VariantUnref>;

struct HashTableUnref {
  void operator()(GHashTable *table) const noexcept { g_hash_table_unref(table); }
};
using HashTablePtr = std::unique_ptr<GHashTable, HashTableUnref>;

struct IterFree {
  void operator()(GVariantIter *iter) const noexcept { g_variant_iter_free(iter); }
};
using IterPtr = std::unique_ptr<GVariantIter, IterFree>;

bool is_declaration_path(const std::string &path) {
  // The slash is part of the prefix, so neither the parent object nor a path that merely starts
  // with the same letters matches.
  constexpr std::string_view prefix{EVENT_SERVICE_DECLARATIONS_PATH "/"};
  return path.size() > prefix.size() && path.compare(0, prefix.size(), prefix) == 0;
}

// "service/object/interface" from the layout's fixed values, or "-".
std::string source_name(GVariant *layout) {
  std::map<std::string, std::string> fixed;
  GVariantIter iter;
  const gchar *key = nullptr;
  const gchar *value = nullptr;
  gboolean is_fixed = FALSE;
  g_variant_iter_init(&iter, layout);
  // The & in the format borrows the strings from layout instead of allocating them, and the null
  // pointers skip the fields not needed here. Should a key come twice, the last fixed value
  // counts.
  while (g_variant_iter_next(&iter, "(&s&sb&s&s&s@as)", &key, &value, &is_fixed, nullptr, nullptr, nullptr,
                             nullptr))
    if (is_fixed) fixed[key] = value;
  std::string name;
  for (const char *part : {"service", "object", "interface"}) {
    const auto found = fixed.find(part);
    if (found == fixed.end()) continue;
    if (!name.empty()) name += '/';
    name += found->second;
  }
  return name.empty() ? "-" : name;
}

// Gives null both when the name is missing and when its value has another type. It serves a{sv},
// where the lookup unwraps the variant, as well as a{sa{sv}}. The lookup returns a new reference,
// which the pointer releases.
VariantPtr property(GVariant *properties, const char *name, const char *type) {
  return VariantPtr{g_variant_lookup_value(properties, name, G_VARIANT_TYPE(type))};
}

guint32 uint_property(GVariant *properties, const char *name) {
  const VariantPtr value = property(properties, name, "u");
  // A missing value and a real 0 look the same to the caller, which is why read_declaration()
  // refuses an id of 0.
  return value ? g_variant_get_uint32(value.get()) : 0;
}

std::string string_property(GVariant *properties, const char *name) {
  const VariantPtr value = property(properties, name, "s");
  // The string belongs to the variant, so it is copied into the result before value drops its
  // reference.
  return value ? g_variant_get_string(value.get(), nullptr) : "";
}

// interfaces: one object's a{sa{sv}}. Nothing for objects that are not
// declarations; a warning and nothing for a declaration without the
// properties the monitor needs.
std::optional<Source> read_declaration(const std::string &path, GVariant *interfaces) {
  if (!is_declaration_path(path)) return std::nullopt;
  const VariantPtr properties = property(interfaces, EVENT_SERVICE_DECLARATION_INTERFACE, "a{sv}");
  // An object below the path that lacks the declaration interface is passed over without a
  // warning.
  if (!properties) return std::nullopt;
  const guint32 id = uint_property(properties.get(), "DeclarationId");
  const VariantPtr layout = property(properties.get(), "Layout", EVENT_SERVICE_LAYOUT_TYPE);
  if (id == 0 || !layout) {
    g_warning("ignoring the declaration at %s: no DeclarationId or Layout of the expected types", path.c_str());
    return std::nullopt;
  }
  Source source;
  source.id = id;
  source.name = source_name(layout.get());
  // Unlike the id and the layout these may be missing: the declaration is still kept, with an
  // empty owner or a 0 for the number.
  source.owner = string_property(properties.get(), "Owner");
  source.uid = uint_property(properties.get(), "OwnerUid");
  source.pid = uint_property(properties.get(), "OwnerPid");
  return source;
}

bool has_type(GVariant *parameters, const char *type, const char *member) {
  if (g_variant_is_of_type(parameters, G_VARIANT_TYPE(type))) return true;
  g_warning("ignoring a malformed %s: %s instead of %s", member, g_variant_get_type_string(parameters), type);
  return false;
}

Pairs parsed_changes(const char *change_string) {
  const HashTablePtr table{configuration_event_get_hashtable_from_change_string(change_string)};
  Pairs pairs;
  GHashTableIter iter;
  gpointer key = nullptr;
  gpointer value = nullptr;
  g_hash_table_iter_init(&iter, table.get());
  while (g_hash_table_iter_next(&iter, &key, &value))
    pairs.emplace_back(static_cast<const char *>(key), static_cast<const char *>(value));
  // The table is walked in no set order; sorting makes the output the same for the same changes.
  // Keys are unique in a hash table, so they alone decide the order.
  std::sort(pairs.begin(), pairs.end());
  return pairs;
}

}  // namespace

std::string Declarations::add(const std::string &path, Source source) {
  const auto known = by_path_.find(path);
  // A declaration can arrive both in a signal and in the listing; the second time yields nothing,
  // so it is printed once. Another id on a known path is a new declaration: it replaces the old
  // entry and is printed.
  if (known != by_path_.end() && known->second.id == source.id) return {};
  // The line has to be made before the source is moved into the map.
  std::string out = monitor_output::declared(source, json_);
  by_path_[path] = std::move(source);
  return out;
}

std::string Declarations::listed(GVariant *objects) {
  std::vector<std::pair<std::string, Source>> listed;
  GVariantIter iter;
  const gchar *path = nullptr;
  GVariant *interfaces = nullptr;
  g_variant_iter_init(&iter, objects);
  while (g_variant_iter_next(&iter, "{&o@a{sa{sv}}}", &path, &interfaces)) {
    // The @ in the format hands out a new reference on each round, and g_variant_iter_next() does
    // not release the one before.
    const VariantPtr owned{interfaces};
    if (auto source = read_declaration(path, interfaces)) listed.emplace_back(path, std::move(*source));
  }
  // Ids go up as declarations are made.
  std::sort(listed.begin(), listed.end(),
            [](const auto &left, const auto &right) { return left.second.id < right.second.id; });
  std::string out;
  // Goes through add(), so declarations already known print nothing and keep their entry.
  for (auto &[listed_path, source] : listed) out += add(listed_path, std::move(source));
  return out;
}

std::string Declarations::added(GVariant *parameters) {
  if (!has_type(parameters, "(oa{sa{sv}})", "InterfacesAdded")) return {};
  const gchar *path = nullptr;
  GVariant *interfaces = nullptr;
  g_variant_get(parameters, "(&o@a{sa{sv}})", &path, &interfaces);
  const VariantPtr owned{interfaces};
  auto source = read_declaration(path, interfaces);
  return source ? add(path, std::move(*source)) : std::string{};
}

std::string Declarations::removed(GVariant *parameters) {
  if (!has_type(parameters, "(oas)", "InterfacesRemoved")) return {};
  const gchar *path = nullptr;
  IterPtr interfaces;
  GVariantIter *raw = nullptr;
  g_variant_get(parameters, "(&oas)", &path, &raw);
  interfaces.reset(raw);
  const auto known = by_path_.find(path);
  // Objects that were not recorded as declarations go without a word.
  if (known == by_path_.end()) return {};
  const gchar *name = nullptr;
  bool withdrawn = false;
  // The signal names the interfaces an object loses, and the object may keep others. Only the loss
  // of the declaration interface withdraws it; the search stops at the first match.
  while (!withdrawn && g_variant_iter_next(interfaces.get(), "&s", &name))
    withdrawn = std::strcmp(name, EVENT_SERVICE_DECLARATION_INTERFACE) == 0;
  if (!withdrawn) return {};
  // The line comes first, as erasing the entry invalidates known.
  std::string out = monitor_output::withdrawn(known->second, json_);
  by_path_.erase(known);
  return out;
}

std::string Declarations::event(const std::string &path, GVariant *parameters) {
  if (!has_type(parameters, "(u" EVENT_SERVICE_VALUES_TYPE ")", EVENT_SERVICE_SIGNAL_EVENT)) return {};
  const auto known = by_path_.find(path);
  if (known == by_path_.end()) {
    g_warning("ignoring an Event on %s, which is not a declaration of %s", path.c_str(), EVENT_SERVICE_BUS_NAME);
    return {};
  }
  guint32 id = 0;
  GVariantIter *raw = nullptr;
  g_variant_get(parameters, "(ua{ss})", &id, &raw);
  const IterPtr values{raw};
  // A path alone is not enough: if it now stands for a declaration with another id, an event
  // carrying the old id must not be shown under the new one.
  if (id != known->second.id) {
    g_warning("ignoring an Event on %s with declaration_id %u: that declaration's DeclarationId is %u",
              path.c_str(), id, known->second.id);
    return {};
  }
  monitor_output::Event event;
  // Counted after the checks, so ignored events leave no gaps in the numbers.
  event.number = ++events_;
  // Points into the map, which stays unchanged until the event has been formatted below.
  event.source = &known->second;
  const gchar *key = nullptr;
  const gchar *value = nullptr;
  const char *changes = "";
  // The strings stay valid while the parameters live.
  while (g_variant_iter_next(values.get(), "{&s&s}", &key, &value)) {
    event.values.emplace_back(key, value);
    // The raw string also stays among the values; here it is noted for parsing, and the last one
    // counts should the key come twice.
    if (std::strcmp(key, "configuration_changes") == 0) changes = value;
  }
  event.changes = parsed_changes(changes);
  return monitor_output::event(event, json_);
}

}  // namespace configuration_event_tool
