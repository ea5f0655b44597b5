/*
 * The local event service: an in-process event system with the producer API
 * that reporting services use on a device. Developers and CI run it in place
 * of the device's event service; client code uses it in its own tests.
 *
 * Threads: a producer and its completions belong to the thread that created
 * it. Nothing here takes locks except the process-wide default service's
 * one-time creation.
 *
 * Ownership: every function copies what it keeps; the caller may release any
 * string or object it passed as soon as the call returns.
 */
#ifndef LOCAL_EVENT_SERVICE_H
#define LOCAL_EVENT_SERVICE_H

#include <glib.h>

/* Only these functions leave the library; none of them throws. */
#if defined(__GNUC__)
#define LOCAL_EVENT_API __attribute__((visibility("default")))
#else
#define LOCAL_EVENT_API
#endif
#ifdef __cplusplus
#define LOCAL_EVENT_NOEXCEPT noexcept
#else
#define LOCAL_EVENT_NOEXCEPT
#endif

G_BEGIN_DECLS

typedef struct _AsyncProducer AsyncProducer;
typedef struct _EventDeclaration EventDeclaration;
typedef struct _Event Event;
typedef struct _LocalEventService LocalEventService;
typedef struct _LocalEventControl LocalEventControl;

/* The only declaration layout this service understands. */
#define EVENT_DECLARATION_LAYOUT_V1 1

typedef enum {
  EVENT_VALUE_TYPE_BOOLEAN = 1,
  EVENT_VALUE_TYPE_INTEGER = 2,
  EVENT_VALUE_TYPE_DOUBLE = 3,
  EVENT_VALUE_TYPE_STRING = 4
} EventValueType;

/* Errors that completions carry, in the domain LOCAL_EVENT_SERVICE_ERROR. */
#define LOCAL_EVENT_SERVICE_ERROR (local_event_service_error_quark())
typedef enum {
  LOCAL_EVENT_SERVICE_ERROR_UNKNOWN_DECLARATION, /* undeclare of an id it never gave */
  LOCAL_EVENT_SERVICE_ERROR_INJECTED,            /* a failure a control asked for */
  LOCAL_EVENT_SERVICE_ERROR_DISCONNECTED,        /* the connection to the bus is gone */
  LOCAL_EVENT_SERVICE_ERROR_INVALID_TEXT,        /* a key or value D-Bus cannot carry as sent */
  LOCAL_EVENT_SERVICE_ERROR_NO_SERVICE,          /* no event service answers on the bus */
  LOCAL_EVENT_SERVICE_ERROR_REFUSED,             /* the event service, or the bus, refused the operation */
  LOCAL_EVENT_SERVICE_ERROR_TIMEOUT              /* the bus or the event service did not answer in time */
} LocalEventServiceError;
LOCAL_EVENT_API GQuark local_event_service_error_quark(void) LOCAL_EVENT_NOEXCEPT;

/*
 * What async_producer_new() takes as creation_arg. NULL, or a struct with
 * every field NULL, gives a producer on the process's default service whose
 * completions are dispatched from the creating thread's thread-default main
 * context, in the order the operations were asked, never from inside the
 * asking call.
 *
 * bus_address, when set, makes the producer a client of the machine's
 * event service on a D-Bus bus (see "On a bus" below):
 * LOCAL_EVENT_SESSION_BUS for the session bus, or a D-Bus address such as
 * "unix:path=/run/bus". The field was added last, so initializers that name
 * only the first two fields keep their meaning; code compiled against the
 * two-field struct must be rebuilt.
 */
typedef struct {
  LocalEventService *service; /* where events go; NULL: the default service. Not owned. */
  LocalEventControl *control; /* test control; NULL: normal delivery. Not owned; must outlive the producer. */
  const gchar *bus_address;   /* NULL: this process only. Copied. */
} AsyncProducerCreationArg;

