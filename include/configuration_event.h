/* SPDX-License-Identifier: MIT */
/*
 * configuration_event: report changes of a service's configuration as events
 * on the system's event service, and parse such changes back.
 *
 * Threads: the library starts none and takes no locks. Every call on a
 * handle, and every callback its producer delivers, must come from one
 * thread: the one whose thread-default main context the producer dispatches
 * its callbacks on.
 *
 * Callbacks: the library calls no code of its client but the handler of
 * failed sends (configuration_event_set_send_failed_handler()). Its work
 * completes through the producer's callbacks, which the event system
 * delivers on that main context (or, with some producers, inside the call
 * that caused them); the handle answers them itself.
 *
 * Errors follow GLib's conventions: a fallible call returns FALSE and sets
 * *error when error is not NULL. Parameters are checked first (code
 * INVALID_PARAMETERS), then the declarations (NOT_FOUND, ALREADY_DECLARED),
 * then the producer (FAILED).
 */
#ifndef CONFIGURATION_EVENT_H
#define CONFIGURATION_EVENT_H

#include <glib.h>

#include "configuration_event_version.h"

G_BEGIN_DECLS

#if defined(CONFIGURATION_EVENT_COMPILATION)
#define CONFIGURATION_EVENT_API __attribute__((visibility("default")))
#else
#define CONFIGURATION_EVENT_API
#endif

#if defined(__cplusplus)
#define CONFIGURATION_EVENT_NOEXCEPT noexcept
#else
#define CONFIGURATION_EVENT_NOEXCEPT
#endif

/**
 * ConfigurationEvent:
 *
 * The handle: one per client, bound to one event producer.
 *
 * A handle is not reference counted and has no copy; it lives from
 * configuration_event_new() until configuration_event_free() and the
 * producer's last acknowledgement after it. Bindings see it as an opaque
 * record that they never free themselves: call
 * configuration_event_free() explicitly when done.
 */
typedef struct _ConfigurationEvent ConfigurationEvent;

/**
 * CONFIGURATION_EVENT_ERROR:
 *
 * The domain of every error this library sets, "ConfigurationEventError".
 * Codes are those of #ConfigurationEventError.
 */
#define CONFIGURATION_EVENT_ERROR (Configuration_event_error_quark())

/**
 * ConfigurationEventError:
 * @CONFIGURATION_EVENT_ERROR_FAILED: "Event could not be prepared": the
 *   producer could not prepare an event.
 * @CONFIGURATION_EVENT_ERROR_NOT_FOUND: "Could not find declaration": the
 *   source was not declared.
 * @CONFIGURATION_EVENT_ERROR_ALREADY_DECLARED: "<service> is already
 *   declared": the source exists.
 * @CONFIGURATION_EVENT_ERROR_INVALID_PARAMETERS: "Parameters must be set": a
 *   required argument was NULL.
 *
 * The codes of errors in the %CONFIGURATION_EVENT_ERROR domain. Code 2 is
 * not used.
 */
typedef enum {
  CONFIGURATION_EVENT_ERROR_FAILED = 0,
  CONFIGURATION_EVENT_ERROR_NOT_FOUND = 1,
  CONFIGURATION_EVENT_ERROR_ALREADY_DECLARED = 3,
  CONFIGURATION_EVENT_ERROR_INVALID_PARAMETERS = 4
} ConfigurationEventError;

/**
 * ConfigurationEventType:
 * @CONFIGURATION_EVENT_TYPE_ADDED_ENTRIES: entries were added; the event's
 *   "type" is "added_entries".
 * @CONFIGURATION_EVENT_TYPE_CHANGED_ENTRIES: entries changed; "changed_entries".
 * @CONFIGURATION_EVENT_TYPE_INACTIVATED_ENTRIES: entries were inactivated;
 *   "inactivated_entries".
 * @CONFIGURATION_EVENT_TYPE_INVALIDATED_ENTRIES: entries were invalidated;
 *   "invalidated_entries".
 *
 * The kind of change an event reports, as configuration_event_send() takes
 * it.
 */
