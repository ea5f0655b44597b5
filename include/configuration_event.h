/*
 * configuration_event: report changes of a service's configuration as events
 * on the system's event service, and parse such changes back.
 *
 * Threads: the library starts none and takes no locks. Every call on a
 * handle, and every callback its producer delivers, must come from one
 * thread: the one whose thread-default main context the producer dispatches
 * its callbacks on.
 *
 * Callbacks: the library calls no code of its client. Its work completes
 * through the producer's callbacks, which the event system delivers on that
 * main context (or, with some producers, inside the call that caused them);
 * the handle answers them itself.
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

/* The handle: one per client, bound to one event producer. */
typedef struct _ConfigurationEvent ConfigurationEvent;

#define CONFIGURATION_EVENT_ERROR (Configuration_event_error_quark())

typedef enum {
  CONFIGURATION_EVENT_ERROR_FAILED = 0,             /* "Event could not be prepared" */
  CONFIGURATION_EVENT_ERROR_NOT_FOUND = 1,          /* "Could not find declaration" */
  CONFIGURATION_EVENT_ERROR_ALREADY_DECLARED = 3,   /* "<service> is already declared" */
  CONFIGURATION_EVENT_ERROR_INVALID_PARAMETERS = 4  /* "Parameters must be set" */
} ConfigurationEventError;

typedef enum {
  CONFIGURATION_EVENT_TYPE_ADDED_ENTRIES = 0,
  CONFIGURATION_EVENT_TYPE_CHANGED_ENTRIES = 1,
  CONFIGURATION_EVENT_TYPE_INACTIVATED_ENTRIES = 2,
  CONFIGURATION_EVENT_TYPE_INVALIDATED_ENTRIES = 3
} ConfigurationEventType;

/* The domain of every error this library sets: "ConfigurationEventError". */
CONFIGURATION_EVENT_API GQuark Configuration_event_error_quark(void) CONFIGURATION_EVENT_NOEXCEPT;

/*
 * Creates a handle. Never fails (memory exhaustion aborts, as in GLib).
 *
 * producer: (nullable) (transfer none): an event producer the caller created
 *   and keeps owning; it must outlive the handle. The handle treats it as
 *   ready at once and never frees it.
 * creation_arg: (nullable): used only when producer is NULL; handed to the
 *   event system, which creates a producer owned by the handle. Declarations
 *   made before that producer is ready wait for it.
 *
 * Returns: (transfer full): the handle; release it with
 * configuration_event_free().
 */
CONFIGURATION_EVENT_API ConfigurationEvent *configuration_event_new(gpointer creation_arg,
                                                                    gpointer producer)
    CONFIGURATION_EVENT_NOEXCEPT;

/*
 * Requests the handle's release. Outstanding sends complete first, then every
 * remaining declaration is withdrawn, in the order they were declared, then
 * an owned producer is freed; the memory goes once the producer has
 * acknowledged all of it, so keep the thread's main context running until
 * then. The handle must not be used after this call. NULL is ignored.
 */
CONFIGURATION_EVENT_API void configuration_event_free(ConfigurationEvent *handle)
    CONFIGURATION_EVENT_NOEXCEPT;

/*
 * Declares the event source for one service, object and interface. The
 * three names are joined as "<service>_<object>_<interface>", so triples
 * that join to the same text are one source.
 *
 * Errors: CONFIGURATION_EVENT_ERROR_INVALID_PARAMETERS for a NULL argument,
 * CONFIGURATION_EVENT_ERROR_ALREADY_DECLARED when the source exists.
 * All strings are caller-owned and copied. error: (nullable).
 */
CONFIGURATION_EVENT_API gboolean configuration_event_declare(ConfigurationEvent *handle,
                                                             const gchar *service,
                                                             const gchar *object,
                                                             const gchar *interface,
                                                             GError **error)
    CONFIGURATION_EVENT_NOEXCEPT;

