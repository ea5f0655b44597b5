/* SPDX-License-Identifier: MIT */
// A handle on a private local event service, for the benchmarks and
// drivers.
#ifndef CONFIGURATION_EVENT_BENCH_BENCH_H
#define CONFIGURATION_EVENT_BENCH_BENCH_H

#include "change_string_reference.h"
#include "configuration_event.h"
#include "local_event_service.h"

#include <memory>
#include <string>

namespace configuration_event::bench {

// Owns a private event service, its control and a library handle as one object, so that a
// benchmark can declare and send without touching a bus. The deleters below tie each C object to a
// unique_ptr, and PrivateHandle builds them in dependency order. The control's journal links the
// two ways of sending: a declare made through the handle is looked up there, and its producer and
// id then let the same event be sent without the handle.
struct ServiceUnref {
  void operator()(LocalEventService *service) const noexcept { local_event_service_unref(service); }
};
struct ControlFree {
  void operator()(LocalEventControl *control) const noexcept { local_event_control_free(control); }
};
struct HandleFree {
  void operator()(ConfigurationEvent *handle) const noexcept { configuration_event_free(handle); }
};

class PrivateHandle {
 public:
  explicit PrivateHandle(LocalEventDelivery delivery = LOCAL_EVENT_DELIVERY_SYNCHRONOUS)
      : service_{local_event_service_new()},
        control_{local_event_control_new(delivery)},
        arg_{creation_arg(service_.get(), control_.get())},
        handle_{configuration_event_new(&arg_, nullptr)} {}
  // Declaring these also rules out moves, so arg_, whose address the handle was created from,
  // stays where it is.
  PrivateHandle(const PrivateHandle &) = delete;
  PrivateHandle &operator=(const PrivateHandle &) = delete;
  // The control goes last: held completions are let out first.
  ~PrivateHandle() {
    // The handle goes while the service and control it was created with still exist. What the
    // control still holds is let out next, and the members are destroyed after that.
    free_handle();
    local_event_control_release_all(control_.get());
  }

  ConfigurationEvent *get() const noexcept { return handle_.get(); }
  LocalEventControl *control() const noexcept { return control_.get(); }
  void free_handle() noexcept { handle_.reset(); }

  bool declare(const char *object) const noexcept {
    return configuration_event_declare(get(), "bench", object, "settings", nullptr) != FALSE;
  }
  bool undeclare(const char *object) const noexcept {
    return configuration_event_undeclare(get(), "bench", object, "settings", nullptr) != FALSE;
  }
  // Starts the handle's change string afresh and appends the pairs.
  void build_change_string(const Pairs &pairs) const noexcept {
    configuration_event_initialize_change_string(get());
    for (const auto &[key, value] : pairs)
      configuration_event_append_escaped_pair_to_change_string(get(), key.c_str(), value.c_str());
  }
  bool send(const char *object, const char *id) const noexcept {
    return configuration_event_send(get(), "bench", object, "settings", id, CONFIGURATION_EVENT_TYPE_CHANGED_ENTRIES,
                                    nullptr) != FALSE;
  }

 private:
  static AsyncProducerCreationArg creation_arg(LocalEventService *service, LocalEventControl *control) noexcept {
    AsyncProducerCreationArg arg{};
    arg.service = service;
    arg.control = control;
    return arg;
  }

  // Order matters: arg_ is filled from the two pointers above it, and handle_ is created from
  // arg_. Destruction runs the other way.
  std::unique_ptr<LocalEventService, ServiceUnref> service_;
  std::unique_ptr<LocalEventControl, ControlFree> control_;
  AsyncProducerCreationArg arg_;
  std::unique_ptr<ConfigurationEvent, HandleFree> handle_;
};

// The producer and declaration id of the journal's latest declare.
struct Declared {
  AsyncProducer *producer = nullptr;
  guint32 declaration_id = 0;
};

// Scans the whole journal and lets later declares overwrite earlier ones. Call it before the
// journal is cleared; with no declare in it, the producer is null and the id 0.
inline Declared latest_declared(LocalEventControl *control) noexcept {
  Declared found;
  for (guint index = 0; index < local_event_control_call_count(control); ++index) {
    const LocalEventCall *const call = local_event_control_call(control, index);
    if (call->kind == LOCAL_EVENT_CALL_DECLARE) found = {call->producer, call->declaration_id};
  }
  return found;
}

// The library's typical send done by hand: the baseline of what the
// producer itself costs.
inline void send_directly(const Declared &declared, const std::string &changes,
                          const std::string &data) noexcept {
  // The callback owns the error it is given; g_clear_error does nothing when that is null.
  const auto on_sent = [](AsyncProducer *, guint32, gpointer, GError *error) { g_clear_error(&error); };
  Event *const event = async_producer_prepare_event(declared.producer, declared.declaration_id);
  event_set_value(event, "type", "changed_entries");
  event_set_value(event, "id", "eth0");
  event_set_value(event, "configuration_changes", changes.c_str());
  event_set_value(event, "configuration_data", data.c_str());
  async_producer_send_event(declared.producer, event, on_sent, nullptr);
  // The event still belongs to this function after the send, so it is freed here.
  event_free(event);
}

}  // namespace configuration_event::bench

#endif  // CONFIGURATION_EVENT_BENCH_BENCH_H
