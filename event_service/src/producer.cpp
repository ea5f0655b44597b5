// SPDX-License-Identifier: MIT
// Producers and the delivery of their completions.
#include <unordered_map>

#include "internal.h"
#include "transport.h"

namespace les {
namespace {

// Turns calls on event producers into completions that are delivered later. Each public call finds
// its producer in the thread's registry, reports the call to the control if there is one, and
// builds a completion from the outcome. The completion passes through the transport when the
// producer has a bus connection, then goes to the control or into the producer's queue, which an
// idle source on its main context empties. Delivery does what had to wait until then, such as
// publishing a sent event or retiring a freed producer, and runs the user's callback.
std::atomic<guint64> next_producer_serial{1};

// Producers belong to their thread, so a per-thread table needs no lock. It
// owns live producers; one being freed is owned by its pending completions.
using Registry = std::unordered_map<AsyncProducer *, std::shared_ptr<AsyncProducer>>;
Registry &registry() {
  thread_local Registry producers;
  return producers;
}

// Public calls hold the returned pointer until they end, so the producer outlives whatever they
// set off. Null, a retired producer and one created on another thread all give an empty pointer;
// the address is only compared, never dereferenced.
std::shared_ptr<AsyncProducer> find_producer(AsyncProducer *producer) {
  if (producer == nullptr) return {};
  const auto it = registry().find(producer);
  return it != registry().end() ? it->second : nullptr;
}

gboolean dispatch_next(gpointer data) noexcept {
  // Delivering a freed completion drops the registry's reference, yet the queue and the source are
  // still used afterwards, so this reference must last to the end of the function.
  const auto keep = static_cast<AsyncProducer *>(data)->shared_from_this();
  if (!keep->queue.empty()) {
    Completion next = std::move(keep->queue.front());
    keep->queue.pop_front();
    deliver(std::move(next));
  }
  // The source stays set while a callback runs, so completions enqueued from it start no second
  // source. If READY was alone in the queue and its callback declares something, DECLARED is found
  // here and the same source carries on.
  if (!keep->queue.empty()) return G_SOURCE_CONTINUE;
  // Clearing the pointer makes the next enqueue create a new source; left set, it would make
  // enqueue return early and the completion would stay undelivered.
  keep->source.reset();
  return G_SOURCE_REMOVE;
}

// A closing producer still answers what its callbacks ask; freed stays last.
void enqueue(AsyncProducer &producer, Completion completion) {
  auto &queue = producer.queue;
  const bool behind_freed = !queue.empty() && queue.back().kind == LOCAL_EVENT_COMPLETION_FREED;
  // With SENT and FREED queued, a new DECLARED goes between them, giving SENT, DECLARED, FREED.
  // Looking at the last element is enough, because the closing flag lets a producer cause only one
  // freed completion.
  queue.insert(behind_freed ? std::prev(queue.end()) : queue.end(), std::move(completion));
  if (producer.source) return;
  producer.source.reset(g_idle_source_new());
  // Completions stand for replies from a daemon, so they rank like I/O.
  g_source_set_priority(producer.source.get(), G_PRIORITY_DEFAULT);
  g_source_set_name(producer.source.get(), "local event service completions");
  // The source gets a plain pointer and no reference. That holds because each queued completion
  // owns the producer, and the source is removed once the queue is empty.
  g_source_set_callback(producer.source.get(), dispatch_next, &producer, nullptr);
  g_source_attach(producer.source.get(), producer.context.get());
}

// Also handed to the transport as its onward function, so answers from the bus and in-process
// completions take the same path from here.
void route(Completion completion) {
  AsyncProducer &producer = *completion.producer;
  if (producer.control == nullptr) {
    enqueue(producer, std::move(completion));
  } else {
    control_accept(producer.control, std::move(completion));
  }
}

void cause(Completion completion) {
  // Copied out first: the producer is reached through the completion, which the next call moves
  // away.
  const std::shared_ptr<Transport> transport = completion.producer->transport;
  if (transport) {
    transport_pass(*transport, std::move(completion), route);
  } else {
    route(std::move(completion));
  }
}

// Fills in the common fields. The caller adds the callback that fits the kind, plus the error or
// layout where there is one.
Completion completion_for(const std::shared_ptr<AsyncProducer> &producer,
                          LocalEventCompletionKind kind, guint32 declaration_id,
                          gpointer user_data) {
  Completion completion;
  completion.kind = kind;
  completion.producer = producer;
  completion.declaration_id = declaration_id;
  completion.user_data = user_data;
  return completion;
}

void mark_preparable(AsyncProducer &producer, guint32 declaration_id) {
  producer.declarations.mark_preparable(declaration_id);
}

// Receivers are called here, at delivery, and before on_sent, so the sender hears of success after
// they have run. With an error nothing is published, and the layout, which is set only for a
// successful send, is not touched.
void deliver_sent(Completion &completion) {
  AsyncProducer *const producer = completion.producer.get();
  if (!completion.error) {
    publish(producer->service, completion.declaration_id, *completion.layout, completion.values);
  }
  if (completion.on_sent != nullptr) {
    // The callback takes ownership of the error, or gets null on success. Without a callback the
    // error is released together with the completion.
    completion.on_sent(producer, completion.declaration_id, completion.user_data,
                       completion.error.release());
  }
}

void record(AsyncProducer &producer, const CallRecord &call) {
  if (producer.control != nullptr) control_record(producer.control, call);
}

ErrorPtr unknown_declaration(guint32 declaration_id) {
  return make_error(LOCAL_EVENT_SERVICE_ERROR_UNKNOWN_DECLARATION,
                    "Unknown declaration " + std::to_string(declaration_id));
}

ErrorPtr injected_failure() {
  return make_error(LOCAL_EVENT_SERVICE_ERROR_INJECTED, "Injected failure");
}

// The member pointer selects which kind of failure to use up, so sends, undeclares and prepares
// are counted apart. Without a control no failure is injected.
bool inject(AsyncProducer &producer, guint LocalEventControl::*counter) {
  return producer.control != nullptr && control_consume_failure(producer.control->*counter);
}

ErrorPtr send_error(AsyncProducer &producer, const Event *event) {
  // Comes before the checks on the event, so even a send without an event uses up an injected
  // failure.
  if (inject(producer, &LocalEventControl::fail_sends)) return injected_failure();
  if (event == nullptr) {
    return make_error(LOCAL_EVENT_SERVICE_ERROR_UNKNOWN_DECLARATION, "No event");
  }
  // Declaration ids are counted per producer, so the id alone is not enough: two producers can
  // both have declaration 3, and an event prepared by serial 1 must not go out through serial 2.
  // The lookup also refuses events whose declaration was removed after they were prepared.
  const bool ours = event->producer_serial == producer.serial &&
                    producer.declarations.find(event->declaration_id) != nullptr;
  return ours ? nullptr : unknown_declaration(event->declaration_id);
}

}  // namespace

// Must run on the producer's own thread, since the registry is per thread, and while someone else
// holds a reference, because erasing the entry drops the registry's own.
void retire(AsyncProducer &producer) {
  registry().erase(&producer);
  producer.declarations.clear();
  if (producer.transport) transport_close(*producer.transport);
}

void deliver(Completion completion) {
  AsyncProducer *const producer = completion.producer.get();
  switch (completion.kind) {
    case LOCAL_EVENT_COMPLETION_FREED:
      // Completions delivered before it may have caused calls still on the bus.
      if (producer->transport && transport_busy(*producer->transport)) {
        // Sends the freed completion through the transport again, behind the calls still under
        // way. It returns here by the same route and the check is repeated, so the producer is
        // retired only once the transport is idle.
        cause(std::move(completion));
        break;
      }
      // Retiring comes before the callback, so calls made from on_freed no longer find the
      // producer and do nothing. The completion still owns it, which keeps the pointer passed to
      // the callback valid.
      retire(*producer);
      [[fallthrough]];
    case LOCAL_EVENT_COMPLETION_READY:
      if (completion.on_plain != nullptr) completion.on_plain(producer, completion.user_data);
      break;
    case LOCAL_EVENT_COMPLETION_DECLARED:
      // Done before the callback so that on_declared can already prepare events for the new id.
      mark_preparable(*producer, completion.declaration_id);
      if (completion.on_declared != nullptr) {
        completion.on_declared(producer, completion.user_data, completion.declaration_id);
      }
      break;
    case LOCAL_EVENT_COMPLETION_UNDECLARED:
      if (completion.on_undeclared != nullptr) {
        completion.on_undeclared(producer, completion.user_data, completion.error.release());
      }
      break;
    case LOCAL_EVENT_COMPLETION_SENT:
      deliver_sent(completion);
      break;
  }
}

}  // namespace les