/*
 * Withdraws a declared source. While sends are outstanding the withdrawal
 * waits for them; until then the source still exists and can be sent to.
 * Events still queued for a source the producer has not confirmed yet are
 * dropped. The producer acknowledges the withdrawal later, on the main
 * context; configuration_event_free() waits for that. All strings are
 * caller-owned. error: (nullable).
 *
 * Errors: CONFIGURATION_EVENT_ERROR_INVALID_PARAMETERS for a NULL argument,
 * CONFIGURATION_EVENT_ERROR_NOT_FOUND when the source was not declared.
 */
CONFIGURATION_EVENT_API gboolean configuration_event_undeclare(ConfigurationEvent *handle,
                                                               const gchar *service,
                                                               const gchar *object,
                                                               const gchar *interface,
                                                               GError **error)
    CONFIGURATION_EVENT_NOEXCEPT;

/*
 * Stores in *exists whether the source is declared (and not yet withdrawn).
 * No producer call is made. Strings are caller-owned. error: (nullable).
 *
 * Errors: CONFIGURATION_EVENT_ERROR_INVALID_PARAMETERS for a NULL argument,
 * exists included; *exists is then left unwritten.
 */
CONFIGURATION_EVENT_API gboolean configuration_event_declaration_exists(
    ConfigurationEvent *handle, const gchar *service, const gchar *object,
    const gchar *interface, gboolean *exists, GError **error) CONFIGURATION_EVENT_NOEXCEPT;

/*
 * Sends one configuration change of a declared source: type (a
 * ConfigurationEventType; any other value leaves the event's "type" unset),
 * the identifier, and the change string built on the handle, which this call
 * consumes on every path once handle is not NULL, failures included.
 *
 * Before the producer confirmed the declaration, the event is queued and
 * sent, in send order, once it does.
 *
 * Errors: CONFIGURATION_EVENT_ERROR_INVALID_PARAMETERS for a NULL argument,
 * CONFIGURATION_EVENT_ERROR_NOT_FOUND when the source was not declared,
 * CONFIGURATION_EVENT_ERROR_FAILED when the producer could not prepare an
 * event. The producer acknowledges each sent event later, on the main
 * context; a failure it reports then is not seen here, and
 * configuration_event_free() waits for every acknowledgement. All strings
 * are caller-owned and copied. error: (nullable).
 */
CONFIGURATION_EVENT_API gboolean configuration_event_send(ConfigurationEvent *handle,
                                                          const gchar *service,
                                                          const gchar *object,
                                                          const gchar *interface, const gchar *id,
                                                          int type, GError **error)
    CONFIGURATION_EVENT_NOEXCEPT;

/*
 * Starts a new, empty change string on the handle, discarding one it held.
 * The handle owns it until the next configuration_event_send() consumes it.
 * NULL is ignored.
 */
CONFIGURATION_EVENT_API void configuration_event_initialize_change_string(
    ConfigurationEvent *handle) CONFIGURATION_EVENT_NOEXCEPT;

/*
 * Appends one key and value pair to the handle's change string, starting one
 * if the handle holds none. Both strings are caller-owned and copied; a NULL
 * handle, key or value appends nothing. Pairs are never merged: a key
 * appended twice is written twice, and a reader keeps the later value.
 */
CONFIGURATION_EVENT_API void configuration_event_append_escaped_pair_to_change_string(
    ConfigurationEvent *handle, const gchar *key, const gchar *value) CONFIGURATION_EVENT_NOEXCEPT;

/*
 * Parses a change string into a table from key to value. Needs no handle;
 * safe to call from any thread.
 *
 * change_string: (nullable): NULL gives an empty table.
 * Returns: (transfer full): a new table owning its keys and values; release
 * it with g_hash_table_unref().
 */
CONFIGURATION_EVENT_API GHashTable *configuration_event_get_hashtable_from_change_string(
    const gchar *change_string) CONFIGURATION_EVENT_NOEXCEPT;

G_DEFINE_AUTOPTR_CLEANUP_FUNC(ConfigurationEvent, configuration_event_free)

G_END_DECLS

#endif /* CONFIGURATION_EVENT_H */
