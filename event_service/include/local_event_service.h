/* SPDX-License-Identifier: MIT */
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

/**
 * AsyncProducer:
 *
 * A producer: what a reporting service declares its sources on and sends
 * its events through. Every operation completes through a callback.
 */
typedef struct _AsyncProducer AsyncProducer;
/**
 * EventDeclaration:
 *
 * The layout of an event source: its keys, fixed values, name spaces, tags
 * and nice names, built before async_producer_declare() copies it.
 */
typedef struct _EventDeclaration EventDeclaration;
/**
 * Event:
 *
 * One event of a declared source, filled with event_set_value() and sent
 * with async_producer_send_event().
 */
typedef struct _Event Event;
/**
 * LocalEventService:
 *
 * Where producers publish and receivers subscribe. Reference counted with
 * local_event_service_ref() and local_event_service_unref().
 */
typedef struct _LocalEventService LocalEventService;
/**
 * LocalEventControl:
 *
 * A test's hold on the producers created with it: it journals their calls,
 * holds, releases or drops their completions and injects failures.
 */
typedef struct _LocalEventControl LocalEventControl;

/*
 * Records here have no registered type, so a binding that is handed one
 * "in full" would release it with g_free(). The functions that create
 * them are therefore annotated (transfer none): the caller still owns the
 * object and releases it with the matching free or unref function, as in C.
 */

/**
 * EVENT_DECLARATION_LAYOUT_V1:
 *
 * The only declaration layout this service understands.
 */
#define EVENT_DECLARATION_LAYOUT_V1 1

/**
 * EventValueType:
 * @EVENT_VALUE_TYPE_BOOLEAN: a boolean
 * @EVENT_VALUE_TYPE_INTEGER: an integer
 * @EVENT_VALUE_TYPE_DOUBLE: a floating-point number
 * @EVENT_VALUE_TYPE_STRING: a string, the only type events carry here
 *
 * The type of a declared key's value.
 */
typedef enum {
  EVENT_VALUE_TYPE_BOOLEAN = 1,
  EVENT_VALUE_TYPE_INTEGER = 2,
  EVENT_VALUE_TYPE_DOUBLE = 3,
  EVENT_VALUE_TYPE_STRING = 4
} EventValueType;

/**
 * LOCAL_EVENT_SERVICE_ERROR:
 *
 * The domain of the errors that completions carry; codes are those of
 * #LocalEventServiceError.
 */
#define LOCAL_EVENT_SERVICE_ERROR (local_event_service_error_quark())
/**
 * LocalEventServiceError:
 * @LOCAL_EVENT_SERVICE_ERROR_UNKNOWN_DECLARATION: undeclare of an id it never gave
 * @LOCAL_EVENT_SERVICE_ERROR_INJECTED: a failure a control asked for
 * @LOCAL_EVENT_SERVICE_ERROR_DISCONNECTED: the connection to the bus is gone
 * @LOCAL_EVENT_SERVICE_ERROR_INVALID_TEXT: a key or value D-Bus cannot carry as sent
 * @LOCAL_EVENT_SERVICE_ERROR_NO_SERVICE: no event service answers on the bus
 * @LOCAL_EVENT_SERVICE_ERROR_REFUSED: the event service, or the bus, refused the operation
 * @LOCAL_EVENT_SERVICE_ERROR_TIMEOUT: the bus or the event service did not answer in time
 *
 * Errors that completions carry, in the domain %LOCAL_EVENT_SERVICE_ERROR.
 */
typedef enum {
  LOCAL_EVENT_SERVICE_ERROR_UNKNOWN_DECLARATION,
  LOCAL_EVENT_SERVICE_ERROR_INJECTED,
  LOCAL_EVENT_SERVICE_ERROR_DISCONNECTED,
  LOCAL_EVENT_SERVICE_ERROR_INVALID_TEXT,
  LOCAL_EVENT_SERVICE_ERROR_NO_SERVICE,
  LOCAL_EVENT_SERVICE_ERROR_REFUSED,
  LOCAL_EVENT_SERVICE_ERROR_TIMEOUT
} LocalEventServiceError;
/**
 * local_event_service_error_quark:
 *
 * Returns: the quark of %LOCAL_EVENT_SERVICE_ERROR.
 */
