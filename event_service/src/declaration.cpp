// SPDX-License-Identifier: MIT
// Declarations and events. A declaration's layout is shared with the
// services it is declared to; an event holds its own values.
#include <algorithm>
#include <cstring>
#include <array>
#include <optional>
#include <new>

#include "internal.h"

namespace les {

ErrorPtr make_error(LocalEventServiceError code, const std::string &message) {
  return ErrorPtr{g_error_new_literal(LOCAL_EVENT_SERVICE_ERROR, code, message.c_str())};
}

const KeyLayout *Layout::find(const gchar *key) const noexcept {
  // Every setter looks its key up; most names differ in their first byte.
  const auto it = std::find_if(keys.begin(), keys.end(), [this, key](const KeyLayout &k) {
    const gchar *const name = at(k.name);
    return name[0] == key[0] && std::strcmp(name, key) == 0;
  });
  return it != keys.end() ? it : nullptr;
}

std::vector<const gchar *> Layout::tags_of(std::size_t key) const {
  std::vector<const gchar *> strings;
  for (const TagLayout &tag : tags)
    if (tag.key == key) strings.push_back(at(tag.text));
  return strings;
}

void Layout::destroy(Layout *layout) noexcept {
  LayoutPtr::adopt(layout->donor_);
  g_free(layout);
}

namespace {

LayoutPtr &last_declared() {
  thread_local LayoutPtr layout;
  return layout;
}

bool is_shared(TextAt where) { return where != no_text && (where & shared_text) != 0; }

}  // namespace

Donor Donor::for_new_declaration() {
  const LayoutPtr &last = last_declared();
  if (!last) return {};
  return Donor{last->donor_ != nullptr ? LayoutPtr::acquire(last->donor_) : last};
}

void Donor::offer(const LayoutPtr &declared) { last_declared() = declared; }

// Builds a layout's block. Each setter grows it to the exact size it needs,
// a realloc that mostly stays in place while a declaration is being built,
// so that the block a service keeps holds no spare room.
class LayoutWriter {
 public:
  static LayoutPtr empty() {
    Layout *const layout = new (g_malloc(sizeof(Layout))) Layout;
    place(*layout, 0, 0);
    return LayoutPtr{layout};
  }

  // No setter adds more than two strings.
  using Strings = std::array<const gchar *, 2>;
  using Places = std::array<TextAt, 2>;

  // Adds new_keys keys and new_tags tags, for the caller to fill, and the
  // strings: those the donor has at their place stay in its text, the rest
  // go to the layout's own. Returns where each string went (no_text for
  // NULL). A shared layout is copied first. Nothing, with nothing changed,
  // when the block would outgrow its 31-bit offsets.
  static std::optional<Places> add(LayoutPtr &layout, Donor &donor, std::size_t new_keys,
                                   std::size_t new_tags, Strings strings) {
    const std::size_t key_count = layout->keys.size();
    const std::size_t tag_count = layout->tags.size();
    const std::size_t text_size = layout->text_size_;
    Places places{no_text, no_text};
    std::array<std::size_t, 2> lengths{};  // of own text, with the NUL
    TextAt donor_next = donor.next;
    for (std::size_t i = 0; i < strings.size(); ++i) {
      if (strings[i] == nullptr) continue;
      const gchar *const offered = donor.string_at(donor_next);
      if (offered != nullptr && std::strcmp(offered, strings[i]) == 0)
        places[i] = shared_text | donor_next;
      else
        lengths[i] = std::strlen(strings[i]) + 1;
      if (offered != nullptr) donor_next += static_cast<TextAt>(std::strlen(offered) + 1);
    }
    // The caller changes nothing either when every string is NULL.
    if (new_keys == 0 && new_tags == 0 && strings[0] == nullptr && strings[1] == nullptr) return places;
    const std::size_t added = lengths[0] + lengths[1];
    const std::size_t size = block_size(key_count + new_keys, tag_count + new_tags, text_size + added);
    if (size >= shared_text || key_count + new_keys > max_keys) return std::nullopt;
    donor.next = donor_next;
    const bool shares = is_shared(places[0]) || is_shared(places[1]);
    Layout &grown = resized(layout, block_size(key_count, tag_count, text_size), size);
    if (shares && grown.donor_ == nullptr) grown.donor_ = LayoutPtr{donor.layout()}.release();
    // The text moves up past the new keys and tags, the tags past the new keys.
    char *const tags_from = reinterpret_cast<char *>(&grown) + sizeof(Layout) + key_count * sizeof(KeyLayout);
    char *const tags_to = tags_from + new_keys * sizeof(KeyLayout);
    char *const text_from = tags_from + tag_count * sizeof(TagLayout);
    char *const text_to = tags_to + (tag_count + new_tags) * sizeof(TagLayout);
    std::memmove(text_to, text_from, text_size);
    std::memmove(tags_to, tags_from, tag_count * sizeof(TagLayout));
    place(grown, key_count + new_keys, tag_count + new_tags);
    std::size_t end = text_size;
    for (std::size_t i = 0; i < strings.size(); ++i) {
      if (lengths[i] == 0) continue;
      places[i] = static_cast<TextAt>(end);
      std::memcpy(text_to + end, strings[i], lengths[i]);
      end += lengths[i];
    }
    grown.text_size_ = static_cast<guint32>(end);
    return places;
  }

