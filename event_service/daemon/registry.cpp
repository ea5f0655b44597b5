#include "registry.h"

#include "event_service_protocol.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace eventd {
namespace {

Outcome refuse(Refusal refusal, std::string message) { return Outcome{refusal, std::move(message)}; }

Outcome invalid(std::string message) { return refuse(Refusal::invalid_args, std::move(message)); }

Outcome over(std::string what, std::size_t limit, const char *unit, const char *option) {
  return refuse(Refusal::limit_exceeded, what + ": " + limit_text(limit, unit, option));
}

Outcome value_too_large(const char *what, std::string_view key, std::size_t bytes, const Limits &limits) {
  return over(std::string{what} + " of key \"" + std::string{key} + "\" has " + std::to_string(bytes) + " bytes",
              limits.value_bytes, "bytes per value", "--max-value-size");
}

std::string quoted(std::string_view text) {
  std::string result{"\""};
  result.append(text);
  result.push_back('"');
  return result;
}

Outcome check_string(const char *what, const char *text, std::size_t index, const LayoutBounds &bounds) {
  if (std::strlen(text) <= bounds.string_bytes) return {};
  return invalid(std::string{what} + " of key " + std::to_string(index) + " is longer than " +
                 std::to_string(bounds.string_bytes) + " bytes");
}

// One entry of a(ssbsssas): key, fixed value, fixed, name space, key nice
// name, value nice name, tags.
Outcome check_key(GVariant *entry, std::size_t index, const LayoutBounds &bounds, Key *key) {
  const char *name = nullptr;
  const char *value = nullptr;
  gboolean fixed = FALSE;
  const char *name_space = nullptr;
  const char *key_nice_name = nullptr;
  const char *value_nice_name = nullptr;
  GVariant *tags = nullptr;
  g_variant_get(entry, "(&s&sb&s&s&s@as)", &name, &value, &fixed, &name_space, &key_nice_name,
                &value_nice_name, &tags);
  const VariantRef tags_ref{tags};
  if (*name == '\0') return invalid("key " + std::to_string(index) + " has an empty name");
  for (const auto &[what, text] : {std::pair{"the name", name}, {"the value", value},
                                   {"the name space", name_space}, {"the key nice name", key_nice_name},
                                   {"the value nice name", value_nice_name}}) {
    if (Outcome checked = check_string(what, text, index, bounds); !checked) return checked;
  }
  if (!fixed && *value != '\0')
    return invalid("key " + quoted(name) + " is not fixed but carries a value");
  const std::size_t tag_count = g_variant_n_children(tags);
  if (tag_count > bounds.tags_per_key)
    return invalid("key " + quoted(name) + " has more than " + std::to_string(bounds.tags_per_key) + " tags");
  for (std::size_t i = 0; i < tag_count; ++i) {
    const char *tag = nullptr;
    g_variant_get_child(tags, i, "&s", &tag);
    if (*tag == '\0') return invalid("key " + quoted(name) + " has an empty tag");
    if (Outcome checked = check_string("a tag", tag, index, bounds); !checked) return checked;
  }
  key->name = name;
  key->fixed = fixed;
  if (fixed) key->fixed_entry = take_variant(g_variant_new("{ss}", name, value));
  return {};
}

// Every event carries the fixed keys: they must leave room for it.
Outcome check_fixed(GVariant *layout, const Limits &limits, std::size_t *fixed_bytes) {
  const std::size_t count = g_variant_n_children(layout);
  std::size_t total = 0;
  for (std::size_t i = 0; i < count; ++i) {
    const char *name = nullptr;
    const char *value = nullptr;
    gboolean fixed = FALSE;
    g_variant_get_child(layout, i, "(&s&sb&s&s&s@as)", &name, &value, &fixed, nullptr, nullptr, nullptr, nullptr);
    if (!fixed) continue;
    const std::size_t bytes = std::strlen(value);
    if (bytes > limits.value_bytes) return value_too_large("the fixed value", name, bytes, limits);
    total += std::strlen(name) + bytes;
  }
  if (total > limits.event_bytes)
    return over("the fixed keys and values have " + std::to_string(total) + " bytes", limits.event_bytes,
                "bytes per event", "--max-event-size");
  *fixed_bytes = total;
  return {};
}

Outcome check_layout(GVariant *layout, const LayoutBounds &bounds, std::vector<Key> *keys,
                     std::vector<std::uint16_t> *by_name) {
  const std::size_t count = g_variant_n_children(layout);
  if (count == 0) return invalid("the layout has no keys");
  if (count > bounds.keys) return invalid("the layout has more than " + std::to_string(bounds.keys) + " keys");
  keys->resize(count);
  for (std::size_t i = 0; i < count; ++i) {
    const VariantRef entry{g_variant_get_child_value(layout, i)};
    if (Outcome checked = check_key(entry.get(), i, bounds, &(*keys)[i]); !checked) return checked;
  }
  by_name->resize(count);
  for (std::size_t i = 0; i < count; ++i) (*by_name)[i] = static_cast<std::uint16_t>(i);
  std::sort(by_name->begin(), by_name->end(),
            [keys](std::uint16_t a, std::uint16_t b) { return (*keys)[a].name < (*keys)[b].name; });
  const auto same = std::adjacent_find(by_name->begin(), by_name->end(), [keys](std::uint16_t a, std::uint16_t b) {
    return (*keys)[a].name == (*keys)[b].name;
  });
  if (same != by_name->end()) return invalid("key " + quoted((*keys)[*same].name) + " appears twice");
  return {};
}

// The index of the key called name, or -1.
int key_index(const Declaration &declaration, const char *name) {
  const auto found = std::lower_bound(
      declaration.by_name.begin(), declaration.by_name.end(), name,
      [&declaration](std::uint16_t index, const char *wanted) {
        return std::strcmp(declaration.keys[index].name.c_str(), wanted) < 0;
      });
  if (found == declaration.by_name.end() || declaration.keys[*found].name != name) return -1;
  return *found;
}

}  // namespace