/*
 * On a bus. A producer created with a bus_address opens its own connection
 * to that bus, without blocking its thread, and becomes a client of the
 * event service daemon there (configuration-eventd, which owns
 * EVENT_SERVICE_BUS_NAME; its protocol is in event_service_protocol.h).
 * Besides everything it does in-process:
 *
 * - each declaration is also declared to the daemon, which exports it and
 *   gives it an id of its own; on_declared comes once the daemon has
 *   answered. The producer's ids stay the producer's: the daemon's appear
 *   only on the bus.
 * - each send is a Send call; on_sent comes once the daemon has emitted the
 *   event's signal, so receivers on the bus get it before anything sent
 *   later. Undeclaring is an Undeclare call, and freeing the producer closes
 *   the connection, which withdraws whatever is still declared.
 * - calls are pipelined: a window of them awaits replies at once (below the
 *   system bus's limit of replies one connection may await), the rest wait
 *   in the producer in order. Completions keep the order of the calls, as
 *   in-process.
 * - D-Bus strings are UTF-8, and a key or value is never altered: a send
 *   with a value (or a declaration with a string) that is not valid UTF-8
 *   fails with LOCAL_EVENT_SERVICE_ERROR_INVALID_TEXT, and nothing goes on
 *   the bus. Change strings are ASCII, so they always go through.
 *
 * The declared callback carries no error, so a declaration the daemon
 * refuses (or that never reaches it) is still completed; every send and
 * undeclare for it then fails with the reason. Errors name the bus address
 * and, where it matters, EVENT_SERVICE_BUS_NAME:
 *
 * - LOCAL_EVENT_SERVICE_ERROR_NO_SERVICE: no daemon on the bus (its name
 *   has no owner, or it left without answering), or the bus cannot be
 *   reached;
 * - LOCAL_EVENT_SERVICE_ERROR_DISCONNECTED: the connection was lost;
 * - LOCAL_EVENT_SERVICE_ERROR_TIMEOUT: connecting, or a call, took longer
 *   than the bound below;
 * - LOCAL_EVENT_SERVICE_ERROR_REFUSED: the daemon or the bus refused, with
 *   the D-Bus error in the message; a refusal by the bus's policy says so
 *   and names the group the user must be in (configuration-event).
 *
 * Faults. The producer follows the daemon's name on its connection. When
 * the daemon leaves, or the connection is lost, what awaits an answer
 * fails, and so does everything asked while the daemon is away, at once
 * (nothing piles up). A lost connection, or one that could not be made, is
 * made again to the same address, after 100 ms and then after a delay
 * doubling up to 10 s (each a tenth more or less at random). When the
 * daemon is back, every declaration not undeclared is declared again, and
 * sends continue without anything asked of the client; a send waits for
 * its declaration's new Declare, keeping the order of calls. Freeing the
 * producer stops all of this at once.
 *
 * Connecting never blocks the producer's thread, and is bounded, as is
 * each call: by 25 s, or by LOCAL_EVENT_BUS_TIMEOUT_MS milliseconds (1 to
 * 3600000) from the environment, read when the producer is created. Until
 * the first connection is made, operations wait for it; a producer freed
 * meanwhile does not: what waited completes at once with
 * LOCAL_EVENT_SERVICE_ERROR_DISCONNECTED.
 *
 * Failures are logged (domain "LocalEventService") once per cause, not once
 * per event: one warning when the daemon leaves, the connection is lost or
 * connecting fails, one message when the daemon is back ("event service
 * back on bus ADDRESS; N declarations declared again"), and a refusal or a
 * timeout once per connection and D-Bus error.
 */
#define LOCAL_EVENT_SESSION_BUS "session"

/* Callbacks. The producer argument is for identification; in the freed
 * callback it no longer points to a live producer. */
typedef void (*AsyncProducerReadyCallback)(AsyncProducer *producer, gpointer user_data);
typedef void (*AsyncProducerDeclaredCallback)(AsyncProducer *producer, gpointer user_data,
                                              guint32 declaration_id);
/* error: (transfer full) (nullable) */
typedef void (*AsyncProducerUndeclaredCallback)(AsyncProducer *producer, gpointer user_data,
                                                GError *error);
/* error: (transfer full) (nullable) */
typedef void (*AsyncProducerSentCallback)(AsyncProducer *producer, guint32 declaration_id,
                                          gpointer user_data, GError *error);
typedef void (*AsyncProducerFreedCallback)(AsyncProducer *producer, gpointer user_data);

/* ---- Producers ---------------------------------------------------------- */

/* Returns a new producer (transfer full: release with async_producer_free).
 * on_ready comes once the producer accepts declarations; declarations made
 * earlier are accepted too and complete after it. reserved must be NULL. */
LOCAL_EVENT_API AsyncProducer *async_producer_new(const AsyncProducerCreationArg *creation_arg,
                                                  AsyncProducerReadyCallback on_ready,
                                                  gpointer reserved,
                                                  gpointer user_data) LOCAL_EVENT_NOEXCEPT;

/* Copies declaration and returns its identifier, never 0; 0 when refused
 * (NULL arguments, a declaration without keys, a freed producer), in which
 * case no callback comes. on_declared comes once events can be prepared for
 * it. reserved1 and reserved2 must be NULL. */
