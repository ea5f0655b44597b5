// Declarations and events: plain owned copies of what clients hand in.
#include <algorithm>

#include "internal.h"

namespace les {

ErrorPtr make_error(LocalEventServiceError code, const std::string &message) {
  return ErrorPtr{g_error_new_literal(LOCAL_EVENT_SERVICE_ERROR, code, message.c_str())};
}

const KeyLayout *Layout::find(const gchar *key) const {
  const auto it =
      std::find_if(keys.begin(), keys.end(), [key](const KeyLayout &k) { return k.name == key; });
  return it != keys.end() ? &*it : nullptr;
}

KeyLayout *Layout::find(const gchar *key) {
  return const_cast<KeyLayout *>(std::as_const(*this).find(key));
}

namespace {

bool is_string_type(EventValueType type) { return type == EVENT_VALUE_TYPE_STRING; }

void record_op(Layout &layout, LocalEventDeclarationOpKind kind, const gchar *key,
               const gchar *first, const gchar *second, guint number) {
  layout.ops.push_back(Op{kind, copy_of(key), copy_of(first), copy_of(second), number});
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
  les::record_op(declaration->layout, LOCAL_EVENT_OP_NEW, nullptr, nullptr, nullptr, layout);
  return declaration.release();
}

gboolean event_declaration_add_key_value(EventDeclaration *declaration, const gchar *key,
                                         const gchar *value, EventValueType type) noexcept {
  if (value == nullptr || !les::can_add_key(declaration, key, type)) return FALSE;
  les::KeyLayout entry;
  entry.name = key;
  entry.fixed = true;
  entry.value = value;
  declaration->layout.keys.push_back(std::move(entry));
  les::record_op(declaration->layout, LOCAL_EVENT_OP_ADD_KEY_VALUE, key, value, nullptr, type);
  return TRUE;
}

gboolean event_declaration_add_key(EventDeclaration *declaration, const gchar *key,
                                   EventValueType type) noexcept {
  if (!les::can_add_key(declaration, key, type)) return FALSE;
  les::KeyLayout entry;
  entry.name = key;
  declaration->layout.keys.push_back(std::move(entry));
  les::record_op(declaration->layout, LOCAL_EVENT_OP_ADD_KEY, key, nullptr, nullptr, type);
  return TRUE;
}

gboolean event_declaration_set_name_space(EventDeclaration *declaration, const gchar *key,
                                          const gchar *name_space) noexcept {
  les::KeyLayout *const entry = les::settable_key(declaration, key);
  if (entry == nullptr || name_space == nullptr) return FALSE;
  entry->name_space = name_space;
  les::record_op(declaration->layout, LOCAL_EVENT_OP_SET_NAME_SPACE, key, name_space, nullptr, 0);
  return TRUE;
}

gboolean event_declaration_add_key_tag(EventDeclaration *declaration, const gchar *key,
                                       const gchar *tag) noexcept {
  les::KeyLayout *const entry = les::settable_key(declaration, key);
  if (entry == nullptr || tag == nullptr) return FALSE;
  entry->tags.emplace_back(tag);
  les::record_op(declaration->layout, LOCAL_EVENT_OP_ADD_KEY_TAG, key, tag, nullptr, 0);
  return TRUE;
}

gboolean event_declaration_set_nice_names(EventDeclaration *declaration, const gchar *key,
                                          const gchar *key_nice_name,
                                          const gchar *value_nice_name) noexcept {
  les::KeyLayout *const entry = les::settable_key(declaration, key);
  if (entry == nullptr) return FALSE;
  // A NULL name leaves whatever an earlier call set.
  if (key_nice_name != nullptr) entry->key_nice_name = key_nice_name;
  if (value_nice_name != nullptr) entry->value_nice_name = value_nice_name;
  les::record_op(declaration->layout, LOCAL_EVENT_OP_SET_NICE_NAMES, key, key_nice_name,
                 value_nice_name, 0);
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