LOCAL_EVENT_API GQuark local_event_service_error_quark(void) LOCAL_EVENT_NOEXCEPT;

/**
 * AsyncProducerCreationArg:
 * @service: where events go; %NULL: the default service. Not owned.
 * @control: test control; %NULL: normal delivery. Not owned; must outlive
 *   the producer.
 * @bus_address: %NULL: this process only. Copied.
 *
 * What async_producer_new() takes as creation_arg. %NULL, or a struct with
 * every field NULL, gives a producer on the process's default service whose
 * completions are dispatched from the creating thread's thread-default main
 * context, in the order the operations were asked, never from inside the
 * asking call.
 *
 * bus_address, when set, makes the producer a client of the machine's
 * event service on a D-Bus bus (see "On a bus" below):
 * LOCAL_EVENT_SYSTEM_BUS for the system bus (where the packaged daemon
 * serves), LOCAL_EVENT_SESSION_BUS for the session bus, or a D-Bus address
 * such as "unix:path=/run/bus". The field was added last, so initializers that name
 * only the first two fields keep their meaning; code compiled against the
 * two-field struct must be rebuilt.
 */
typedef struct {
  LocalEventService *service;
  LocalEventControl *control;
  const gchar *bus_address;
} AsyncProducerCreationArg;

/**
 * LOCAL_EVENT_SESSION_BUS:
 *
 * The bus_address of #AsyncProducerCreationArg that names the session bus.
 *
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

/**
 * LOCAL_EVENT_SYSTEM_BUS:
 *
 * The bus_address of #AsyncProducerCreationArg that names the system bus:
 * the address in DBUS_SYSTEM_BUS_ADDRESS, else
 * unix:path=/run/dbus/system_bus_socket. Everything said of
 * LOCAL_EVENT_SESSION_BUS above holds on it.
 */
#define LOCAL_EVENT_SYSTEM_BUS "system"

/* Callbacks. The producer argument is for identification; in the freed
 * callback it no longer points to a live producer. Each comes once. */

/**
 * AsyncProducerReadyCallback:
 * @producer: the producer, for identification
 * @user_data: (closure): what async_producer_new() was given
 *
 * The producer accepts declarations.
 */
typedef void (*AsyncProducerReadyCallback)(AsyncProducer *producer, gpointer user_data);
/**
 * AsyncProducerDeclaredCallback:
 * @producer: the producer, for identification
 * @user_data: (closure): what async_producer_declare() was given
 * @declaration_id: the declaration's identifier
 *
 * Events can be prepared for the declaration.
 */
typedef void (*AsyncProducerDeclaredCallback)(AsyncProducer *producer, gpointer user_data,
                                              guint32 declaration_id);
/**
 * AsyncProducerUndeclaredCallback:
 * @producer: the producer, for identification
 * @user_data: (closure): what async_producer_undeclare() was given
 * @error: (transfer full) (nullable): why the withdrawal failed, or %NULL
 *
 * The declaration is withdrawn, or could not be.
 */
typedef void (*AsyncProducerUndeclaredCallback)(AsyncProducer *producer, gpointer user_data,
                                                GError *error);
/**
 * AsyncProducerSentCallback:
 * @producer: the producer, for identification
 * @declaration_id: the event's declaration
 * @user_data: (closure): what async_producer_send_event() was given
 * @error: (transfer full) (nullable): why the event was not published, or
 *   %NULL
 *
 * The event is published, or could not be.
 */
typedef void (*AsyncProducerSentCallback)(AsyncProducer *producer, guint32 declaration_id,
                                          gpointer user_data, GError *error);
/**
 * AsyncProducerFreedCallback:
 * @producer: no longer a live producer: for identification only
 * @user_data: (closure): what async_producer_free() was given
 *
 * The producer's last callback.
 */
typedef void (*AsyncProducerFreedCallback)(AsyncProducer *producer, gpointer user_data);

/* ---- Producers ---------------------------------------------------------- */