  // The caller must hold the only reference, as after add().
  static KeyLayout &key(LayoutPtr &layout, std::size_t index) {
    return const_cast<KeyLayout &>(layout->keys[index]);
  }
  static TagLayout &tag(LayoutPtr &layout, std::size_t index) {
    return const_cast<TagLayout &>(layout->tags[index]);
  }

 private:
  static std::size_t block_size(std::size_t keys, std::size_t tags, std::size_t text) {
    return sizeof(Layout) + keys * sizeof(KeyLayout) + tags * sizeof(TagLayout) + text;
  }

  static void place(Layout &layout, std::size_t keys, std::size_t tags) {
    char *const base = reinterpret_cast<char *>(&layout);
    const auto offset = [base](const void *run, std::size_t from_base) {
      return static_cast<guint32>(base + from_base - static_cast<const char *>(run));
    };
    layout.keys.offset_ = offset(&layout.keys, sizeof(Layout));
    layout.keys.size_ = static_cast<guint32>(keys);
    layout.tags.offset_ = offset(&layout.tags, sizeof(Layout) + keys * sizeof(KeyLayout));
    layout.tags.size_ = static_cast<guint32>(tags);
  }

  // The block at size bytes, its first used bytes as they were; a shared one
  // is left to its other holders.
  static Layout &resized(LayoutPtr &layout, std::size_t used, std::size_t size) {
    if (g_atomic_int_get(&layout.layout_->refs_) == 1) {
      // A setter whose strings are all the donor's only changes a key.
      if (size != used) layout.layout_ = static_cast<Layout *>(g_realloc(layout.layout_, size));
      return *layout.layout_;
    }
    auto *const copy = static_cast<Layout *>(g_malloc(size));
    std::memcpy(static_cast<void *>(copy), layout.layout_, used);
    copy->refs_ = 1;
    if (copy->donor_ != nullptr) LayoutPtr::acquire(copy->donor_).release();
    layout = LayoutPtr{copy};
    return *copy;
  }
};

DeclaredTable::DeclaredTable() noexcept
    : table_{g_hash_table_new_full(g_direct_hash, g_direct_equal, nullptr,
                                   [](gpointer layout) { LayoutPtr::adopt(static_cast<const Layout *>(layout)); })},
      unconfirmed_{g_hash_table_new(g_direct_hash, g_direct_equal)} {}

DeclaredTable::~DeclaredTable() {
  g_hash_table_unref(unconfirmed_);
  g_hash_table_unref(table_);
}

const Layout *DeclaredTable::find(guint32 id) const noexcept {
  return static_cast<const Layout *>(g_hash_table_lookup(table_, GUINT_TO_POINTER(id)));
}


void DeclaredTable::add(guint32 id, LayoutPtr layout) {
  g_hash_table_insert(table_, GUINT_TO_POINTER(id), const_cast<Layout *>(layout.release()));
  g_hash_table_add(unconfirmed_, GUINT_TO_POINTER(id));
}

LayoutPtr DeclaredTable::preparable(guint32 id) const noexcept {
  const Layout *const layout = find(id);
  if (layout == nullptr || g_hash_table_contains(unconfirmed_, GUINT_TO_POINTER(id))) return {};
  return LayoutPtr::acquire(layout);
}

void DeclaredTable::mark_preparable(guint32 id) noexcept { g_hash_table_remove(unconfirmed_, GUINT_TO_POINTER(id)); }

bool DeclaredTable::remove(guint32 id) noexcept {
  g_hash_table_remove(unconfirmed_, GUINT_TO_POINTER(id));
  return g_hash_table_remove(table_, GUINT_TO_POINTER(id)) != FALSE;
}

void DeclaredTable::clear() noexcept {
  g_hash_table_remove_all(unconfirmed_);
  g_hash_table_remove_all(table_);
}

namespace {

bool is_string_type(EventValueType type) { return type == EVENT_VALUE_TYPE_STRING; }

void record_op(EventDeclaration &declaration, LocalEventDeclarationOpKind kind, std::size_t key,
               const LayoutWriter::Places &places = {no_text, no_text}, bool key_nice_name = false,
               bool value_nice_name = false) {
  Op op{};
  op.kind = kind;
  op.key_nice_name = key_nice_name ? 1 : 0;
  op.value_nice_name = value_nice_name ? 1 : 0;
  op.first_shared = is_shared(places[0]) ? 1 : 0;
  op.second_shared = is_shared(places[1]) ? 1 : 0;
  op.key = static_cast<guint32>(key);
  declaration.ops.push_back(op);
}

// The index of a key that may take a setting, or none when the setting must
// be refused.
constexpr std::size_t no_key = G_MAXSIZE;
std::size_t settable_key(const EventDeclaration *declaration, const gchar *key) {
  if (declaration == nullptr || key == nullptr) return no_key;
  const Layout &layout = *declaration->layout;
  const KeyLayout *const found = layout.find(key);
  return found != nullptr ? static_cast<std::size_t>(found - layout.keys.begin()) : no_key;
}

bool can_add_key(const EventDeclaration *declaration, const gchar *key, EventValueType type) {
  return declaration != nullptr && key != nullptr && is_string_type(type) &&
         declaration->layout->find(key) == nullptr;
}

// Only these numbers are accepted: the one layout and the string type.
guint op_number(LocalEventDeclarationOpKind kind) {
  if (kind == LOCAL_EVENT_OP_NEW) return EVENT_DECLARATION_LAYOUT_V1;
  if (kind == LOCAL_EVENT_OP_ADD_KEY_VALUE || kind == LOCAL_EVENT_OP_ADD_KEY) return EVENT_VALUE_TYPE_STRING;
  return 0;
}

}  // namespace

std::vector<LocalEventDeclarationOp> journal_ops(const EventDeclaration &declaration) {
  const Layout &layout = *declaration.layout;
  // The strings in the order added: each is the next one of the own text or
  // of the donor's, whose cursor moves on for every string, as it did while
  // the declaration was built.
  TextAt own = 0;
  TextAt donor = 0;
  const auto next = [&layout, &own, &donor](bool shared) {
    const bool donor_has = layout.donor_ != nullptr && donor < layout.donor_->text_size_;
    const gchar *const offered = donor_has ? layout.donor_->text() + donor : nullptr;
    if (offered != nullptr) donor += static_cast<TextAt>(std::strlen(offered) + 1);
    if (shared) return offered;
    const gchar *const string = layout.text() + own;
    own += static_cast<TextAt>(std::strlen(string) + 1);
    return string;
  };
  std::vector<LocalEventDeclarationOp> views;
  views.reserve(declaration.ops.size());
  for (const Op &op : declaration.ops) {
    const auto kind = static_cast<LocalEventDeclarationOpKind>(op.kind);
    LocalEventDeclarationOp view{kind, nullptr, nullptr, nullptr, op_number(kind)};
    if (kind == LOCAL_EVENT_OP_ADD_KEY_VALUE || kind == LOCAL_EVENT_OP_ADD_KEY) {
      view.key = next(op.first_shared != 0);
      if (kind == LOCAL_EVENT_OP_ADD_KEY_VALUE) view.first = next(op.second_shared != 0);
    } else if (kind != LOCAL_EVENT_OP_NEW) {
      view.key = layout.at(layout.keys[op.key].name);
      const bool first = kind != LOCAL_EVENT_OP_SET_NICE_NAMES || op.key_nice_name != 0;
      if (first) view.first = next(op.first_shared != 0);
      if (kind == LOCAL_EVENT_OP_SET_NICE_NAMES && op.value_nice_name != 0) view.second = next(op.second_shared != 0);
    }
    views.push_back(view);
  }
  return views;
}

}  // namespace les

