// Declarations and events: owned copies of what clients hand in.
#include <algorithm>
#include <cstring>

#include "internal.h"

namespace les {

ErrorPtr make_error(LocalEventServiceError code, const std::string &message) {
  return ErrorPtr{g_error_new_literal(LOCAL_EVENT_SERVICE_ERROR, code, message.c_str())};
}

TextAt Layout::add(const gchar *string) {
  if (string == nullptr) return no_text;
  const auto where = static_cast<TextAt>(text.size());
  text.append(string, std::strlen(string) + 1);
  return where;
}

const KeyLayout *Layout::find(const gchar *key) const {
  const auto it = std::find_if(keys.begin(), keys.end(),
                               [this, key](const KeyLayout &k) { return std::strcmp(at(k.name), key) == 0; });
  return it != keys.end() ? &*it : nullptr;
}

KeyLayout *Layout::find(const gchar *key) {
  return const_cast<KeyLayout *>(std::as_const(*this).find(key));
}

std::vector<const gchar *> Layout::tags_of(std::size_t key) const {
  std::vector<const gchar *> strings;
  for (const TagLayout &tag : tags)
    if (tag.key == key) strings.push_back(at(tag.text));
  return strings;
}

DeclaredTable::DeclaredTable() noexcept
    : table_{g_hash_table_new_full(g_direct_hash, g_direct_equal, nullptr,
                                   [](gpointer declared) { std::unique_ptr<Declared>{static_cast<Declared *>(declared)}; })} {}

DeclaredTable::~DeclaredTable() { g_hash_table_unref(table_); }

Declared *DeclaredTable::find(guint32 id) const noexcept {
  return static_cast<Declared *>(g_hash_table_lookup(table_, GUINT_TO_POINTER(id)));
}

Declared &DeclaredTable::add(guint32 id, LayoutPtr layout) {
  auto declared = std::make_unique<Declared>(Declared{std::move(layout)});
  Declared &added = *declared;
  g_hash_table_insert(table_, GUINT_TO_POINTER(id), declared.release());
  return added;
}

bool DeclaredTable::remove(guint32 id) noexcept { return g_hash_table_remove(table_, GUINT_TO_POINTER(id)) != FALSE; }

void DeclaredTable::clear() noexcept { g_hash_table_remove_all(table_); }

namespace {

bool is_string_type(EventValueType type) { return type == EVENT_VALUE_TYPE_STRING; }

void record_op(EventDeclaration &declaration, LocalEventDeclarationOpKind kind, TextAt key,
               TextAt first, TextAt second, guint number) {
  declaration.ops.push_back(Op{kind, key, first, second, number});
}

// A key that may take a setting, or NULL when the setting must be refused.
KeyLayout *settable_key(EventDeclaration *declaration, const gchar *key) {
  if (declaration == nullptr || key == nullptr) return nullptr;
  return declaration->layout.find(key);
}

bool can_add_key(const EventDeclaration *declaration, const gchar *key, EventValueType type) {
  return declaration != nullptr && key != nullptr && is_string_type(type) &&
         declaration->layout.find(key) == nullptr;
}

}  // namespace
}  // namespace les

GQuark local_event_service_error_quark(void) noexcept {
  return g_quark_from_static_string("local-event-service-error-quark");
}

EventDeclaration *event_declaration_new(guint layout) noexcept {
  if (layout != EVENT_DECLARATION_LAYOUT_V1) return nullptr;
  auto declaration = std::make_unique<EventDeclaration>();
  // Room for a declaration of a dozen keys, so that building one rarely regrows.
  declaration->layout.text.reserve(512);
  declaration->layout.keys.reserve(16);
  declaration->ops.reserve(32);
  les::record_op(*declaration, LOCAL_EVENT_OP_NEW, les::no_text, les::no_text, les::no_text, layout);
  return declaration.release();
}

gboolean event_declaration_add_key_value(EventDeclaration *declaration, const gchar *key,
                                         const gchar *value, EventValueType type) noexcept {
  if (value == nullptr || !les::can_add_key(declaration, key, type)) return FALSE;
  les::Layout &layout = declaration->layout;
  les::KeyLayout &entry = layout.keys.emplace_back();
  entry.name = layout.add(key);
  entry.fixed = true;
  entry.value = layout.add(value);
  les::record_op(*declaration, LOCAL_EVENT_OP_ADD_KEY_VALUE, entry.name, entry.value, les::no_text, type);
  return TRUE;
}

gboolean event_declaration_add_key(EventDeclaration *declaration, const gchar *key,
                                   EventValueType type) noexcept {
  if (!les::can_add_key(declaration, key, type)) return FALSE;
  les::Layout &layout = declaration->layout;
  les::KeyLayout &entry = layout.keys.emplace_back();
  entry.name = layout.add(key);
  les::record_op(*declaration, LOCAL_EVENT_OP_ADD_KEY, entry.name, les::no_text, les::no_text, type);
  return TRUE;
}

gboolean event_declaration_set_name_space(EventDeclaration *declaration, const gchar *key,
                                          const gchar *name_space) noexcept {
  les::KeyLayout *const entry = les::settable_key(declaration, key);
  if (entry == nullptr || name_space == nullptr) return FALSE;
  entry->name_space = declaration->layout.add(name_space);
  les::record_op(*declaration, LOCAL_EVENT_OP_SET_NAME_SPACE, entry->name, entry->name_space, les::no_text, 0);
  return TRUE;
}

gboolean event_declaration_add_key_tag(EventDeclaration *declaration, const gchar *key,
                                       const gchar *tag) noexcept {
  les::KeyLayout *const entry = les::settable_key(declaration, key);
  if (entry == nullptr || tag == nullptr) return FALSE;
  les::Layout &layout = declaration->layout;
  const les::TextAt text = layout.add(tag);
  layout.tags.push_back({static_cast<std::size_t>(entry - layout.keys.data()), text});
  les::record_op(*declaration, LOCAL_EVENT_OP_ADD_KEY_TAG, entry->name, text, les::no_text, 0);
  return TRUE;
}

gboolean event_declaration_set_nice_names(EventDeclaration *declaration, const gchar *key,
                                          const gchar *key_nice_name,
                                          const gchar *value_nice_name) noexcept {
  les::KeyLayout *const entry = les::settable_key(declaration, key);
  if (entry == nullptr) return FALSE;
  les::Layout &layout = declaration->layout;
  const les::TextAt key_name = layout.add(key_nice_name);
  const les::TextAt value_name = layout.add(value_nice_name);
  // A NULL name leaves whatever an earlier call set.
  if (key_name != les::no_text) entry->key_nice_name = key_name;
  if (value_name != les::no_text) entry->value_nice_name = value_name;
  les::record_op(*declaration, LOCAL_EVENT_OP_SET_NICE_NAMES, entry->name, key_name, value_name, 0);
  return TRUE;
}

void event_declaration_free(EventDeclaration *declaration) noexcept {
  std::unique_ptr<EventDeclaration> owned{declaration};
}

gboolean event_set_value(Event *event, const gchar *key, const gchar *value) noexcept {
  if (event == nullptr || key == nullptr || value == nullptr) return FALSE;
  const les::KeyLayout *const entry = event->layout->find(key);
  if (entry == nullptr || entry->fixed) return FALSE;
  auto &values = event->values;
  const auto it =
      std::find_if(values.begin(), values.end(), [key](const auto &v) { return v.first == key; });
  if (it != values.end()) {
    it->second = value;
  } else {
    values.emplace_back(key, value);
  }
  return TRUE;
}

void event_free(Event *event) noexcept { std::unique_ptr<Event> owned{event}; }