/**
 * async_producer_new:
 * @creation_arg: (nullable): where the producer publishes; %NULL: the
 *   default service, normal delivery, this process only
 * @on_ready: (nullable) (scope async) (closure user_data): called once the
 *   producer accepts declarations
 * @reserved: (nullable): must be %NULL
 * @user_data: (nullable): handed to @on_ready
 *
 * Returns a new producer. @on_ready comes once the producer accepts
 * declarations; declarations made earlier are accepted too and complete
 * after it.
 *
 * Returns: (transfer none): the producer, owned by the caller: release it
 *   with async_producer_free().
 */
LOCAL_EVENT_API AsyncProducer *async_producer_new(const AsyncProducerCreationArg *creation_arg,
                                                  AsyncProducerReadyCallback on_ready,
                                                  gpointer reserved,
                                                  gpointer user_data) LOCAL_EVENT_NOEXCEPT;

/**
 * async_producer_declare:
 * @producer: the producer
 * @declaration: the source's layout; copied
 * @reserved1: (nullable): must be %NULL
 * @on_declared: (nullable) (scope async) (closure user_data): called once
 *   events can be prepared for the declaration
 * @user_data: (nullable): handed to @on_declared
 * @reserved2: (nullable): must be %NULL
 *
 * Copies @declaration and returns its identifier. When refused (%NULL
 * arguments, a declaration without keys, a freed producer) no callback
 * comes.
 *
 * Returns: the declaration's identifier, never 0; 0 when refused.
 */
LOCAL_EVENT_API guint32 async_producer_declare(AsyncProducer *producer,
                                               const EventDeclaration *declaration,
                                               gpointer reserved1,
                                               AsyncProducerDeclaredCallback on_declared,
                                               gpointer user_data,
                                               gpointer reserved2) LOCAL_EVENT_NOEXCEPT;

/**
 * async_producer_undeclare:
 * @producer: the producer
 * @declaration_id: what async_producer_declare() returned
 * @on_undeclared: (nullable) (scope async) (closure user_data): called once
 *   the declaration is withdrawn, or could not be
 * @user_data: (nullable): handed to @on_undeclared
 *
 * Withdraws a declaration. @on_undeclared always comes, with an error of
 * %LOCAL_EVENT_SERVICE_ERROR_UNKNOWN_DECLARATION for an id this producer
 * never gave or already withdrew (0 included). In normal delivery a declared
 * completion still outstanding for it comes first, as everything comes in
 * the order asked; a held control may release the two in either order.
 */
LOCAL_EVENT_API void async_producer_undeclare(AsyncProducer *producer, guint32 declaration_id,
                                              AsyncProducerUndeclaredCallback on_undeclared,
                                              gpointer user_data) LOCAL_EVENT_NOEXCEPT;

/**
 * async_producer_prepare_event:
 * @producer: the producer
 * @declaration_id: a live declaration of this producer
 *
 * Returns: (transfer none) (nullable): a new event, owned by the caller:
 *   release it with event_free(); %NULL for any other id.
 */
LOCAL_EVENT_API Event *async_producer_prepare_event(AsyncProducer *producer,
                                                    guint32 declaration_id) LOCAL_EVENT_NOEXCEPT;

/**
 * async_producer_send_event:
 * @producer: the producer
 * @event: the event; the caller keeps it and releases it
 * @on_sent: (nullable) (scope async) (closure user_data): called once the
 *   event is published, or could not be
 * @user_data: (nullable): handed to @on_sent
 *
 * Copies @event's values and publishes them to the service's receivers.
 * @on_sent always comes once, with an error when the event could not be
 * published.
 */
LOCAL_EVENT_API void async_producer_send_event(AsyncProducer *producer, const Event *event,
                                               AsyncProducerSentCallback on_sent,
                                               gpointer user_data) LOCAL_EVENT_NOEXCEPT;

/**
 * async_producer_free:
 * @producer: the producer
 * @on_freed: (nullable) (scope async) (closure user_data): the producer's
 *   last callback
 * @user_data: (nullable): handed to @on_freed
 *
 * Releases the producer. Completions it still owes are delivered first, in
 * their order, and calls made until @on_freed (typically by code those
 * completions run) are still answered before it; @on_freed is the
 * producer's last callback, after which the pointer is unknown. A second
 * free is ignored.
 */