GQuark local_event_service_error_quark(void) noexcept {
  return g_quark_from_static_string("local-event-service-error-quark");
}

EventDeclaration *event_declaration_new(guint layout) noexcept {
  if (layout != EVENT_DECLARATION_LAYOUT_V1) return nullptr;
  auto declaration = std::make_unique<EventDeclaration>();
  declaration->layout = les::LayoutWriter::empty();
  declaration->donor = les::Donor::for_new_declaration();
  // Room for the ops of a dozen keys, so that building one rarely regrows.
  declaration->ops.reserve(32);
  les::record_op(*declaration, LOCAL_EVENT_OP_NEW, 0);
  return declaration.release();
}

gboolean event_declaration_add_key_value(EventDeclaration *declaration, const gchar *key,
                                         const gchar *value, EventValueType type) noexcept {
  if (value == nullptr || !les::can_add_key(declaration, key, type)) return FALSE;
  const auto where = les::LayoutWriter::add(declaration->layout, declaration->donor, 1, 0, {key, value});
  if (!where) return FALSE;
  const std::size_t index = declaration->layout->keys.size() - 1;
  les::KeyLayout &entry = les::LayoutWriter::key(declaration->layout, index);
  entry = les::KeyLayout{};
  entry.name = (*where)[0];
  entry.fixed = true;
  entry.value = (*where)[1];
  les::record_op(*declaration, LOCAL_EVENT_OP_ADD_KEY_VALUE, index, *where);
  return TRUE;
}