std::string declaration_path(DeclarationId id) {
  return EVENT_SERVICE_DECLARATIONS_PATH "/" + std::to_string(id);
}

std::string limit_text(std::size_t limit, const char *what, const char *option) {
  return "at most " + std::to_string(limit) + " " + what + " (" + option + ")";
}

Registry::Registry(Limits limits, DeclarationId first_id, LayoutBounds bounds)
    : limits_{limits}, next_id_{first_id == 0 ? 1 : first_id}, bounds_{bounds} {}

void Registry::add_peer(std::string_view name, Credentials credentials) {
  peers_[std::string{name}].credentials = credentials;
}

bool Registry::has_peer(std::string_view name) const { return peer(name) != nullptr; }

const Peer *Registry::peer(std::string_view name) const {
  const auto found = peers_.find(std::string{name});
  return found == peers_.end() ? nullptr : &found->second;
}

std::vector<Declaration> Registry::remove_peer(std::string_view name) {
  std::vector<Declaration> withdrawn;
  const auto found = peers_.find(std::string{name});
  if (found == peers_.end()) return withdrawn;
  withdrawn.reserve(found->second.declarations.size());
  for (const DeclarationId id : found->second.declarations) {
    auto declaration = declarations_.find(id);
    withdrawn.push_back(std::move(declaration->second));
    declarations_.erase(declaration);
  }
  peers_.erase(found);
  return withdrawn;
}

Outcome Registry::declare(std::string_view owner, GVariant *layout, const Declaration **declared) {
  const auto found = peers_.find(std::string{owner});
  if (found == peers_.end()) return refuse(Refusal::access_denied, "unknown peer " + std::string{owner});
  if (!g_variant_is_of_type(layout, G_VARIANT_TYPE(EVENT_SERVICE_LAYOUT_TYPE)))
    return invalid("the layout is not of type " EVENT_SERVICE_LAYOUT_TYPE);
  if (found->second.declarations.size() >= limits_.declarations)
    return refuse(Refusal::limit_exceeded,
                  limit_text(limits_.declarations, "declarations per connection", "--max-declarations"));
  if (next_id_ == 0) return refuse(Refusal::limit_exceeded, "no declaration ids are left");
  Declaration declaration;
  if (Outcome checked = check_layout(layout, bounds_, &declaration.keys, &declaration.by_name); !checked)
    return checked;
  if (Outcome checked = check_fixed(layout, limits_, &declaration.fixed_bytes); !checked) return checked;
  declaration.id = next_id_++;  // wraps to 0 after the last id: none is reused
  declaration.path = declaration_path(declaration.id);
  declaration.owner = owner;
  declaration.credentials = found->second.credentials;
  declaration.layout = VariantRef{g_variant_ref_sink(layout)};
  found->second.declarations.insert(declaration.id);
  const auto inserted = declarations_.emplace(declaration.id, std::move(declaration));
  *declared = &inserted.first->second;
  return {};
}