LOCAL_EVENT_API void async_producer_free(AsyncProducer *producer,
                                         AsyncProducerFreedCallback on_freed,
                                         gpointer user_data) LOCAL_EVENT_NOEXCEPT;

/* ---- Declarations ------------------------------------------------------- */

/* Every setter returns FALSE and changes nothing when it refuses: NULL
 * arguments, a key added twice, a setting for a key not added, a type
 * other than EVENT_VALUE_TYPE_STRING (the only one events carry here). */

/**
 * event_declaration_new:
 * @layout: %EVENT_DECLARATION_LAYOUT_V1
 *
 * Returns: (transfer none) (nullable): a new, empty declaration, owned by
 *   the caller: release it with event_declaration_free(); %NULL for a
 *   layout other than %EVENT_DECLARATION_LAYOUT_V1.
 */
LOCAL_EVENT_API EventDeclaration *event_declaration_new(guint layout) LOCAL_EVENT_NOEXCEPT;
/**
 * event_declaration_add_key_value:
 * @declaration: the declaration
 * @key: the key
 * @value: its fixed value
 * @type: %EVENT_VALUE_TYPE_STRING
 *
 * Adds a key with a fixed value.
 *
 * Returns: %FALSE when refused.
 */
LOCAL_EVENT_API gboolean event_declaration_add_key_value(EventDeclaration *declaration,
                                                         const gchar *key, const gchar *value,
                                                         EventValueType type) LOCAL_EVENT_NOEXCEPT;
/**
 * event_declaration_add_key:
 * @declaration: the declaration
 * @key: the key
 * @type: %EVENT_VALUE_TYPE_STRING
 *
 * Adds a key whose value each event sets.
 *
 * Returns: %FALSE when refused.
 */
LOCAL_EVENT_API gboolean event_declaration_add_key(EventDeclaration *declaration, const gchar *key,
                                                   EventValueType type) LOCAL_EVENT_NOEXCEPT;
/**
 * event_declaration_set_name_space:
 * @declaration: the declaration
 * @key: a key added before
 * @name_space: its name space
 *
 * Returns: %FALSE when refused.
 */
LOCAL_EVENT_API gboolean event_declaration_set_name_space(
    EventDeclaration *declaration, const gchar *key, const gchar *name_space) LOCAL_EVENT_NOEXCEPT;
/**
 * event_declaration_add_key_tag:
 * @declaration: the declaration
 * @key: a key added before
 * @tag: a tag for it
 *
 * Returns: %FALSE when refused.
 */
LOCAL_EVENT_API gboolean event_declaration_add_key_tag(EventDeclaration *declaration,
                                                       const gchar *key,
                                                       const gchar *tag) LOCAL_EVENT_NOEXCEPT;
/**
 * event_declaration_set_nice_names:
 * @declaration: the declaration
 * @key: a key added before
 * @key_nice_name: (nullable): the key's nice name; %NULL leaves it unset
 * @value_nice_name: (nullable): its value's nice name; %NULL leaves it unset
 *
 * Returns: %FALSE when refused.
 */
LOCAL_EVENT_API gboolean event_declaration_set_nice_names(
    EventDeclaration *declaration, const gchar *key, const gchar *key_nice_name,
    const gchar *value_nice_name) LOCAL_EVENT_NOEXCEPT;
/**
 * event_declaration_free:
 * @declaration: (nullable): the declaration; %NULL is ignored
 */
LOCAL_EVENT_API void event_declaration_free(EventDeclaration *declaration)
    LOCAL_EVENT_NOEXCEPT;

/* ---- Events ------------------------------------------------------------- */

/**
 * event_set_value:
 * @event: the event
 * @key: a per-event key of the event's declaration
 * @value: its value
 *
 * Sets the value of a per-event key. Refused (%FALSE, event unchanged) for a
 * key that the declaration did not add with event_declaration_add_key(), a
 * fixed key included, and for %NULL arguments. Setting a key again replaces
 * its value.
 *
 * Returns: %FALSE when refused.
 */