gboolean event_declaration_add_key(EventDeclaration *declaration, const gchar *key,
                                   EventValueType type) noexcept {
  if (!les::can_add_key(declaration, key, type)) return FALSE;
  const auto where = les::LayoutWriter::add(declaration->layout, declaration->donor, 1, 0, {key, nullptr});
  if (!where) return FALSE;
  const std::size_t index = declaration->layout->keys.size() - 1;
  les::KeyLayout &entry = les::LayoutWriter::key(declaration->layout, index);
  entry = les::KeyLayout{};
  entry.name = (*where)[0];
  les::record_op(*declaration, LOCAL_EVENT_OP_ADD_KEY, index, *where);
  return TRUE;
}

gboolean event_declaration_set_name_space(EventDeclaration *declaration, const gchar *key,
                                          const gchar *name_space) noexcept {
  const std::size_t index = les::settable_key(declaration, key);
  if (index == les::no_key || name_space == nullptr) return FALSE;
  const auto where = les::LayoutWriter::add(declaration->layout, declaration->donor, 0, 0, {name_space, nullptr});
  if (!where) return FALSE;
  les::LayoutWriter::key(declaration->layout, index).name_space = (*where)[0];
  les::record_op(*declaration, LOCAL_EVENT_OP_SET_NAME_SPACE, index, *where);
  return TRUE;
}

gboolean event_declaration_add_key_tag(EventDeclaration *declaration, const gchar *key,
                                       const gchar *tag) noexcept {
  const std::size_t index = les::settable_key(declaration, key);
  if (index == les::no_key || tag == nullptr) return FALSE;
  const auto where = les::LayoutWriter::add(declaration->layout, declaration->donor, 0, 1, {tag, nullptr});
  if (!where) return FALSE;
  les::LayoutPtr &layout = declaration->layout;
  les::LayoutWriter::tag(layout, layout->tags.size() - 1) = les::TagLayout{static_cast<guint32>(index), (*where)[0]};
  les::record_op(*declaration, LOCAL_EVENT_OP_ADD_KEY_TAG, index, *where);
  return TRUE;
}

gboolean event_declaration_set_nice_names(EventDeclaration *declaration, const gchar *key,
                                          const gchar *key_nice_name,
                                          const gchar *value_nice_name) noexcept {
  const std::size_t index = les::settable_key(declaration, key);
  if (index == les::no_key) return FALSE;
  const auto where = les::LayoutWriter::add(declaration->layout, declaration->donor, 0, 0, {key_nice_name, value_nice_name});
  if (!where) return FALSE;
  les::KeyLayout &entry = les::LayoutWriter::key(declaration->layout, index);
  // A NULL name leaves whatever an earlier call set.
  if ((*where)[0] != les::no_text) entry.key_nice_name = (*where)[0];
  if ((*where)[1] != les::no_text) entry.value_nice_name = (*where)[1];
  les::record_op(*declaration, LOCAL_EVENT_OP_SET_NICE_NAMES, index, *where, key_nice_name != nullptr,
                 value_nice_name != nullptr);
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
