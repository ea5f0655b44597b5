// SPDX-License-Identifier: MIT
// Declaring, looking up and withdrawing event sources; waiting for the
// producer to become ready.
#include "internal.h"

#include <cstring>
#include <new>

namespace configuration_event {
namespace {

// The layout every configuration event source has on the event service.
producer::DeclarationPtr build_declaration(const gchar *service, const gchar *object,
                                           const gchar *interface) noexcept {
  auto declaration = producer::new_declaration();
  auto &layout = *declaration;
  producer::add_fixed_key(layout, "topic0", "Device");
  producer::add_fixed_key(layout, "topic1", "Configuration");
  producer::set_name_space(layout, "topic0", "tns1");
  producer::set_name_space(layout, "topic1", "tnsvulp");
  producer::add_key_tag(layout, "topic1", "isApplicationData");
  producer::add_fixed_key(layout, "service", service);
  producer::add_fixed_key(layout, "object", object);
  producer::add_fixed_key(layout, "interface", interface);
  producer::set_nice_names(layout, "topic1", nullptr, "Configuration");
  producer::set_nice_names(layout, "service", "Service", nullptr);
  producer::set_nice_names(layout, "object", "Object", nullptr);
  producer::set_nice_names(layout, "interface", "Interface", nullptr);
  // These four are added without a fixed value, unlike the keys above, and before the nice names
  // and tags below refer to them.
  for (const gchar *key : {"id", "type", "configuration_changes", "configuration_data"})
    producer::add_key(layout, key);
  producer::set_nice_names(layout, "id", "Id", nullptr);
  producer::set_nice_names(layout, "configuration_changes", "Configuration changes", nullptr);
  producer::set_nice_names(layout, "configuration_data", "Configuration data", nullptr);
  producer::add_key_tag(layout, "service", "onvif-source");
  producer::add_key_tag(layout, "configuration_data", "onvif-data");
  return declaration;
}

void complete_declaration(ConfigurationEventDeclaration &record) noexcept {
  if (record.withdrawn) return;  // its owner may be gone; nothing is sent for it any more
  const HandleScope scope{record.owner};
  // The flush can lead to the record's withdrawal, so the flag is tested again afterwards; a
  // record withdrawn meanwhile must not end up marked as declared.
  flush_queued_events(record);
  if (!record.withdrawn) record.declared = true;
}

// The record's declaration, from the names in its key.
producer::DeclarationPtr build_declaration(ConfigurationEvent *handle,
                                           const ConfigurationEventDeclaration &record) noexcept {
  const SourceNames names = split_names(handle->names_buffer, record);
  return build_declaration(names.service, names.object, names.interface);
}

// The producer's declared callback owns a reference until it arrives.
void hand_over(ConfigurationEvent *handle, ConfigurationEventDeclaration &record) noexcept {
  const RecordRef keep_alive = RecordRef::acquire(record);  // through a flush that may withdraw it
  record.declaration = build_declaration(handle, record);
  record.handed_over = true;
  record.hand_over_in_progress = true;
  // If the confirmation arrives inside this call, on_declared sees hand_over_in_progress and only
  // notes it. The completion then runs below, once the identifier is stored.
  record.declaration_id =
      producer::declare(handle->producer, *record.declaration, RecordRef::acquire(record).release());
  record.hand_over_in_progress = false;
  if (record.confirmed_during_hand_over) complete_declaration(record);
}

// Sends are outstanding: the undeclare waits for the last of them.
bool defer_undeclare(ConfigurationEvent *handle, const std::string &key) noexcept {
  if (find_declaration(handle, key) == nullptr) return false;
  // Stores a copy, because key usually refers to the handle's key_buffer, which the next lookup
  // overwrites. The record stays in the table until the deferred undeclare is worked off.
  handle->deferred_undeclares.push_back(key);
  return true;
}

}  // namespace

RecordRef RecordRef::create(ConfigurationEvent *owner, const std::string &key) {
  // The extra byte is for the terminating NUL: the key "a_b_c" takes 6 bytes behind the record.
  // g_malloc aborts when memory runs out, so there is no null check.
  void *const block = g_malloc(sizeof(ConfigurationEventDeclaration) + key.size() + 1);
  auto *const record = new (block) ConfigurationEventDeclaration;
  record->owner = owner;
  std::memcpy(static_cast<char *>(block) + sizeof *record, key.c_str(), key.size() + 1);
  return RecordRef{record};
}

RecordRef RecordRef::acquire(ConfigurationEventDeclaration &record) noexcept {
  ++record.references;
  return RecordRef{&record};
}

ConfigurationEventDeclaration *RecordRef::release() noexcept { return std::exchange(record_, nullptr); }

RecordRef::~RecordRef() {
  // A reference emptied by release() or by a move holds null and gives nothing back.
  if (record_ == nullptr || --record_->references != 0) return;
  // The record was built by placement new in a g_malloc block, so its destructor is called by hand
  // and the block then goes to g_free, not to delete.
  record_->~ConfigurationEventDeclaration();
  g_free(record_);
}

void QueuedEvents::push_back(QueuedEvent event) {
  if (!events_) events_ = std::make_unique<std::deque<QueuedEvent>>();
  events_->push_back(std::move(event));
}

// The queue must not be empty: neither the pointer nor the deque is checked here.
QueuedEvent QueuedEvents::pop_front() noexcept {
  QueuedEvent event = std::move(events_->front());
  events_->pop_front();
  return event;
}

// Joins the names in the handle's one key buffer, so "svc", "obj" and "if" give "svc_obj_if". The
// result is a reference to that buffer and holds only until the next call for the same handle.
const std::string &declaration_key(ConfigurationEvent *handle, const gchar *service,
                                   const gchar *object, const gchar *interface) {
  std::string &key = handle->key_buffer;
  key.assign(service).append(1, '_').append(object).append(1, '_').append(interface);
  return key;
}

// No destroy functions are set, so removing a key frees nothing. The keys lie inside the records,
// and the table's references are taken and dropped by this class itself.
DeclarationTable::DeclarationTable() noexcept : table_{g_hash_table_new(g_str_hash, g_str_equal)} {}

DeclarationTable::~DeclarationTable() {
  // The returned vector is a temporary: it drops the table's references at the end of this
  // statement, while the hash table still exists.
  take_all();
  g_hash_table_unref(table_);
}

namespace {

// The table's keys are the records' own, each right behind its record.
ConfigurationEventDeclaration *record_of(gpointer key) noexcept {
  // Reverses key(), which points one whole record past the start of the block. It works only for
  // key pointers stored in the table, never for a caller's own string with equal text.
  return key != nullptr ? reinterpret_cast<ConfigurationEventDeclaration *>(key) - 1 : nullptr;
}

}  // namespace

ConfigurationEventDeclaration *DeclarationTable::find(const std::string &key) const noexcept {
  // g_hash_table_add makes each key its own value, so the lookup returns the stored pointer that
  // record_of needs, or null when there is no match.
  return record_of(g_hash_table_lookup(table_, key.c_str()));
}

void DeclarationTable::insert(RecordRef record) noexcept {
  // Linking comes first because release() below empties the reference. In an empty table the new
  // record becomes both oldest and newest.
  record->older = newest_;
  (newest_ != nullptr ? newest_->newer : oldest_) = record.get();
  newest_ = record.get();
  g_hash_table_add(table_, const_cast<gchar *>(record.release()->key()));
}

// At either end of the list, oldest_ or newest_ stands in for the missing neighbour. Removing B
// from A, B, C joins A and C; removing a sole record sets both ends to null.
void DeclarationTable::unlink(ConfigurationEventDeclaration &record) noexcept {
  (record.older != nullptr ? record.older->newer : oldest_) = record.newer;
  (record.newer != nullptr ? record.newer->older : newest_) = record.older;
  record.older = record.newer = nullptr;
}

RecordRef DeclarationTable::take(const std::string &key) noexcept {
  gpointer stored = nullptr;
  // Fetches the stored key rather than using the caller's, since only the stored one leads to its
  // record.
  if (!g_hash_table_steal_extended(table_, key.c_str(), &stored, nullptr)) return {};
  RecordRef record = RecordRef::adopt(record_of(stored));
  unlink(*record);
  return record;
}

std::vector<RecordRef> DeclarationTable::take_all() noexcept {
  std::vector<RecordRef> records;
  records.reserve(g_hash_table_size(table_));
  for (ConfigurationEventDeclaration *record = oldest_; record != nullptr;) {
    // The link is saved before it is cleared, as the walk needs it to go on. A record that has
    // left the table keeps no pointers to former neighbours.
    ConfigurationEventDeclaration *const newer = std::exchange(record->newer, nullptr);
    record->older = nullptr;
    records.push_back(RecordRef::adopt(record));
    record = newer;
  }
  oldest_ = newest_ = nullptr;
  // The records are still held by the vector here, so the keys in the hash table stay valid until
  // it is emptied.
  g_hash_table_steal_all(table_);
  return records;
}

ConfigurationEventDeclaration *find_declaration(ConfigurationEvent *handle, const std::string &key) noexcept {
  return handle->declarations.find(key);
}

// Cuts a copy of the key at the recorded lengths instead of searching for '_', which a name may
// itself contain. For "svc_obj_if" with lengths 3 and 3, object starts at 4 and interface at 8,
// and the separators at 3 and 7 become NUL. The pointers hold until buffer is next changed.
SourceNames split_names(std::string &buffer, const ConfigurationEventDeclaration &record) noexcept {
  buffer.assign(record.key());
  const std::size_t object = record.service_length + 1;
  const std::size_t interface = object + record.object_length + 1;
  buffer[object - 1] = '\0';
  buffer[interface - 1] = '\0';
  return {buffer.c_str(), buffer.c_str() + object, buffer.c_str() + interface};
}

// Marks the record instead of freeing it: the readiness queue or an outstanding declared callback
// may still hold a reference, and both check the flag.
void withdraw(ConfigurationEventDeclaration &record) noexcept {
  record.withdrawn = true;
  record.queued_events.clear();
}

void on_producer_ready(ConfigurationEvent *handle) noexcept {
  const HandleScope scope{handle};
  // Declares made by code that runs meanwhile join the queue, keeping the
  // producer's view in declare order.
  while (!handle->pending_declarations.empty()) {
    // Moved out before the pop, so that this iteration owns the reference and the queue is already
    // consistent if the hand-over leads to another declare.
    const RecordRef record = std::move(handle->pending_declarations.front());
    handle->pending_declarations.pop_front();
    if (!record->withdrawn) hand_over(handle, *record);
  }
  // Set only after the queue is empty; until then configuration_event_declare appends to the queue
  // instead of overtaking it.
  handle->producer_ready = true;
}

void on_declared(ConfigurationEventDeclaration *record_pointer) noexcept {
  // Takes back the reference given to producer::declare, which keeps the record alive to the end
  // of this function even if the table has let go of it.
  const RecordRef record = RecordRef::adopt(record_pointer);
  record->declaration.reset();
  if (record->hand_over_in_progress)
    record->confirmed_during_hand_over = true;
  else
    complete_declaration(*record);
}

}  // namespace configuration_event