LOCAL_EVENT_API guint32 async_producer_declare(AsyncProducer *producer,
                                               const EventDeclaration *declaration,
                                               gpointer reserved1,
                                               AsyncProducerDeclaredCallback on_declared,
                                               gpointer user_data,
                                               gpointer reserved2) LOCAL_EVENT_NOEXCEPT;

/* Withdraws a declaration. on_undeclared always comes, with an error of
 * LOCAL_EVENT_SERVICE_ERROR_UNKNOWN_DECLARATION for an id this producer
 * never gave or already withdrew (0 included). In normal delivery a declared
 * completion still outstanding for it comes first, as everything comes in
 * the order asked; a held control may release the two in either order. */
LOCAL_EVENT_API void async_producer_undeclare(AsyncProducer *producer, guint32 declaration_id,
                                              AsyncProducerUndeclaredCallback on_undeclared,
                                              gpointer user_data) LOCAL_EVENT_NOEXCEPT;

/* Returns a new event for a live declaration of this producer (transfer
 * full: release with event_free), or NULL for any other id. */
LOCAL_EVENT_API Event *async_producer_prepare_event(AsyncProducer *producer,
                                                    guint32 declaration_id) LOCAL_EVENT_NOEXCEPT;

/* Copies event's values and publishes them to the service's receivers; the
 * caller keeps event and releases it. on_sent always comes once, with an
 * error when the event could not be published. */
LOCAL_EVENT_API void async_producer_send_event(AsyncProducer *producer, const Event *event,
                                               AsyncProducerSentCallback on_sent,
                                               gpointer user_data) LOCAL_EVENT_NOEXCEPT;

/* Releases the producer. Completions it still owes are delivered first, in
 * their order, and calls made until on_freed (typically by code those
 * completions run) are still answered before it; on_freed is the
 * producer's last callback, after which the pointer is unknown. A second
 * free is ignored. */
LOCAL_EVENT_API void async_producer_free(AsyncProducer *producer,
                                         AsyncProducerFreedCallback on_freed,
                                         gpointer user_data) LOCAL_EVENT_NOEXCEPT;

/* ---- Declarations ------------------------------------------------------- */

/* Every setter returns FALSE and changes nothing when it refuses: NULL
 * arguments, a key added twice, a setting for a key not added, a type
 * other than EVENT_VALUE_TYPE_STRING (the only one events carry here). */

/* Returns a new, empty declaration, or NULL for a layout other than
 * EVENT_DECLARATION_LAYOUT_V1. (transfer full) */
LOCAL_EVENT_API EventDeclaration *event_declaration_new(guint layout) LOCAL_EVENT_NOEXCEPT;
LOCAL_EVENT_API gboolean event_declaration_add_key_value(EventDeclaration *declaration,
                                                         const gchar *key, const gchar *value,
                                                         EventValueType type) LOCAL_EVENT_NOEXCEPT;
LOCAL_EVENT_API gboolean event_declaration_add_key(EventDeclaration *declaration, const gchar *key,
                                                   EventValueType type) LOCAL_EVENT_NOEXCEPT;
LOCAL_EVENT_API gboolean event_declaration_set_name_space(
    EventDeclaration *declaration, const gchar *key, const gchar *name_space) LOCAL_EVENT_NOEXCEPT;
LOCAL_EVENT_API gboolean event_declaration_add_key_tag(EventDeclaration *declaration,
                                                       const gchar *key,
                                                       const gchar *tag) LOCAL_EVENT_NOEXCEPT;
/* Either nice name may be NULL, leaving it unset. */
LOCAL_EVENT_API gboolean event_declaration_set_nice_names(
    EventDeclaration *declaration, const gchar *key, const gchar *key_nice_name,
    const gchar *value_nice_name) LOCAL_EVENT_NOEXCEPT;
LOCAL_EVENT_API void event_declaration_free(EventDeclaration *declaration)
    LOCAL_EVENT_NOEXCEPT; /* NULL is ignored */

/* ---- Events ------------------------------------------------------------- */

/* Sets the value of a per-event key. Refused (FALSE, event unchanged) for a
 * key that the declaration did not add with event_declaration_add_key, a
 * fixed key included, and for NULL arguments. Setting a key again replaces
 * its value. */
LOCAL_EVENT_API gboolean event_set_value(Event *event, const gchar *key,
                                         const gchar *value) LOCAL_EVENT_NOEXCEPT;
LOCAL_EVENT_API void event_free(Event *event) LOCAL_EVENT_NOEXCEPT; /* NULL is ignored */

/* ---- Service and receivers ---------------------------------------------- */

/* A service is where producers publish and receivers subscribe. */
LOCAL_EVENT_API LocalEventService *local_event_service_new(void)
    LOCAL_EVENT_NOEXCEPT; /* (transfer full) */