typedef enum {
  CONFIGURATION_EVENT_TYPE_ADDED_ENTRIES = 0,
  CONFIGURATION_EVENT_TYPE_CHANGED_ENTRIES = 1,
  CONFIGURATION_EVENT_TYPE_INACTIVATED_ENTRIES = 2,
  CONFIGURATION_EVENT_TYPE_INVALIDATED_ENTRIES = 3
} ConfigurationEventType;

/**
 * Configuration_event_error_quark:
 *
 * The domain of every error this library sets. The exported name starts
 * with a capital letter; bindings see it as `error_quark` in this
 * namespace.
 *
 * Returns: the quark of "ConfigurationEventError", as
 *   %CONFIGURATION_EVENT_ERROR gives it.
 */
CONFIGURATION_EVENT_API GQuark Configuration_event_error_quark(void) CONFIGURATION_EVENT_NOEXCEPT;

/**
 * configuration_event_new:
 * @creation_arg: (nullable): used only when @producer is %NULL; handed to
 *   the event system, which creates a producer owned by the handle.
 *   Declarations made before that producer is ready wait for it.
 * @producer: (nullable): an event producer the caller created and keeps
 *   owning; it must outlive the handle. The handle treats it as ready at
 *   once and never frees it.
 *
 * Creates a handle. Never fails (memory exhaustion aborts, as in GLib).
 *
 * Both arguments are the event system's own objects, passed as plain
 * pointers; with the local event service @creation_arg is a
 * `const AsyncProducerCreationArg *`, and %NULL for both gives a producer
 * on the process's default service.
 *
 * Returns: (transfer none): the handle, which the caller owns: release it
 *   with configuration_event_free(). It is annotated as not transferred
 *   because a binding must not free it itself; only
 *   configuration_event_free() may, and only once.
 */
CONFIGURATION_EVENT_API ConfigurationEvent *configuration_event_new(gpointer creation_arg,
                                                                    gpointer producer)
    CONFIGURATION_EVENT_NOEXCEPT;

/**
 * configuration_event_free: (method)
 * @handle: (nullable) (transfer none): the handle; %NULL is ignored.
 *
 * Requests the handle's release. Outstanding sends complete first (those
 * that fail are reported to the handler of failed sends), then every
 * remaining declaration is withdrawn, in the order they were declared, then
 * an owned producer is freed; the memory goes once the producer has
 * acknowledged all of it, so keep the thread's main context running until
 * then. The handle must not be used after this call.
 */
CONFIGURATION_EVENT_API void configuration_event_free(ConfigurationEvent *handle)
    CONFIGURATION_EVENT_NOEXCEPT;

/**
 * configuration_event_declare: (method)
 * @handle: the handle
 * @service: the service's name
 * @object: the object's name
 * @interface: the interface's name
 * @error: (nullable): where to store an error
 *
 * Declares the event source for one service, object and interface. The
 * three names are joined as "<service>_<object>_<interface>", so triples
 * that join to the same text are one source. All strings are caller-owned
 * and copied.
 *
 * Errors: %CONFIGURATION_EVENT_ERROR_INVALID_PARAMETERS for a %NULL
 * argument, %CONFIGURATION_EVENT_ERROR_ALREADY_DECLARED when the source
 * exists.
 *
 * Returns: %TRUE when declared, %FALSE with @error set otherwise.
 */
CONFIGURATION_EVENT_API gboolean configuration_event_declare(ConfigurationEvent *handle,
                                                             const gchar *service,
                                                             const gchar *object,
                                                             const gchar *interface,
                                                             GError **error)
    CONFIGURATION_EVENT_NOEXCEPT;

/**
 * configuration_event_undeclare: (method)
 * @handle: the handle
 * @service: the service's name
 * @object: the object's name
 * @interface: the interface's name
 * @error: (nullable): where to store an error
 *
 * Withdraws a declared source. While sends are outstanding the withdrawal
 * waits for them; until then the source still exists and can be sent to.
 * Events still queued for a source the producer has not confirmed yet are
 * dropped, and reported to the handler of failed sends. The producer acknowledges the withdrawal later, on the main
 * context; configuration_event_free() waits for that. All strings are
 * caller-owned.
 *
 * Errors: %CONFIGURATION_EVENT_ERROR_INVALID_PARAMETERS for a %NULL
 * argument, %CONFIGURATION_EVENT_ERROR_NOT_FOUND when the source was not
 * declared.
 *
 * Returns: %TRUE when withdrawn or waiting to be, %FALSE with @error set
 *   otherwise.
 */
