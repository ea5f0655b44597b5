/* SPDX-License-Identifier: MIT */
#include "bus_vtables.h"

#include "event_service_protocol.h"

/* Tells sd-bus which methods, properties and signal the daemon offers, with their type strings and
   argument names. Calls in the first table go to one handler per method, while the second table's
   properties share a single getter. sd-bus refuses a call whose signature differs from the table's
   before the handler runs, so type strings and handlers must change together. Without the
   unprivileged flag, it would also refuse methods to ordinary users. */
#define UNPRIVILEGED SD_BUS_VTABLE_UNPRIVILEGED

const sd_bus_vtable eventd_service_vtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_METHOD_WITH_NAMES(EVENT_SERVICE_METHOD_DECLARE, EVENT_SERVICE_LAYOUT_TYPE, SD_BUS_PARAM(layout), "uo",
                             SD_BUS_PARAM(declaration_id) SD_BUS_PARAM(path), eventd_on_declare, UNPRIVILEGED),
    SD_BUS_METHOD_WITH_NAMES(EVENT_SERVICE_METHOD_SEND, "u" EVENT_SERVICE_VALUES_TYPE,
                             SD_BUS_PARAM(declaration_id) SD_BUS_PARAM(values), "", , eventd_on_send, UNPRIVILEGED),
    SD_BUS_METHOD_WITH_NAMES(EVENT_SERVICE_METHOD_SEND_BATCH, EVENT_SERVICE_BATCH_TYPE, SD_BUS_PARAM(events),
                             EVENT_SERVICE_BATCH_REFUSED_TYPE, SD_BUS_PARAM(refused), eventd_on_send_batch,
                             UNPRIVILEGED),
    SD_BUS_METHOD_WITH_NAMES(EVENT_SERVICE_METHOD_UNDECLARE, "u", SD_BUS_PARAM(declaration_id), "", ,
                             eventd_on_undeclare, UNPRIVILEGED),
    SD_BUS_VTABLE_END};

/* Offset 0 hands the getter the found object itself. The const flag promises a value fixed for the
   object's lifetime, so no change signal is due. */
#define CONSTANT(name, type) SD_BUS_PROPERTY(name, type, eventd_get_property, 0, SD_BUS_VTABLE_PROPERTY_CONST)

const sd_bus_vtable eventd_declaration_vtable[] = {
    SD_BUS_VTABLE_START(0),
    CONSTANT("DeclarationId", "u"),
    CONSTANT("Layout", EVENT_SERVICE_LAYOUT_TYPE),
    CONSTANT("Owner", "s"),
    CONSTANT("OwnerUid", "u"),
    CONSTANT("OwnerPid", "u"),
    SD_BUS_SIGNAL_WITH_NAMES(EVENT_SERVICE_SIGNAL_EVENT, "u" EVENT_SERVICE_VALUES_TYPE,
                             SD_BUS_PARAM(declaration_id) SD_BUS_PARAM(values), 0),
    SD_BUS_VTABLE_END};