LOCAL_EVENT_API LocalEventService *local_event_service_get_default(void)
    LOCAL_EVENT_NOEXCEPT; /* (transfer none), lives until exit */
LOCAL_EVENT_API LocalEventService *local_event_service_ref(LocalEventService *service)
    LOCAL_EVENT_NOEXCEPT;
LOCAL_EVENT_API void local_event_service_unref(LocalEventService *service) LOCAL_EVENT_NOEXCEPT;

/* One key of a sent event, as its declaration lays it out. Every pointer is
 * valid only during the receiver call. */
typedef struct {
  const gchar *key;
  const gchar *value;           /* fixed value, or the event's value; NULL when the event set none */
  gboolean fixed;               /* TRUE for a key with a fixed value */
  const gchar *name_space;      /* nullable */
  const gchar *key_nice_name;   /* nullable */
  const gchar *value_nice_name; /* nullable */
  const gchar *const *tags;     /* NULL-terminated, never NULL itself */
} LocalEventItem;

typedef struct {
  guint32 declaration_id;
  const LocalEventItem *items; /* every key of the declaration, in the order it was added */
  gsize n_items;
} LocalEventNotification;

/* Called once per sent event, just before the producer's on_sent, from the
 * same place that completion is delivered. A receiver may call anything,
 * subscribe and unsubscribe included. */
typedef void (*LocalEventReceiver)(const LocalEventNotification *notification,
                                   gpointer user_data);
/* Returns a subscription id, never 0. */
LOCAL_EVENT_API guint local_event_service_subscribe(LocalEventService *service,
                                                    LocalEventReceiver receiver,
                                                    gpointer user_data) LOCAL_EVENT_NOEXCEPT;
LOCAL_EVENT_API void local_event_service_unsubscribe(LocalEventService *service,
                                                     guint subscription) LOCAL_EVENT_NOEXCEPT;

/* ---- Control mode for deterministic tests ------------------------------- */

typedef enum {
  LOCAL_EVENT_DELIVERY_HELD,       /* completions wait until the test releases them */
  LOCAL_EVENT_DELIVERY_SYNCHRONOUS /* completions run inside the call that causes them */
} LocalEventDelivery;

typedef enum {
  LOCAL_EVENT_COMPLETION_READY,
  LOCAL_EVENT_COMPLETION_DECLARED,
  LOCAL_EVENT_COMPLETION_UNDECLARED,
  LOCAL_EVENT_COMPLETION_SENT,
  LOCAL_EVENT_COMPLETION_FREED
} LocalEventCompletionKind;

typedef enum {
  LOCAL_EVENT_CALL_NEW,
  LOCAL_EVENT_CALL_DECLARE,
  LOCAL_EVENT_CALL_UNDECLARE,
  LOCAL_EVENT_CALL_PREPARE,
  LOCAL_EVENT_CALL_SEND,
  LOCAL_EVENT_CALL_FREE
} LocalEventCallKind;

typedef enum {
  LOCAL_EVENT_OP_NEW,           /* number: layout */
  LOCAL_EVENT_OP_ADD_KEY_VALUE, /* key, first: value, number: type */
  LOCAL_EVENT_OP_ADD_KEY,       /* key, number: type */
  LOCAL_EVENT_OP_SET_NAME_SPACE,/* key, first: name space */
  LOCAL_EVENT_OP_ADD_KEY_TAG,   /* key, first: tag */
  LOCAL_EVENT_OP_SET_NICE_NAMES /* key, first: key nice name, second: value nice name (nullable) */
} LocalEventDeclarationOpKind;

/* One accepted operation on a declaration, in the order it was made. */
typedef struct {
  LocalEventDeclarationOpKind kind;
  const gchar *key;    /* NULL for LOCAL_EVENT_OP_NEW */
  const gchar *first;  /* nullable */
  const gchar *second; /* nullable */
  guint number;
} LocalEventDeclarationOp;

typedef struct {
  const gchar *key;
  const gchar *value;
} LocalEventValue;

/* One call a controlled producer was asked, valid until the control is freed. */
typedef struct {
  LocalEventCallKind kind;
  AsyncProducer *producer;                 /* identification only */
  guint32 declaration_id;                  /* DECLARE: id given (0 if refused); UNDECLARE, PREPARE: id asked; SEND: the event's */
  gboolean prepared;                       /* PREPARE: whether an event was given */
  const LocalEventDeclarationOp *ops;      /* DECLARE: the declaration's content */
  gsize n_ops;
  const LocalEventValue *values;           /* SEND: the event's values in the order first set */
  gsize n_values;
} LocalEventCall;