const Declaration *Registry::find(DeclarationId id) const {
  const auto found = declarations_.find(id);
  return found == declarations_.end() ? nullptr : &found->second;
}

Outcome Registry::owned(std::string_view caller, DeclarationId id, Declaration **found) {
  const auto entry = declarations_.find(id);
  if (entry == declarations_.end()) return invalid("there is no declaration " + std::to_string(id));
  if (entry->second.owner != caller)
    return refuse(Refusal::access_denied, "declaration " + std::to_string(id) + " belongs to another connection");
  *found = &entry->second;
  return {};
}

Outcome Registry::undeclare(std::string_view caller, DeclarationId id, Declaration *withdrawn) {
  Declaration *found = nullptr;
  if (Outcome checked = owned(caller, id, &found); !checked) return checked;
  peers_[found->owner].declarations.erase(id);
  *withdrawn = std::move(*found);
  declarations_.erase(id);
  return {};
}

Outcome Registry::send(std::string_view caller, DeclarationId id, GVariant *values, VariantRef *event,
                       const Declaration **from) {
  Declaration *found = nullptr;
  if (Outcome checked = owned(caller, id, &found); !checked) return checked;
  if (!g_variant_is_of_type(values, G_VARIANT_TYPE(EVENT_SERVICE_VALUES_TYPE)))
    return invalid("the values are not of type " EVENT_SERVICE_VALUES_TYPE);
  if (Outcome composed = compose(*found, values, event); !composed) return composed;
  *from = found;
  return {};
}

Outcome Registry::compose(const Declaration &declaration, GVariant *values, VariantRef *event) {
  const std::size_t key_count = declaration.keys.size();
  slots_.assign(key_count, nullptr);
  const auto release_slots = [this] {
    for (GVariant *&slot : slots_) {
      if (slot != nullptr) g_variant_unref(slot);
      slot = nullptr;
    }
  };
  const auto refused = [&release_slots](GVariant *entry, Outcome outcome) {
    g_variant_unref(entry);
    release_slots();
    return outcome;
  };
  std::size_t bytes = declaration.fixed_bytes;
  const std::size_t count = g_variant_n_children(values);
  for (std::size_t i = 0; i < count; ++i) {
    GVariant *const entry = g_variant_get_child_value(values, i);
    const char *name = nullptr;
    const char *value = nullptr;
    g_variant_get(entry, "{&s&s}", &name, &value);
    const int index = key_index(declaration, name);
    const char *fault = index < 0                           ? " is not a key of the declaration"
                        : declaration.keys[index].fixed     ? " is a fixed key"
                        : slots_[index] != nullptr          ? " is set twice"
                                                            : nullptr;
    if (fault != nullptr) return refused(entry, invalid("key " + quoted(name) + fault));
    const std::size_t value_bytes = std::strlen(value);
    if (value_bytes > limits_.value_bytes)
      return refused(entry, value_too_large("the value", name, value_bytes, limits_));
    bytes += declaration.keys[index].name.size() + value_bytes;
    slots_[index] = entry;
  }
  if (bytes > limits_.event_bytes) {
    release_slots();
    return over("the event has " + std::to_string(bytes) + " bytes of keys and values", limits_.event_bytes,
                "bytes per event", "--max-event-size");
  }
  children_.clear();
  for (std::size_t i = 0; i < key_count; ++i) {
    GVariant *const child = declaration.keys[i].fixed ? declaration.keys[i].fixed_entry.get() : slots_[i];
    if (child != nullptr) children_.push_back(child);
  }
  GVariant *const array = g_variant_new_array(G_VARIANT_TYPE("{ss}"), children_.data(), children_.size());
  *event = take_variant(g_variant_new("(u@a{ss})", declaration.id, array));
  release_slots();
  return {};
}

}  // namespace eventd
