/* SPDX-License-Identifier: MIT */
/*
 * The machine's event service on D-Bus: names, paths, interfaces and the
 * introspection data that the daemon (configuration-eventd), the producers'
 * bus client, the monitor, the bridge and the tests share, so that none of
 * them spells the protocol again.
 *
 * The daemon owns EVENT_SERVICE_BUS_NAME and serves, at EVENT_SERVICE_PATH:
 *
 *   org.freedesktop.DBus.ObjectManager   GetManagedObjects, InterfacesAdded,
 *                                        InterfacesRemoved for every declaration
 *   EVENT_SERVICE_INTERFACE
 *     Declare   (a(ssbsssas) layout) -> (u declaration_id, o path)
 *     Send      (u declaration_id, a{ss} values) -> ()
 *     SendBatch (a(ua{ss}) events) -> (a(uss) refused)
 *     Undeclare (u declaration_id) -> ()
 *
 * Each declaration is an object at EVENT_SERVICE_DECLARATIONS_PATH "/<id>"
 * implementing EVENT_SERVICE_DECLARATION_INTERFACE, whose properties never
 * change while it exists:
 *
 *   DeclarationId  u            the id the daemon gave it, unique for the
 *                               daemon's lifetime, never 0
 *   Layout         a(ssbsssas)  per key, in the order added: key, fixed value,
 *                               whether it is fixed, name space, key nice name,
 *                               value nice name, tags; unset strings are ""
 *   Owner          s            the declaring connection's unique bus name
 *   OwnerUid       u            that connection's uid, from the bus
 *   OwnerPid       u            that connection's pid, from the bus (0 if the
 *                               bus does not know it)
 *
 * and from which the daemon emits, for each Send,
 *
 *   Event (u declaration_id, a{ss} values)
 *
 * with every fixed key of the layout and every key the send set, in layout
 * order. A Send is answered once its signal is queued on the bus, behind
 * it: a reply means receivers get the event before anything sent later.
 *
 * SendBatch carries the events of several Sends in one call, at most
 * EVENT_SERVICE_BATCH_MAX_EVENTS, and does what those Sends would: each
 * event is checked as its Send would be, the daemon emits one Event for each
 * that passes, in the batch's order, and answers once they are queued. The
 * reply lists each event refused, by its index from 0, with the error name
 * and message its Send would have got; the others were emitted. A batch
 * that cannot be read, or carries too many events, is refused as a whole,
 * and then nothing of it was emitted.
 *
 * Declarations belong to the connection that made them: a Send or Undeclare
 * of another connection's declaration is refused with
 * org.freedesktop.DBus.Error.AccessDenied, and all of a connection's
 * declarations are withdrawn when it leaves the bus.
 *
 * Strings on D-Bus are UTF-8. A key or value that is not is never altered:
 * the producer refuses the operation with an error instead. Change strings
 * are always ASCII (every other byte is written as an octal escape), so a
 * receiver's parse gives back the producer's bytes exactly.
 *
 * A receiver trusts a signal only when its sender is the current owner of
 * EVENT_SERVICE_BUS_NAME, its path is a declaration it knows from
 * GetManagedObjects or InterfacesAdded, and its declaration_id is that
 * declaration's DeclarationId. The match rule:
 *
 *   type='signal',sender='io.configuration_event.EventService',
 *   interface='io.configuration_event.EventService.Declaration',member='Event',
 *   path_namespace='/io/configuration_event/EventService/declarations'
 */
#ifndef EVENT_SERVICE_PROTOCOL_H
#define EVENT_SERVICE_PROTOCOL_H

#define EVENT_SERVICE_BUS_NAME "io.configuration_event.EventService"
#define EVENT_SERVICE_PATH "/io/configuration_event/EventService"
#define EVENT_SERVICE_INTERFACE "io.configuration_event.EventService"
#define EVENT_SERVICE_DECLARATIONS_PATH EVENT_SERVICE_PATH "/declarations"
#define EVENT_SERVICE_DECLARATION_INTERFACE EVENT_SERVICE_INTERFACE ".Declaration"
#define EVENT_SERVICE_OBJECT_MANAGER_INTERFACE "org.freedesktop.DBus.ObjectManager"

#define EVENT_SERVICE_METHOD_DECLARE "Declare"
#define EVENT_SERVICE_METHOD_SEND "Send"
#define EVENT_SERVICE_METHOD_SEND_BATCH "SendBatch"
#define EVENT_SERVICE_METHOD_UNDECLARE "Undeclare"
#define EVENT_SERVICE_SIGNAL_EVENT "Event"