LOCAL_EVENT_API gboolean event_set_value(Event *event, const gchar *key,
                                         const gchar *value) LOCAL_EVENT_NOEXCEPT;
/**
 * event_free:
 * @event: (nullable): the event; %NULL is ignored
 */
LOCAL_EVENT_API void event_free(Event *event) LOCAL_EVENT_NOEXCEPT;

/* ---- Service and receivers ---------------------------------------------- */

/**
 * local_event_service_new:
 *
 * Returns: (transfer none): a new service with one reference, owned by the
 *   caller: release it with local_event_service_unref().
 */
LOCAL_EVENT_API LocalEventService *local_event_service_new(void) LOCAL_EVENT_NOEXCEPT;
/**
 * local_event_service_get_default:
 *
 * Returns: (transfer none): the process's default service, which lives
 *   until exit.
 */
LOCAL_EVENT_API LocalEventService *local_event_service_get_default(void) LOCAL_EVENT_NOEXCEPT;
/**
 * local_event_service_ref:
 * @service: the service
 *
 * Returns: (transfer none): @service, with one more reference the caller
 *   owns.
 */
LOCAL_EVENT_API LocalEventService *local_event_service_ref(LocalEventService *service)
    LOCAL_EVENT_NOEXCEPT;
/**
 * local_event_service_unref:
 * @service: the service
 *
 * Drops one reference; the last one frees the service.
 */
LOCAL_EVENT_API void local_event_service_unref(LocalEventService *service) LOCAL_EVENT_NOEXCEPT;

/**
 * LocalEventItem:
 * @key: the key
 * @value: (nullable): fixed value, or the event's value; %NULL when the
 *   event set none
 * @fixed: %TRUE for a key with a fixed value
 * @name_space: (nullable): its name space
 * @key_nice_name: (nullable): the key's nice name
 * @value_nice_name: (nullable): its value's nice name
 * @tags: (array zero-terminated=1): its tags; never %NULL itself
 *
 * One key of a sent event, as its declaration lays it out. Every pointer is
 * valid only during the receiver call.
 */
typedef struct {
  const gchar *key;
  const gchar *value;
  gboolean fixed;
  const gchar *name_space;
  const gchar *key_nice_name;
  const gchar *value_nice_name;
  const gchar *const *tags;
} LocalEventItem;

/**
 * LocalEventNotification:
 * @declaration_id: the event's declaration
 * @items: (array length=n_items): every key of the declaration, in the
 *   order it was added
 * @n_items: the length of @items
 *
 * One sent event, as a receiver gets it; valid only during the receiver
 * call.
 */
typedef struct {
  guint32 declaration_id;
  const LocalEventItem *items;
  gsize n_items;
} LocalEventNotification;

/**
 * LocalEventReceiver:
 * @notification: the event
 * @user_data: (closure): what local_event_service_subscribe() was given
 *
 * Called once per sent event, just before the producer's on_sent, from the
 * same place that completion is delivered. A receiver may call anything,
 * subscribe and unsubscribe included.
 */
typedef void (*LocalEventReceiver)(const LocalEventNotification *notification,
                                   gpointer user_data);
/**
 * local_event_service_subscribe:
 * @service: the service
 * @receiver: (scope notified) (closure user_data): called for every event
 *   sent to @service until local_event_service_unsubscribe()
 * @user_data: (nullable): handed to @receiver
 *
 * Subscribes a receiver. There is no destroy notification: @user_data must
 * stay valid until the subscription is withdrawn, and bindings keep their
 * closure for the life of the process, unsubscribed or not.
 *
 * Returns: a subscription id, never 0.
 */
LOCAL_EVENT_API guint local_event_service_subscribe(LocalEventService *service,
                                                    LocalEventReceiver receiver,
                                                    gpointer user_data) LOCAL_EVENT_NOEXCEPT;
/**
 * local_event_service_unsubscribe:
 * @service: the service
 * @subscription: what local_event_service_subscribe() returned
 *
 * Withdraws a subscription.
 */
LOCAL_EVENT_API void local_event_service_unsubscribe(LocalEventService *service,
                                                     guint subscription) LOCAL_EVENT_NOEXCEPT;

