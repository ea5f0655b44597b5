// SPDX-License-Identifier: MIT
// The handle, its error domain and the teardown protocol.
#include "internal.h"

namespace configuration_event {
namespace {

// Indexed by code; "already declared" names the service and is formatted
// where it is raised.
constexpr const gchar *fixed_messages[] = {
    "Event could not be prepared", "Could not find declaration", nullptr, nullptr, "Parameters must be set"};

// Stops at zero because the readers test for more than zero: from -1, the next outstanding call
// would raise the count only to 0 and look finished.
void lower(gint32 &count) noexcept {
  if (count > 0) --count;
}

// The temporary unique_ptr deletes the handle at the end of the statement, which also runs the
// destroy notify of a handler that is still set.
void release_handle(ConfigurationEvent *handle) noexcept { std::unique_ptr<ConfigurationEvent>{handle}; }

// Hands one owned record reference to the producer's undeclare.
void issue_undeclare(ConfigurationEvent *handle, RecordRef record) noexcept {
  // Has to precede withdraw, which drops the queued events that are reported here.
  report_dropped_events(*record);
  withdraw(*record);
  // Counted before the call, since on_undeclared may arrive inside it and lower the count.
  ++handle->pending_undeclares;
  // Read beforehand because release() empties record and the order in which arguments are
  // evaluated is not fixed.
  const guint32 declaration_id = record->declaration_id;
  producer::undeclare(handle->producer, declaration_id, record.release());
}

void undeclare_all(ConfigurationEvent *handle) noexcept {
  // take_all has emptied the table before the first undeclare is issued, so callbacks during the
  // loop find no record there.
  for (RecordRef &record : handle->declarations.take_all()) issue_undeclare(handle, std::move(record));
}

void finish_free(ConfigurationEvent *handle) noexcept {
  // Keeps a scope that closes during the release from starting it again. With an owned producer
  // the handle is deleted later, in on_producer_freed.
  handle->finishing = true;
  if (handle->owns_producer)
    producer::release(handle->producer, handle);
  else
    release_handle(handle);
}

}  // namespace

void work_off_deferred_undeclares(ConfigurationEvent *handle) noexcept {
  // Works on a list of its own, so that an undeclare deferred during the loop does not change what
  // is being walked. A key listed twice finds no record the second time, which is harmless.
  const auto keys = std::move(handle->deferred_undeclares);
  handle->deferred_undeclares.clear();
  for (const auto &key : keys) undeclare_record(handle, key);
}

bool sends_outstanding(const ConfigurationEvent *handle) noexcept {
  // Both tests are needed: on_event_sent lowers the count before reporting, so the count can be 0
  // while a completed send still waits in the list.
  return handle->pending_sends > 0 || !handle->sends_in_flight.empty();
}

// code must have a text in fixed_messages; the entries at 2 and 3 are null. The caller owns the
// returned error.
GError *new_error(ConfigurationEventError code) noexcept {
  return g_error_new_literal(CONFIGURATION_EVENT_ERROR, code, fixed_messages[code]);
}

void set_error(GError **error, ConfigurationEventError code) noexcept {
  g_set_error_literal(error, CONFIGURATION_EVENT_ERROR, code, fixed_messages[code]);
}

bool parameters_given(std::initializer_list<const void *> parameters, GError **error) noexcept {
  for (const void *parameter : parameters) {
    if (parameter == nullptr) {
      set_error(error, CONFIGURATION_EVENT_ERROR_INVALID_PARAMETERS);
      return false;
    }
  }
  return true;
}

HandleScope::~HandleScope() {
  // The handle may be gone after this call, so nothing may use it once the outermost scope has
  // closed. A callback inside an entry point takes the count from 2 to 1 and leaves the teardown
  // to the entry point.
  if (--handle_->open_scopes == 0) advance_teardown(handle_);
}

// The release happens from whichever scope closes last once the client asked
// for it: sends drain first, then every remaining record is withdrawn, then
// the undeclares drain.
void advance_teardown(ConfigurationEvent *handle) noexcept {
  if (handle->open_scopes > 0 || !handle->free_requested || handle->finishing) return;
  if (sends_outstanding(handle)) return;
  if (!handle->declarations_withdrawn) {
    // Set before the scope closes, since that re-enters this function and would otherwise withdraw
    // again without end.
    handle->declarations_withdrawn = true;
    // Keeps the count above zero, so that an undeclare acknowledged at once cannot release the
    // handle while the loop still uses it.
    const HandleScope scope{handle};
    undeclare_all(handle);
    return;  // closing the scope comes back here
  }
  if (handle->pending_undeclares > 0) return;
  finish_free(handle);
}

bool undeclare_record(ConfigurationEvent *handle, const std::string &key) noexcept {
  // The key is not needed after this, so it may refer to key_buffer even though later calls can
  // overwrite that.
  RecordRef record = handle->declarations.take(key);
  if (record.get() == nullptr) return false;
  issue_undeclare(handle, std::move(record));
  return true;
}

void on_event_sent(SendInFlight *send, GError *error) noexcept {
  ConfigurationEvent *const handle = send->handle;
  const HandleScope scope{handle};
  send->error.reset(error);
  // Set for success and failure alike; a send that finishes ahead of an older one stays in the
  // list until it is the oldest.
  send->completed = true;
  lower(handle->pending_sends);
  report_completed_sends(handle);
}

void on_undeclared(ConfigurationEventDeclaration *record_pointer, GError *error) noexcept {
  // A failed undeclare counts as done too, otherwise the teardown would wait for it forever.
  g_clear_error(&error);
  const RecordRef record = RecordRef::adopt(record_pointer);
  // Other holders can outlive this callback, so the record gives up its pointer to a handle that
  // may be released when the scope below closes.
  ConfigurationEvent *const handle = std::exchange(record->owner, nullptr);
  const HandleScope scope{handle};
  lower(handle->pending_undeclares);
}

void on_producer_freed(ConfigurationEvent *handle) noexcept {
  if (handle != nullptr) release_handle(handle);
}

}  // namespace configuration_event