// The serial needs only to be unique, so relaxed ordering is enough. The context is the thread
// default at creation, and it is where queued completions are delivered.
_AsyncProducer::_AsyncProducer(LocalEventService *service_, LocalEventControl *control_)
    : serial(les::next_producer_serial.fetch_add(1, std::memory_order_relaxed)),
      service(local_event_service_ref(service_)),
      control(control_),
      context(g_main_context_ref_thread_default()) {
  // Attached last, when the other members set here are ready. The control gets a plain pointer, as
  // shared_from_this() cannot work inside a constructor.
  if (control != nullptr) les::control_attach(control, this);
}

_AsyncProducer::~_AsyncProducer() {
  if (control != nullptr) les::control_detach(control, this);
  source.reset();
  local_event_service_unref(service);
}

// The returned pointer is borrowed: the registry owns the producer until async_producer_free has
// completed. Without a creation argument, or without a service in it, the default service is used.
AsyncProducer *async_producer_new(const AsyncProducerCreationArg *creation_arg,
                                  AsyncProducerReadyCallback on_ready, gpointer reserved,
                                  gpointer user_data) noexcept {
  g_return_val_if_fail(reserved == nullptr, nullptr);
  LocalEventService *const service = creation_arg != nullptr && creation_arg->service != nullptr
                                         ? creation_arg->service
                                         : local_event_service_get_default();
  LocalEventControl *const control = creation_arg != nullptr ? creation_arg->control : nullptr;
  const auto producer = std::make_shared<AsyncProducer>(service, control);
  if (creation_arg != nullptr && creation_arg->bus_address != nullptr) {
    // Set before READY is caused, so that this first completion already passes through the
    // transport and keeps its place ahead of later ones.
    producer->transport = les::connect_bus(creation_arg->bus_address);
  }
  les::registry().emplace(producer.get(), producer);
  les::record(*producer, {LOCAL_EVENT_CALL_NEW, producer.get()});
  les::Completion ready = les::completion_for(producer, LOCAL_EVENT_COMPLETION_READY, 0, user_data);
  ready.on_plain = on_ready;
  les::cause(std::move(ready));
  return producer.get();
}