#define EVENT_SERVICE_LAYOUT_TYPE "a(ssbsssas)"
#define EVENT_SERVICE_VALUES_TYPE "a{ss}"
#define EVENT_SERVICE_BATCH_TYPE "a(ua{ss})"
#define EVENT_SERVICE_BATCH_REFUSED_TYPE "a(uss)"
#define EVENT_SERVICE_BATCH_MAX_EVENTS 256

/* Errors of our own, beside the standard org.freedesktop.DBus.Error ones. */
#define EVENT_SERVICE_ERROR_PREFIX EVENT_SERVICE_INTERFACE ".Error."
#define EVENT_SERVICE_ERROR_LIMIT_EXCEEDED EVENT_SERVICE_ERROR_PREFIX "LimitExceeded"

/* The match rule a receiver adds for the events (see above). */
#define EVENT_SERVICE_EVENT_MATCH_RULE                                                    \
  "type='signal',sender='" EVENT_SERVICE_BUS_NAME "',interface='"                        \
  EVENT_SERVICE_DECLARATION_INTERFACE "',member='" EVENT_SERVICE_SIGNAL_EVENT            \
  "',path_namespace='" EVENT_SERVICE_DECLARATIONS_PATH "'"

#define EVENT_SERVICE_CONST_PROPERTY                                                      \
  "<annotation name='org.freedesktop.DBus.Property.EmitsChangedSignal' value='const'/>"

/* Introspection data of the two interfaces, for g_dbus_node_info_new_for_xml. */
#define EVENT_SERVICE_INTROSPECTION_XML                                                   \
  "<node>"                                                                                \
  "  <interface name='" EVENT_SERVICE_INTERFACE "'>"                                      \
  "    <method name='" EVENT_SERVICE_METHOD_DECLARE "'>"                                  \
  "      <arg name='layout' type='" EVENT_SERVICE_LAYOUT_TYPE "' direction='in'/>"        \
  "      <arg name='declaration_id' type='u' direction='out'/>"                           \
  "      <arg name='path' type='o' direction='out'/>"                                     \
  "    </method>"                                                                         \
  "    <method name='" EVENT_SERVICE_METHOD_SEND "'>"                                     \
  "      <arg name='declaration_id' type='u' direction='in'/>"                            \
  "      <arg name='values' type='" EVENT_SERVICE_VALUES_TYPE "' direction='in'/>"        \
  "    </method>"                                                                         \
  "    <method name='" EVENT_SERVICE_METHOD_SEND_BATCH "'>"                               \
  "      <arg name='events' type='" EVENT_SERVICE_BATCH_TYPE "' direction='in'/>"         \
  "      <arg name='refused' type='" EVENT_SERVICE_BATCH_REFUSED_TYPE "' direction='out'/>" \
  "    </method>"                                                                         \
  "    <method name='" EVENT_SERVICE_METHOD_UNDECLARE "'>"                                \
  "      <arg name='declaration_id' type='u' direction='in'/>"                            \
  "    </method>"                                                                         \
  "  </interface>"                                                                        \
  "  <interface name='" EVENT_SERVICE_DECLARATION_INTERFACE "'>"                          \
  "    <property name='DeclarationId' type='u' access='read'>" EVENT_SERVICE_CONST_PROPERTY \
  "</property>"                                                                           \
  "    <property name='Layout' type='" EVENT_SERVICE_LAYOUT_TYPE "' access='read'>"       \
  EVENT_SERVICE_CONST_PROPERTY "</property>"                                              \
  "    <property name='Owner' type='s' access='read'>" EVENT_SERVICE_CONST_PROPERTY       \
  "</property>"                                                                           \
  "    <property name='OwnerUid' type='u' access='read'>" EVENT_SERVICE_CONST_PROPERTY    \
  "</property>"                                                                           \
  "    <property name='OwnerPid' type='u' access='read'>" EVENT_SERVICE_CONST_PROPERTY    \
  "</property>"                                                                           \
  "    <signal name='" EVENT_SERVICE_SIGNAL_EVENT "'>"                                    \
  "      <arg name='declaration_id' type='u'/>"                                           \
  "      <arg name='values' type='" EVENT_SERVICE_VALUES_TYPE "'/>"                       \
  "    </signal>"                                                                         \
  "  </interface>"                                                                        \
  "</node>"

#endif /* EVENT_SERVICE_PROTOCOL_H */
