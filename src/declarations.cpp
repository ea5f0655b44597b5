// Declaring, looking up and withdrawing event sources; waiting for the
// producer to become ready.
#include "internal.h"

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
  flush_queued_events(record);
  if (!record.withdrawn) record.declared = true;
}

// The producer's declared callback owns a reference until it arrives.
void hand_over(ConfigurationEvent *handle, ConfigurationEventDeclaration &record) noexcept {
  const RecordRef keep_alive = RecordRef::acquire(record);  // through a flush that may withdraw it
  record.handed_over = true;
  record.hand_over_in_progress = true;
  record.declaration_id =
      producer::declare(handle->producer, *record.declaration, RecordRef::acquire(record).release());
  record.hand_over_in_progress = false;
  if (record.confirmed_during_hand_over) complete_declaration(record);
}

}  // namespace

RecordRef RecordRef::create(ConfigurationEvent *owner) {
  auto record = std::make_unique<ConfigurationEventDeclaration>();
  record->owner = owner;
  return RecordRef{record.release()};
}

RecordRef RecordRef::acquire(ConfigurationEventDeclaration &record) noexcept {
  ++record.references;
  return RecordRef{&record};
}

ConfigurationEventDeclaration *RecordRef::release() noexcept { return std::exchange(record_, nullptr); }

RecordRef::~RecordRef() {
  if (record_ != nullptr && --record_->references == 0)
    std::unique_ptr<ConfigurationEventDeclaration>{record_};
}

const std::string &declaration_key(ConfigurationEvent *handle, const gchar *service,
                                   const gchar *object, const gchar *interface) {
  std::string &key = handle->key_buffer;
  key.assign(service).append(1, '_').append(object).append(1, '_').append(interface);
  return key;
}

ConfigurationEventDeclaration *find_declaration(ConfigurationEvent *handle, const std::string &key) noexcept {
  const auto entry = handle->declarations.find(key);
  return entry == handle->declarations.end() ? nullptr : entry->second.get();
}

void withdraw(ConfigurationEventDeclaration &record) noexcept {
  record.withdrawn = true;
  record.queued_events.clear();
  if (!record.handed_over) record.declaration.reset();
}

void on_producer_ready(ConfigurationEvent *handle) noexcept {
  const HandleScope scope{handle};
  // Declares made by code that runs meanwhile join the queue, keeping the
  // producer's view in declare order.
  while (!handle->pending_declarations.empty()) {
    const RecordRef record = std::move(handle->pending_declarations.front());
    handle->pending_declarations.pop_front();
    if (!record->withdrawn) hand_over(handle, *record);
  }
  handle->producer_ready = true;
}

void on_declared(ConfigurationEventDeclaration *record_pointer) noexcept {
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
  if (!parameters_given({handle, service, object, interface}, error)) return FALSE;
  const HandleScope scope{handle};
  // One lookup: a record the table already has a key for is not taken.
  RecordRef record = RecordRef::create(handle);
  const auto [entry, inserted] =
      handle->declarations.try_emplace(declaration_key(handle, service, object, interface), std::move(record));
  if (!inserted) {
    g_set_error(error, CONFIGURATION_EVENT_ERROR, CONFIGURATION_EVENT_ERROR_ALREADY_DECLARED,
                "%s is already declared", service);
    return FALSE;
  }
  ConfigurationEventDeclaration &stored = *entry->second;
  stored.declaration = build_declaration(service, object, interface);
  if (handle->producer_ready)
    hand_over(handle, stored);
  else
    handle->pending_declarations.push_back(RecordRef::acquire(stored));
  return TRUE;
}

gboolean configuration_event_undeclare(ConfigurationEvent *handle, const gchar *service,
                                       const gchar *object, const gchar *interface,
                                       GError **error) noexcept {
  if (!parameters_given({handle, service, object, interface}, error)) return FALSE;
  const HandleScope scope{handle};
  const auto entry = handle->declarations.find(declaration_key(handle, service, object, interface));
  if (entry == handle->declarations.end()) {
    set_error(error, CONFIGURATION_EVENT_ERROR_NOT_FOUND);
    return FALSE;
  }
  if (handle->pending_sends > 0)
    handle->deferred_undeclares.push_back(entry->first);
  else
    undeclare_entry(handle, entry);
  return TRUE;
}

gboolean configuration_event_declaration_exists(ConfigurationEvent *handle, const gchar *service,
                                                const gchar *object, const gchar *interface,
                                                gboolean *exists, GError **error) noexcept {
  if (!parameters_given({handle, service, object, interface, exists}, error)) return FALSE;
  *exists = find_declaration(handle, declaration_key(handle, service, object, interface)) != nullptr;
  return TRUE;
}
