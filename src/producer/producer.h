/* SPDX-License-Identifier: MIT */
// The library's one boundary to the event system. Nothing outside this
// directory knows which event system is behind it: the local event service,
// or on a device the platform's, which the build links here in its place
// (same producer interface, same names).
//
// Completions are routed to the library's callbacks (internal.h); the user
// data pointers passed here are what those callbacks receive.
#ifndef CONFIGURATION_EVENT_PRODUCER_H
#define CONFIGURATION_EVENT_PRODUCER_H

#include <glib.h>

#include <memory>

typedef struct _ConfigurationEvent ConfigurationEvent;

namespace configuration_event {

struct ConfigurationEventDeclaration;
struct SendInFlight;

namespace producer {

struct Producer;
struct Declaration;
struct Event;

struct DeclarationDeleter {
  void operator()(Declaration *declaration) const noexcept;
};
using DeclarationPtr = std::unique_ptr<Declaration, DeclarationDeleter>;

struct EventDeleter {
  void operator()(Event *event) const noexcept;
};
using EventPtr = std::unique_ptr<Event, EventDeleter>;

// The producer calls on_producer_ready(handle) once it accepts declarations.
Producer *create(gpointer creation_arg, ConfigurationEvent *handle) noexcept;
// on_declared(record) follows once events can be prepared for it.
guint32 declare(Producer *producer, const Declaration &declaration,
                ConfigurationEventDeclaration *record) noexcept;
// on_undeclared(record, error) follows.
void undeclare(Producer *producer, guint32 declaration_id,
               ConfigurationEventDeclaration *record) noexcept;
EventPtr prepare_event(Producer *producer, guint32 declaration_id) noexcept;
// on_event_sent(&send, error) follows; the event may go right after the call.
void send_event(Producer *producer, const Event &event, SendInFlight &send) noexcept;
// on_producer_freed(handle) follows once the producer is gone.
void release(Producer *producer, ConfigurationEvent *handle) noexcept;

// Declarations and events carry string values only.
DeclarationPtr new_declaration() noexcept;
void add_fixed_key(Declaration &declaration, const gchar *key, const gchar *value) noexcept;
void add_key(Declaration &declaration, const gchar *key) noexcept;
void set_name_space(Declaration &declaration, const gchar *key, const gchar *name_space) noexcept;
void add_key_tag(Declaration &declaration, const gchar *key, const gchar *tag) noexcept;
void set_nice_names(Declaration &declaration, const gchar *key, const gchar *key_nice_name,
                    const gchar *value_nice_name) noexcept;
void set_value(Event &event, const gchar *key, const gchar *value) noexcept;

}  // namespace producer
}  // namespace configuration_event

#endif  // CONFIGURATION_EVENT_PRODUCER_H