/* ---- Control mode for deterministic tests ------------------------------- */

/**
 * LocalEventDelivery:
 * @LOCAL_EVENT_DELIVERY_HELD: completions wait until the test releases them
 * @LOCAL_EVENT_DELIVERY_SYNCHRONOUS: completions run inside the call that
 *   causes them
 *
 * How a control delivers the completions of its producers.
 */
typedef enum {
  LOCAL_EVENT_DELIVERY_HELD,
  LOCAL_EVENT_DELIVERY_SYNCHRONOUS
} LocalEventDelivery;

/**
 * LocalEventCompletionKind:
 * @LOCAL_EVENT_COMPLETION_READY: a producer's ready callback
 * @LOCAL_EVENT_COMPLETION_DECLARED: a declared callback
 * @LOCAL_EVENT_COMPLETION_UNDECLARED: an undeclared callback
 * @LOCAL_EVENT_COMPLETION_SENT: a sent callback
 * @LOCAL_EVENT_COMPLETION_FREED: a producer's freed callback
 *
 * The kind of a held completion.
 */
typedef enum {
  LOCAL_EVENT_COMPLETION_READY,
  LOCAL_EVENT_COMPLETION_DECLARED,
  LOCAL_EVENT_COMPLETION_UNDECLARED,
  LOCAL_EVENT_COMPLETION_SENT,
  LOCAL_EVENT_COMPLETION_FREED
} LocalEventCompletionKind;

/**
 * LocalEventCallKind:
 * @LOCAL_EVENT_CALL_NEW: async_producer_new()
 * @LOCAL_EVENT_CALL_DECLARE: async_producer_declare()
 * @LOCAL_EVENT_CALL_UNDECLARE: async_producer_undeclare()
 * @LOCAL_EVENT_CALL_PREPARE: async_producer_prepare_event()
 * @LOCAL_EVENT_CALL_SEND: async_producer_send_event()
 * @LOCAL_EVENT_CALL_FREE: async_producer_free()
 *
 * The kind of a journaled call.
 */
typedef enum {
  LOCAL_EVENT_CALL_NEW,
  LOCAL_EVENT_CALL_DECLARE,
  LOCAL_EVENT_CALL_UNDECLARE,
  LOCAL_EVENT_CALL_PREPARE,
  LOCAL_EVENT_CALL_SEND,
  LOCAL_EVENT_CALL_FREE
} LocalEventCallKind;

/**
 * LocalEventDeclarationOpKind:
 * @LOCAL_EVENT_OP_NEW: number: layout
 * @LOCAL_EVENT_OP_ADD_KEY_VALUE: key, first: value, number: type
 * @LOCAL_EVENT_OP_ADD_KEY: key, number: type
 * @LOCAL_EVENT_OP_SET_NAME_SPACE: key, first: name space
 * @LOCAL_EVENT_OP_ADD_KEY_TAG: key, first: tag
 * @LOCAL_EVENT_OP_SET_NICE_NAMES: key, first: key nice name, second: value
 *   nice name (nullable)
 *
 * The kind of an operation on a declaration, with the fields of
 * #LocalEventDeclarationOp it fills.
 */
typedef enum {
  LOCAL_EVENT_OP_NEW,
  LOCAL_EVENT_OP_ADD_KEY_VALUE,
  LOCAL_EVENT_OP_ADD_KEY,
  LOCAL_EVENT_OP_SET_NAME_SPACE,
  LOCAL_EVENT_OP_ADD_KEY_TAG,
  LOCAL_EVENT_OP_SET_NICE_NAMES
} LocalEventDeclarationOpKind;

/**
 * LocalEventDeclarationOp:
 * @kind: what the operation was
 * @key: (nullable): the key; %NULL for %LOCAL_EVENT_OP_NEW
 * @first: (nullable): see #LocalEventDeclarationOpKind
 * @second: (nullable): see #LocalEventDeclarationOpKind
 * @number: see #LocalEventDeclarationOpKind
 *
 * One accepted operation on a declaration, in the order it was made.
 */
typedef struct {
  LocalEventDeclarationOpKind kind;
  const gchar *key;
  const gchar *first;
  const gchar *second;
  guint number;
} LocalEventDeclarationOp;