guint32 async_producer_declare(AsyncProducer *producer, const EventDeclaration *declaration,
                               gpointer reserved1, AsyncProducerDeclaredCallback on_declared,
                               gpointer user_data, gpointer reserved2) noexcept {
  const auto keep = les::find_producer(producer);
  if (!keep) return 0;
  // A rejected declaration is still recorded, with id 0, but uses up no id and causes no
  // completion, so on_declared does not run for it.
  const bool accepted = declaration != nullptr && !declaration->layout->keys.empty() &&
                        reserved1 == nullptr && reserved2 == nullptr;
  const guint32 id = accepted ? keep->next_declaration++ : 0;
  les::LayoutPtr layout;
  // Zero is the failure result and must not be handed out as an id: after 4294967295 the counter
  // wraps to 0 and is moved on to 1.
  if (keep->next_declaration == 0) keep->next_declaration = 1;
  if (accepted) {
    // Shared, not copied: a layout never changes once shared.
    keep->declarations.add(id, declaration->layout);
    les::Donor::offer(declaration->layout);
    layout = declaration->layout;
  }
  les::CallRecord call{LOCAL_EVENT_CALL_DECLARE, producer, id};
  call.declaration = declaration;
  les::record(*keep, call);
  if (!accepted) return 0;
  les::Completion declared =
      les::completion_for(keep, LOCAL_EVENT_COMPLETION_DECLARED, id, user_data);
  declared.on_declared = on_declared;
  declared.layout = std::move(layout);  // what the bus declares
  les::cause(std::move(declared));
  return id;
}