LOCAL_EVENT_API LocalEventControl *local_event_control_new(LocalEventDelivery delivery)
    LOCAL_EVENT_NOEXCEPT; /* (transfer full) */
/* Free only after every producer created with it is freed. */
LOCAL_EVENT_API void local_event_control_free(LocalEventControl *control) LOCAL_EVENT_NOEXCEPT;

/* Applies to completions caused from now on; held ones stay held. */
LOCAL_EVENT_API void local_event_control_set_delivery(
    LocalEventControl *control, LocalEventDelivery delivery) LOCAL_EVENT_NOEXCEPT;

/* Held completions, oldest first. Indexes shift as completions leave. */
LOCAL_EVENT_API guint local_event_control_held_count(const LocalEventControl *control)
    LOCAL_EVENT_NOEXCEPT;
LOCAL_EVENT_API LocalEventCompletionKind
local_event_control_held_kind(const LocalEventControl *control, guint index) LOCAL_EVENT_NOEXCEPT;
LOCAL_EVENT_API AsyncProducer *local_event_control_held_producer(const LocalEventControl *control,
                                                                 guint index) LOCAL_EVENT_NOEXCEPT;
LOCAL_EVENT_API guint32 local_event_control_held_declaration_id(const LocalEventControl *control,
                                                                guint index) LOCAL_EVENT_NOEXCEPT;

/* Delivers one held completion, in whatever order the test picks; FALSE for
 * an index out of range. Only a producer's freed completion waits: releasing
 * it first delivers that producer's earlier held ones. */
LOCAL_EVENT_API gboolean local_event_control_release(LocalEventControl *control,
                                                     guint index) LOCAL_EVENT_NOEXCEPT;
/* Delivers held completions oldest first until none is held, also those
 * caused meanwhile; returns how many were delivered. */
LOCAL_EVENT_API guint local_event_control_release_all(LocalEventControl *control)
    LOCAL_EVENT_NOEXCEPT;
/* Discards a held completion, as a producer that never answers would. A
 * discarded undeclared or sent completion frees the error it would carry. */
LOCAL_EVENT_API gboolean local_event_control_drop(LocalEventControl *control,
                                                  guint index) LOCAL_EVENT_NOEXCEPT;

/* The next count prepares give NULL. */
LOCAL_EVENT_API void local_event_control_fail_prepares(LocalEventControl *control,
                                                       guint count) LOCAL_EVENT_NOEXCEPT;
/* The next count sends (or undeclares) complete with a
 * LOCAL_EVENT_SERVICE_ERROR_INJECTED error. */
LOCAL_EVENT_API void local_event_control_fail_sends(LocalEventControl *control,
                                                    guint count) LOCAL_EVENT_NOEXCEPT;
LOCAL_EVENT_API void local_event_control_fail_undeclares(LocalEventControl *control,
                                                         guint count) LOCAL_EVENT_NOEXCEPT;

/* The journal of calls made to the control's producers, in call order. */
LOCAL_EVENT_API guint local_event_control_call_count(const LocalEventControl *control)
    LOCAL_EVENT_NOEXCEPT;
LOCAL_EVENT_API const LocalEventCall *local_event_control_call(const LocalEventControl *control,
                                                               guint index) LOCAL_EVENT_NOEXCEPT;
/* One line describing a call, e.g. "send 1 id=a type=changed_entries", for
 * tests and logs. (transfer full) */
LOCAL_EVENT_API gchar *local_event_control_describe_call(const LocalEventControl *control,
                                                         guint index) LOCAL_EVENT_NOEXCEPT;
LOCAL_EVENT_API void local_event_control_clear_calls(LocalEventControl *control)
    LOCAL_EVENT_NOEXCEPT;
/* Whether calls are journaled; on for a new control. Turning it off keeps
 * the journal as it is, for runs that make too many calls to keep. */
LOCAL_EVENT_API void local_event_control_set_journal(LocalEventControl *control,
                                                     gboolean journal) LOCAL_EVENT_NOEXCEPT;

/* Closes a bus producer's connection as a bus that went away would: sends
 * not yet answered, and those asked until it has connected again and
 * declared its declarations again, complete with
 * LOCAL_EVENT_SERVICE_ERROR_DISCONNECTED. FALSE for a producer without a
 * bus. Works with or without a control. */
LOCAL_EVENT_API gboolean local_event_control_disconnect(AsyncProducer *producer) LOCAL_EVENT_NOEXCEPT;

G_END_DECLS

#endif /* LOCAL_EVENT_SERVICE_H */