/**
 * LocalEventValue:
 * @key: the key
 * @value: its value
 *
 * One value of a sent event.
 */
typedef struct {
  const gchar *key;
  const gchar *value;
} LocalEventValue;

/**
 * LocalEventCall:
 * @kind: what was called
 * @producer: the producer asked; identification only
 * @declaration_id: DECLARE: id given (0 if refused); UNDECLARE, PREPARE: id
 *   asked; SEND: the event's
 * @prepared: PREPARE: whether an event was given
 * @ops: (array length=n_ops): DECLARE: the declaration's content
 * @n_ops: the length of @ops
 * @values: (array length=n_values): SEND: the event's values in the order
 *   first set
 * @n_values: the length of @values
 *
 * One call a controlled producer was asked, valid until the control is freed.
 */
typedef struct {
  LocalEventCallKind kind;
  AsyncProducer *producer;
  guint32 declaration_id;
  gboolean prepared;
  const LocalEventDeclarationOp *ops;
  gsize n_ops;
  const LocalEventValue *values;
  gsize n_values;
} LocalEventCall;

/**
 * local_event_control_new:
 * @delivery: how completions are delivered
 *
 * Returns: (transfer none): a new control, owned by the caller: release it
 *   with local_event_control_free().
 */
LOCAL_EVENT_API LocalEventControl *local_event_control_new(LocalEventDelivery delivery)
    LOCAL_EVENT_NOEXCEPT;
/**
 * local_event_control_free:
 * @control: the control
 *
 * Free only after every producer created with it is freed.
 */
LOCAL_EVENT_API void local_event_control_free(LocalEventControl *control) LOCAL_EVENT_NOEXCEPT;

/**
 * local_event_control_set_delivery:
 * @control: the control
 * @delivery: how completions are delivered
 *
 * Applies to completions caused from now on; held ones stay held.
 */
LOCAL_EVENT_API void local_event_control_set_delivery(
    LocalEventControl *control, LocalEventDelivery delivery) LOCAL_EVENT_NOEXCEPT;

/* Held completions, oldest first. Indexes shift as completions leave. */

/**
 * local_event_control_held_count:
 * @control: the control
 *
 * Returns: how many completions are held.
 */
LOCAL_EVENT_API guint local_event_control_held_count(const LocalEventControl *control)
    LOCAL_EVENT_NOEXCEPT;
/**
 * local_event_control_held_kind:
 * @control: the control
 * @index: a held completion, oldest first
 *
 * Returns: its kind.
 */
LOCAL_EVENT_API LocalEventCompletionKind
local_event_control_held_kind(const LocalEventControl *control, guint index) LOCAL_EVENT_NOEXCEPT;
/**
 * local_event_control_held_producer:
 * @control: the control
 * @index: a held completion, oldest first
 *
 * Returns: (transfer none): the producer it belongs to, for identification.
 */
LOCAL_EVENT_API AsyncProducer *local_event_control_held_producer(const LocalEventControl *control,
                                                                 guint index) LOCAL_EVENT_NOEXCEPT;
/**
 * local_event_control_held_declaration_id:
 * @control: the control
 * @index: a held completion, oldest first
 *
 * Returns: the declaration it is for.
 */
LOCAL_EVENT_API guint32 local_event_control_held_declaration_id(const LocalEventControl *control,
                                                                guint index) LOCAL_EVENT_NOEXCEPT;

/**
 * local_event_control_release:
 * @control: the control
 * @index: a held completion, oldest first
 *
 * Delivers one held completion, in whatever order the test picks. Only a
 * producer's freed completion waits: releasing it first delivers that
 * producer's earlier held ones.
 *
 * Returns: %FALSE for an index out of range.
 */
LOCAL_EVENT_API gboolean local_event_control_release(LocalEventControl *control,
                                                     guint index) LOCAL_EVENT_NOEXCEPT;
/**
 * local_event_control_release_all:
 * @control: the control
 *
 * Delivers held completions oldest first until none is held, also those
 * caused meanwhile.
 *
 * Returns: how many were delivered.
 */