CONFIGURATION_EVENT_API gboolean configuration_event_undeclare(ConfigurationEvent *handle,
                                                               const gchar *service,
                                                               const gchar *object,
                                                               const gchar *interface,
                                                               GError **error)
    CONFIGURATION_EVENT_NOEXCEPT;

/**
 * configuration_event_declaration_exists: (method)
 * @handle: the handle
 * @service: the service's name
 * @object: the object's name
 * @interface: the interface's name
 * @exists: (out): whether the source is declared and not yet withdrawn
 * @error: (nullable): where to store an error
 *
 * Stores in @exists whether the source is declared (and not yet withdrawn).
 * No producer call is made. Strings are caller-owned.
 *
 * Errors: %CONFIGURATION_EVENT_ERROR_INVALID_PARAMETERS for a %NULL
 * argument, @exists included; @exists is then left unwritten.
 *
 * Returns: %TRUE when @exists was written, %FALSE with @error set otherwise.
 */
CONFIGURATION_EVENT_API gboolean configuration_event_declaration_exists(
    ConfigurationEvent *handle, const gchar *service, const gchar *object,
    const gchar *interface, gboolean *exists, GError **error) CONFIGURATION_EVENT_NOEXCEPT;

/**
 * configuration_event_send: (method)
 * @handle: the handle
 * @service: the service's name
 * @object: the object's name
 * @interface: the interface's name
 * @id: the identifier of the changed configuration
 * @type: a #ConfigurationEventType; any other value leaves the event's
 *   "type" unset
 * @error: (nullable): where to store an error
 *
 * Sends one configuration change of a declared source: its type, the
 * identifier, and the change string built on the handle, which this call
 * consumes on every path once @handle is not %NULL, failures included.
 *
 * Before the producer confirmed the declaration, the event is queued and
 * sent, in send order, once it does.
 *
 * The producer acknowledges each sent event later, on the main context; a
 * failure it reports then is not seen here but by the handler that
 * configuration_event_set_send_failed_handler() sets, and
 * configuration_event_free() waits for every acknowledgement. All strings
 * are caller-owned and copied.
 *
 * Errors: %CONFIGURATION_EVENT_ERROR_INVALID_PARAMETERS for a %NULL
 * argument, %CONFIGURATION_EVENT_ERROR_NOT_FOUND when the source was not
 * declared, %CONFIGURATION_EVENT_ERROR_FAILED when the producer could not
 * prepare an event.
 *
 * Returns: %TRUE when sent or queued, %FALSE with @error set otherwise.
 */
CONFIGURATION_EVENT_API gboolean configuration_event_send(ConfigurationEvent *handle,
                                                          const gchar *service,
                                                          const gchar *object,
                                                          const gchar *interface, const gchar *id,
                                                          int type, GError **error)
    CONFIGURATION_EVENT_NOEXCEPT;

/**
 * ConfigurationEventSendFailed:
 * @handle: the handle the event was sent on; once configuration_event_free()
 *   was called, for identification only
 * @service: the source's service
 * @object: the source's object
 * @interface: the source's interface
 * @id: the event's identifier, as configuration_event_send() took it
 * @error: why the event was not published: the producer's own error as it
 *   reported it (with the local event service, in its
 *   LOCAL_EVENT_SERVICE_ERROR domain), or, for an event the handle held
 *   until its declaration was confirmed, %CONFIGURATION_EVENT_ERROR_FAILED
 *   (the producer could not prepare it) or
 *   %CONFIGURATION_EVENT_ERROR_NOT_FOUND (the source was withdrawn first)
 * @user_data: (closure): what configuration_event_set_send_failed_handler()
 *   was given
 *
 * One event that configuration_event_send() accepted (it returned %TRUE)
 * was not published. The strings and @error belong to the library and are
 * valid during the call only.
 */
typedef void (*ConfigurationEventSendFailed)(ConfigurationEvent *handle, const gchar *service,
                                             const gchar *object, const gchar *interface,
                                             const gchar *id, const GError *error,
                                             gpointer user_data);

