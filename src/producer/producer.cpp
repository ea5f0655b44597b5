// SPDX-License-Identifier: MIT
#include "producer/producer.h"

#include "internal.h"
// local_event_service.h unless the build names another event system.
#include CONFIGURATION_EVENT_EVENT_SYSTEM_HEADER_INCLUDE

namespace configuration_event::producer {
namespace {

// The library's types stay opaque; they are the event system's underneath.
AsyncProducer *native(Producer *producer) noexcept { return reinterpret_cast<AsyncProducer *>(producer); }
EventDeclaration *native(Declaration *declaration) noexcept {
  return reinterpret_cast<EventDeclaration *>(declaration);
}
// Chosen for a reference argument, even a non-const one, and yields a pointer to const. Code that
// modifies a declaration must therefore pass its address to reach the pointer overload above.
const EventDeclaration *native(const Declaration &declaration) noexcept {
  return reinterpret_cast<const EventDeclaration *>(&declaration);
}
// Inside this namespace a bare Event is the opaque type, so the event system's own type needs the
// leading "::".
Event *library(::Event *event) noexcept { return reinterpret_cast<Event *>(event); }
::Event *native(Event *event) noexcept { return reinterpret_cast<::Event *>(event); }
const ::Event *native(const Event &event) noexcept { return reinterpret_cast<const ::Event *>(&event); }

// The cast is unchecked: handle must be the very pointer that create() registered as user data.
void ready_trampoline(AsyncProducer *, gpointer handle) {
  on_producer_ready(static_cast<ConfigurationEvent *>(handle));
}
// The numeric argument is dropped because the record pointer already tells which declaration was
// confirmed.
void declared_trampoline(AsyncProducer *, gpointer record, guint32) {
  on_declared(static_cast<ConfigurationEventDeclaration *>(record));
}
void undeclared_trampoline(AsyncProducer *, gpointer record, GError *error) {
  on_undeclared(static_cast<ConfigurationEventDeclaration *>(record), error);
}
// The pointer is the address send_event() took, so the SendInFlight must stay in place until this
// runs. SendsInFlight holds its entries through unique_ptr, so growing its list moves none of
// them.
void sent_trampoline(AsyncProducer *, guint32, gpointer send, GError *error) {
  on_event_sent(static_cast<SendInFlight *>(send), error);
}
void freed_trampoline(AsyncProducer *, gpointer handle) {
  on_producer_freed(static_cast<ConfigurationEvent *>(handle));
}

}  // namespace

void DeclarationDeleter::operator()(Declaration *declaration) const noexcept {
  event_declaration_free(native(declaration));
}

void EventDeleter::operator()(Event *event) const noexcept { event_free(native(event)); }

// creation_arg arrives untyped and must point to an AsyncProducerCreationArg, or be null if the
// event system accepts that.
Producer *create(gpointer creation_arg, ConfigurationEvent *handle) noexcept {
  return reinterpret_cast<Producer *>(async_producer_new(
      static_cast<const AsyncProducerCreationArg *>(creation_arg), ready_trampoline, nullptr, handle));
}

// The result is the id that undeclare() and prepare_event() take to name this declaration.
guint32 declare(Producer *producer, const Declaration &declaration,
                ConfigurationEventDeclaration *record) noexcept {
  return async_producer_declare(native(producer), native(declaration), nullptr, declared_trampoline,
                                record, nullptr);
}

void undeclare(Producer *producer, guint32 declaration_id,
               ConfigurationEventDeclaration *record) noexcept {
  async_producer_undeclare(native(producer), declaration_id, undeclared_trampoline, record);
}

// A null result becomes an empty EventPtr, which send_now() tests before it fills anything in.
EventPtr prepare_event(Producer *producer, guint32 declaration_id) noexcept {
  return EventPtr{library(async_producer_prepare_event(native(producer), declaration_id))};
}

void send_event(Producer *producer, const Event &event, SendInFlight &send) noexcept {
  async_producer_send_event(native(producer), native(event), sent_trampoline, &send);
}

// The handle must outlive this call, since freed_trampoline still receives it.
void release(Producer *producer, ConfigurationEvent *handle) noexcept {
  async_producer_free(native(producer), freed_trampoline, handle);
}

DeclarationPtr new_declaration() noexcept {
  return DeclarationPtr{reinterpret_cast<Declaration *>(event_declaration_new(EVENT_DECLARATION_LAYOUT_V1))};
}

// The value is fixed here for the whole declaration, while a key from add_key() gets its value per
// event through set_value().
void add_fixed_key(Declaration &declaration, const gchar *key, const gchar *value) noexcept {
  event_declaration_add_key_value(native(&declaration), key, value, EVENT_VALUE_TYPE_STRING);
}

void add_key(Declaration &declaration, const gchar *key) noexcept {
  event_declaration_add_key(native(&declaration), key, EVENT_VALUE_TYPE_STRING);
}

void set_name_space(Declaration &declaration, const gchar *key, const gchar *name_space) noexcept {
  event_declaration_set_name_space(native(&declaration), key, name_space);
}

void add_key_tag(Declaration &declaration, const gchar *key, const gchar *tag) noexcept {
  event_declaration_add_key_tag(native(&declaration), key, tag);
}

void set_nice_names(Declaration &declaration, const gchar *key, const gchar *key_nice_name,
                    const gchar *value_nice_name) noexcept {
  event_declaration_set_nice_names(native(&declaration), key, key_nice_name, value_nice_name);
}

// Carries no type argument, so the key's type is the one declared, a string for both add_key() and
// add_fixed_key().
void set_value(Event &event, const gchar *key, const gchar *value) noexcept {
  event_set_value(native(&event), key, value);
}

}  // namespace configuration_event::producer