LOCAL_EVENT_API guint local_event_control_release_all(LocalEventControl *control)
    LOCAL_EVENT_NOEXCEPT;
/**
 * local_event_control_drop:
 * @control: the control
 * @index: a held completion, oldest first
 *
 * Discards a held completion, as a producer that never answers would. A
 * discarded undeclared or sent completion frees the error it would carry.
 *
 * Returns: %FALSE for an index out of range.
 */
LOCAL_EVENT_API gboolean local_event_control_drop(LocalEventControl *control,
                                                  guint index) LOCAL_EVENT_NOEXCEPT;

/**
 * local_event_control_fail_prepares:
 * @control: the control
 * @count: how many
 *
 * The next @count prepares give %NULL.
 */
LOCAL_EVENT_API void local_event_control_fail_prepares(LocalEventControl *control,
                                                       guint count) LOCAL_EVENT_NOEXCEPT;
/**
 * local_event_control_fail_sends:
 * @control: the control
 * @count: how many
 *
 * The next @count sends complete with a %LOCAL_EVENT_SERVICE_ERROR_INJECTED
 * error.
 */
LOCAL_EVENT_API void local_event_control_fail_sends(LocalEventControl *control,
                                                    guint count) LOCAL_EVENT_NOEXCEPT;
/**
 * local_event_control_fail_undeclares:
 * @control: the control
 * @count: how many
 *
 * The next @count undeclares complete with a
 * %LOCAL_EVENT_SERVICE_ERROR_INJECTED error.
 */
LOCAL_EVENT_API void local_event_control_fail_undeclares(LocalEventControl *control,
                                                         guint count) LOCAL_EVENT_NOEXCEPT;

/* The journal of calls made to the control's producers, in call order. */

/**
 * local_event_control_call_count:
 * @control: the control
 *
 * Returns: how many calls the journal holds.
 */
LOCAL_EVENT_API guint local_event_control_call_count(const LocalEventControl *control)
    LOCAL_EVENT_NOEXCEPT;
/**
 * local_event_control_call:
 * @control: the control
 * @index: a journaled call, in call order
 *
 * Returns: (transfer none) (nullable): the call, valid until the control is
 *   freed or its journal cleared.
 */
LOCAL_EVENT_API const LocalEventCall *local_event_control_call(const LocalEventControl *control,
                                                               guint index) LOCAL_EVENT_NOEXCEPT;
/**
 * local_event_control_describe_call:
 * @control: the control
 * @index: a journaled call, in call order
 *
 * One line describing a call, e.g. "send 1 id=a type=changed_entries", for
 * tests and logs.
 *
 * Returns: (transfer full) (nullable): the line.
 */
LOCAL_EVENT_API gchar *local_event_control_describe_call(const LocalEventControl *control,
                                                         guint index) LOCAL_EVENT_NOEXCEPT;
/**
 * local_event_control_clear_calls:
 * @control: the control
 *
 * Empties the journal.
 */
LOCAL_EVENT_API void local_event_control_clear_calls(LocalEventControl *control)
    LOCAL_EVENT_NOEXCEPT;
/**
 * local_event_control_set_journal:
 * @control: the control
 * @journal: whether to journal
 *
 * Whether calls are journaled; on for a new control. Turning it off keeps
 * the journal as it is, for runs that make too many calls to keep.
 */
LOCAL_EVENT_API void local_event_control_set_journal(LocalEventControl *control,
                                                     gboolean journal) LOCAL_EVENT_NOEXCEPT;

/**
 * local_event_control_disconnect:
 * @producer: a producer on a bus
 *
 * Closes a bus producer's connection as a bus that went away would: sends
 * not yet answered, and those asked until it has connected again and
 * declared its declarations again, complete with
 * %LOCAL_EVENT_SERVICE_ERROR_DISCONNECTED. Works with or without a control.
 *
 * Returns: %FALSE for a producer without a bus.
 */
LOCAL_EVENT_API gboolean local_event_control_disconnect(AsyncProducer *producer) LOCAL_EVENT_NOEXCEPT;

G_END_DECLS

#endif /* LOCAL_EVENT_SERVICE_H */