using namespace configuration_event;

gboolean configuration_event_declare(ConfigurationEvent *handle, const gchar *service,
                                     const gchar *object, const gchar *interface,
                                     GError **error) noexcept {
  // Must come before the scope, which dereferences the handle.
  if (!parameters_given({handle, service, object, interface}, error)) return FALSE;
  const HandleScope scope{handle};
  const std::string &key = declaration_key(handle, service, object, interface);
  if (find_declaration(handle, key) != nullptr) {
    g_set_error(error, CONFIGURATION_EVENT_ERROR, CONFIGURATION_EVENT_ERROR_ALREADY_DECLARED,
                "%s is already declared", service);
    return FALSE;
  }
  RecordRef record = RecordRef::create(handle, key);
  // record is empty after the move into the table, so the code below reaches the record through
  // this reference.
  ConfigurationEventDeclaration &stored = *record;
  // The lengths must be in place before the hand-over, which splits the key by them.
  stored.service_length = static_cast<guint32>(std::strlen(service));
  stored.object_length = static_cast<guint32>(std::strlen(object));
  handle->declarations.insert(std::move(record));
  if (handle->producer_ready)
    hand_over(handle, stored);
  else
    handle->pending_declarations.push_back(RecordRef::acquire(stored));
  // Success means that the source was accepted; the producer's confirmation may still be to come.
  return TRUE;
}

gboolean configuration_event_undeclare(ConfigurationEvent *handle, const gchar *service,
                                       const gchar *object, const gchar *interface,
                                       GError **error) noexcept {
  if (!parameters_given({handle, service, object, interface}, error)) return FALSE;
  const HandleScope scope{handle};
  const std::string &key = declaration_key(handle, service, object, interface);
  // Both branches look the key up at once, so an unknown source is reported now even when the
  // undeclare itself has to wait.
  const bool found = sends_outstanding(handle) ? defer_undeclare(handle, key) : undeclare_record(handle, key);
  if (!found) set_error(error, CONFIGURATION_EVENT_ERROR_NOT_FOUND);
  return found ? TRUE : FALSE;
}

// A source whose undeclare is deferred still counts as existing, because its record has not left
// the table. On missing parameters *exists is left untouched.
gboolean configuration_event_declaration_exists(ConfigurationEvent *handle, const gchar *service,
                                                const gchar *object, const gchar *interface,
                                                gboolean *exists, GError **error) noexcept {
  if (!parameters_given({handle, service, object, interface, exists}, error)) return FALSE;
  *exists = find_declaration(handle, declaration_key(handle, service, object, interface)) != nullptr;
  return TRUE;
}