// The declaration is removed during the call, not at delivery, so sends made after it fail at
// once. Sends accepted earlier still publish, since they carry their own layout and values.
// Failures reach the caller only through on_undeclared.
void async_producer_undeclare(AsyncProducer *producer, guint32 declaration_id,
                              AsyncProducerUndeclaredCallback on_undeclared,
                              gpointer user_data) noexcept {
  g_return_if_fail(producer != nullptr);
  const auto keep = les::find_producer(producer);
  if (!keep) return;
  les::record(*keep, {LOCAL_EVENT_CALL_UNDECLARE, producer, declaration_id});
  les::Completion undeclared =
      les::completion_for(keep, LOCAL_EVENT_COMPLETION_UNDECLARED, declaration_id, user_data);
  undeclared.on_undeclared = on_undeclared;
  // An injected failure leaves the declaration in place, as a failed withdrawal would.
  if (les::inject(*keep, &LocalEventControl::fail_undeclares)) {
    undeclared.error = les::injected_failure();
  } else if (!keep->declarations.remove(declaration_id)) {
    undeclared.error = les::unknown_declaration(declaration_id);
  }
  les::cause(std::move(undeclared));
}

Event *async_producer_prepare_event(AsyncProducer *producer, guint32 declaration_id) noexcept {
  const auto keep = les::find_producer(producer);
  if (!keep) return nullptr;
  const bool injected = les::inject(*keep, &LocalEventControl::fail_prepares);
  // Null when a failure is injected or the id is not ready, as before its DECLARED completion is
  // delivered. Both cases are recorded as not prepared and return null.
  les::LayoutPtr layout = injected ? les::LayoutPtr{} : keep->declarations.preparable(declaration_id);
  const bool prepared = static_cast<bool>(layout);
  les::CallRecord call{LOCAL_EVENT_CALL_PREPARE, producer, declaration_id};
  call.prepared = prepared;
  les::record(*keep, call);
  if (!prepared) return nullptr;
  auto event = std::make_unique<Event>();
  // The event shares the layout, so it stays readable after the declaration is withdrawn. The
  // caller owns the returned event.
  event->layout = std::move(layout);
  event->declaration_id = declaration_id;
  event->producer_serial = keep->serial;
  return event.release();
}

// Problems with the event are reported through on_sent, not here. A null event is recorded with id
// 0 and no values, then fails in send_error.
void async_producer_send_event(AsyncProducer *producer, const Event *event,
                               AsyncProducerSentCallback on_sent, gpointer user_data) noexcept {
  g_return_if_fail(producer != nullptr);
  const auto keep = les::find_producer(producer);
  if (!keep) return;
  const guint32 id = event != nullptr ? event->declaration_id : 0;
  les::CallRecord call{LOCAL_EVENT_CALL_SEND, producer, id};
  call.values = event != nullptr ? &event->values : nullptr;
  les::record(*keep, call);
  les::Completion sent = les::completion_for(keep, LOCAL_EVENT_COMPLETION_SENT, id, user_data);
  sent.on_sent = on_sent;
  sent.error = les::send_error(*keep, event);
  if (!sent.error) {
    sent.layout = event->layout;
    // Copied because delivery comes later: the caller may change or release the event as soon as
    // this call returns.
    sent.values = event->values;
  }
  les::cause(std::move(sent));
}

void async_producer_free(AsyncProducer *producer, AsyncProducerFreedCallback on_freed,
                         gpointer user_data) noexcept {
  g_return_if_fail(producer != nullptr);
  const auto keep = les::find_producer(producer);
  // A second free is ignored and its on_freed is not called.
  if (!keep || keep->closing) return;
  // Until its freed callback the producer still answers calls, so that code
  // run by the completions it owes can finish its own work with it.
  keep->closing = true;
  les::record(*keep, {LOCAL_EVENT_CALL_FREE, producer});
  les::Completion freed = les::completion_for(keep, LOCAL_EVENT_COMPLETION_FREED, 0, user_data);
  freed.on_plain = on_freed;
  les::cause(std::move(freed));
}

// TRUE only for a producer of this thread that has a transport, and only if the transport reports
// the disconnect.
gboolean local_event_control_disconnect(AsyncProducer *producer) noexcept {
  const auto keep = les::find_producer(producer);
  return keep && keep->transport && les::transport_disconnect(*keep->transport) ? TRUE : FALSE;
}