/**
 * configuration_event_set_send_failed_handler: (method)
 * @handle: (nullable): the handle; %NULL sets nothing and calls @destroy at once
 * @handler: (nullable) (scope notified) (closure user_data) (destroy destroy):
 *   called once for each accepted send that fails; %NULL removes the handler
 * @user_data: (nullable): handed to @handler
 * @destroy: (nullable): called with @user_data once the handler is no longer
 *   used
 *
 * Sets the handler that learns of each event configuration_event_send()
 * accepted but the producer did not publish, replacing one set before.
 * Together with the producer's deliveries it accounts for every accepted
 * send: each ends either published or reported here, once.
 *
 * The handler is called on the handle's main context, from the producer's
 * completions, or inside a call of this library that causes one (a send
 * with a producer that completes at once; an undeclare or free that drops
 * events still waiting for their declaration's confirmation). Failures are
 * reported in the order the events were handed to the producer: a failure
 * waits for the completions of the events handed over before it. For each
 * source that is its send order; an event queued until its declaration was
 * confirmed is handed over at the confirmation. Successful sends are never
 * reported. A failure goes to the handler set when it is reported; with
 * none set, it is dropped.
 *
 * During configuration_event_free(): failures of the sends still
 * outstanding, and of events dropped by the withdrawal of their source, are
 * reported before the handle goes; the handler may call
 * configuration_event_free() itself, and otherwise must not use a handle
 * that is being freed. @destroy is called exactly once: when the handler is
 * replaced or removed (after the handler returns, if it is running), or as
 * the handle's release completes, after its last report. It must not call
 * this library on @handle.
 */
CONFIGURATION_EVENT_API void configuration_event_set_send_failed_handler(
    ConfigurationEvent *handle, ConfigurationEventSendFailed handler, gpointer user_data,
    GDestroyNotify destroy) CONFIGURATION_EVENT_NOEXCEPT;

/**
 * configuration_event_initialize_change_string: (method)
 * @handle: (nullable): the handle; %NULL is ignored
 *
 * Starts a new, empty change string on the handle, discarding one it held.
 * The handle owns it until the next configuration_event_send() consumes it.
 */
CONFIGURATION_EVENT_API void configuration_event_initialize_change_string(
    ConfigurationEvent *handle) CONFIGURATION_EVENT_NOEXCEPT;

/**
 * configuration_event_append_escaped_pair_to_change_string: (method)
 * @handle: (nullable): the handle; %NULL appends nothing
 * @key: (nullable) (type filename): the setting's name, any bytes but NUL;
 *   %NULL appends nothing
 * @value: (nullable) (type filename): its value, any bytes but NUL; %NULL
 *   appends nothing
 *
 * Appends one key and value pair to the handle's change string, starting one
 * if the handle holds none. Both strings are caller-owned and copied. Pairs
 * are never merged: a key appended twice is written twice, and a reader
 * keeps the later value.
 *
 * Keys and values are byte strings in no particular encoding, which is why
 * bindings see them as file names (in Python: `str`, with undecodable bytes
 * as surrogate escapes, or `bytes`).
 */
CONFIGURATION_EVENT_API void configuration_event_append_escaped_pair_to_change_string(
    ConfigurationEvent *handle, const gchar *key, const gchar *value) CONFIGURATION_EVENT_NOEXCEPT;

/**
 * configuration_event_get_hashtable_from_change_string:
 * @change_string: (nullable): a change string; %NULL gives an empty table
 *
 * Parses a change string into a table from key to value. Needs no handle;
 * safe to call from any thread.
 *
 * Returns: (transfer full) (element-type filename filename): a new table
 *   owning its keys and values; release it with g_hash_table_unref(). Keys
 *   and values are byte strings, as configuration_event_append_escaped_pair_to_change_string()
 *   takes them.
 */
CONFIGURATION_EVENT_API GHashTable *configuration_event_get_hashtable_from_change_string(
    const gchar *change_string) CONFIGURATION_EVENT_NOEXCEPT;

G_DEFINE_AUTOPTR_CLEANUP_FUNC(ConfigurationEvent, configuration_event_free)

G_END_DECLS

#endif /* CONFIGURATION_EVENT_H */
