// SPDX-License-Identifier: MIT
// Filling and sending events; queueing them until their declaration is
// confirmed.
#include "internal.h"

namespace configuration_event {
namespace {

const gchar *type_text(int type) noexcept {
  static constexpr const gchar *texts[] = {"added_entries", "changed_entries", "inactivated_entries",
                                           "invalidated_entries"};
  return type >= 0 && type < static_cast<int>(G_N_ELEMENTS(texts)) ? texts[type] : nullptr;
}

void fill_event(ConfigurationEvent *handle, producer::Event &event, const gchar *id, int type,
                const gchar *text) noexcept {
  if (const gchar *type_value = type_text(type)) producer::set_value(event, "type", type_value);
  producer::set_value(event, "id", id);
  std::string &data = handle->data_buffer;
  data.assign(id);
  if (text != nullptr) data.append(1, ' ').append(text);
  producer::set_value(event, "configuration_changes", text != nullptr ? text : "");
  producer::set_value(event, "configuration_data", data.c_str());
}

// Counts and records the send first: the completion may arrive inside the call.
void send_prepared(ConfigurationEventDeclaration &record, const producer::Event &event, const gchar *id) noexcept {
  ConfigurationEvent *const handle = record.owner;
  SendInFlight &send = handle->sends_in_flight.start(handle, record, id);
  ++handle->pending_sends;
  producer::send_event(handle->producer, event, send);
}

bool send_now(ConfigurationEventDeclaration &record, const gchar *id, int type, const gchar *text) noexcept {
  ConfigurationEvent *const handle = record.owner;
  const auto event = producer::prepare_event(handle->producer, record.declaration_id);
  if (!event) return false;
  fill_event(handle, *event, id, type, text);
  send_prepared(record, *event, id);
  return true;
}

// An accepted send that ends before reaching the producer takes its place
// among the sends in flight, so that it is reported in order.
void fail_unsent(ConfigurationEventDeclaration &record, const gchar *id, ConfigurationEventError code) noexcept {
  ConfigurationEvent *const handle = record.owner;
  SendInFlight &send = handle->sends_in_flight.start(handle, record, id);
  send.error.reset(new_error(code));
  send.completed = true;
  report_completed_sends(handle);
}

void report(ConfigurationEvent *handle, const SendInFlight &send) noexcept {
  if (!send.error || !handle->send_failed) return;
  // Its own buffer: the handler may declare, which builds names elsewhere.
  const SourceNames names = split_names(handle->report_names, *send.record);
  handle->send_failed.call(handle, names.service, names.object, names.interface, send.id.c_str(),
                           send.error.get());
  handle->retired_handlers.clear();
}

gboolean send_or_queue(ConfigurationEvent *handle, const gchar *service, const gchar *object,
                       const gchar *interface, const gchar *id, int type, const gchar *text,
                       GError **error) noexcept {
  if (!parameters_given({service, object, interface, id}, error)) return FALSE;
  ConfigurationEventDeclaration *const record =
      find_declaration(handle, declaration_key(handle, service, object, interface));
  if (record == nullptr) {
    set_error(error, CONFIGURATION_EVENT_ERROR_NOT_FOUND);
    return FALSE;
  }
  if (!record->declared) {
    record->queued_events.push_back(
        QueuedEvent{id, text != nullptr ? std::optional<std::string>{text} : std::nullopt, type});
    return TRUE;
  }
  if (!send_now(*record, id, type, text)) {
    set_error(error, CONFIGURATION_EVENT_ERROR_FAILED);
    return FALSE;
  }
  return TRUE;
}

}  // namespace

// Code run meanwhile (a receiver, a synchronous completion) may queue more
// events for the record or withdraw it; both are honoured in order.
void flush_queued_events(ConfigurationEventDeclaration &record) noexcept {
  while (!record.withdrawn && !record.queued_events.empty()) {
    const QueuedEvent queued = record.queued_events.pop_front();
    const gchar *changes = queued.changes ? queued.changes->c_str() : nullptr;
    if (send_now(record, queued.id.c_str(), queued.type, changes)) continue;
    if (!record.owner->send_failed) g_warning("Event could not be prepared");
    fail_unsent(record, queued.id.c_str(), CONFIGURATION_EVENT_ERROR_FAILED);
  }
}

void report_dropped_events(ConfigurationEventDeclaration &record) noexcept {
  while (!record.queued_events.empty()) {
    const QueuedEvent dropped = record.queued_events.pop_front();
    fail_unsent(record, dropped.id.c_str(), CONFIGURATION_EVENT_ERROR_NOT_FOUND);
  }
}

// A handler that sends or frees makes completions arrive meanwhile; the
// running loop reports them, so that the order holds.
void report_completed_sends(ConfigurationEvent *handle) noexcept {
  if (handle->reporting) return;
  handle->reporting = true;
  while (SendInFlight *const send = handle->sends_in_flight.completed_oldest()) {
    report(handle, *send);
    handle->sends_in_flight.retire_oldest();
  }
  handle->reporting = false;
  if (!sends_outstanding(handle)) work_off_deferred_undeclares(handle);
}

SendInFlight &SendsInFlight::start(ConfigurationEvent *handle, ConfigurationEventDeclaration &record,
                                   const gchar *id) {
  SendInFlight *send = spare_;
  if (send != nullptr) {
    spare_ = send->next;
  } else {
    entries_.push_back(std::make_unique<SendInFlight>());
    send = entries_.back().get();
  }
  send->handle = handle;
  send->record = &record;
  send->id.assign(id);
  send->next = nullptr;
  (newest_ != nullptr ? newest_->next : oldest_) = send;
  newest_ = send;
  return *send;
}

void SendsInFlight::retire_oldest() noexcept {
  SendInFlight *const send = oldest_;
  oldest_ = send->next;
  if (oldest_ == nullptr) newest_ = nullptr;
  send->error.reset();
  send->completed = false;
  send->record = nullptr;
  send->next = std::exchange(spare_, send);
}

}  // namespace configuration_event

using namespace configuration_event;

gboolean configuration_event_send(ConfigurationEvent *handle, const gchar *service, const gchar *object,
                                  const gchar *interface, const gchar *id, int type,
                                  GError **error) noexcept {
  if (!parameters_given({handle}, error)) return FALSE;
  const HandleScope scope{handle};
  // Consumed before any producer call, so that a change string the client
  // starts from inside a callback belongs to its next send.
  GStringPtr change_string = std::move(handle->change_string);
  const gchar *text = change_string ? change_string->str : nullptr;
  const gboolean sent = send_or_queue(handle, service, object, interface, id, type, text, error);
  recycle_change_string(handle, std::move(change_string));
  return sent;
}