using namespace configuration_event;

GQuark Configuration_event_error_quark(void) noexcept {
  return g_quark_from_static_string("ConfigurationEventError");
}

ConfigurationEvent *configuration_event_new(gpointer creation_arg, gpointer producer) noexcept {
  auto handle = std::make_unique<ConfigurationEvent>();
  if (producer != nullptr) {
    handle->producer = static_cast<producer::Producer *>(producer);
    // A producer passed in is taken as ready at once, so declares are handed over directly; one
    // created here makes them queue until on_producer_ready.
    handle->producer_ready = true;
  } else {
    handle->owns_producer = true;
    handle->producer = producer::create(creation_arg, handle.get());
  }
  return handle.release();
}

void configuration_event_set_send_failed_handler(ConfigurationEvent *handle, ConfigurationEventSendFailed handler,
                                                 gpointer user_data, GDestroyNotify destroy) noexcept {
  // Owns the closure from here on, so its destroy notify runs on the early return as well.
  SendFailedHandler given{handler, user_data, destroy};
  if (handle == nullptr || handler == nullptr) given = SendFailedHandler{};  // nothing to keep: notified now
  if (handle == nullptr) return;
  // A running handler's closure stays valid until it returns.
  if (handle->reporting) handle->retired_handlers.push_back(std::move(handle->send_failed));
  // Outside a report this lets go of the previous closure and notifies its owner; during one, that
  // closure has just been moved away and nothing is notified.
  handle->send_failed = std::move(given);
}

void configuration_event_free(ConfigurationEvent *handle) noexcept {
  if (handle == nullptr) return;
  // Only a request: inside a callback the open scope holds the teardown back until it closes. With
  // nothing outstanding the handle can be gone when this function returns.
  handle->free_requested = true;
  advance_teardown(handle);
}
