/* SPDX-License-Identifier: MIT */
// The daemon's sd-bus vtables, kept in C (bus_vtables.c): sd-bus's vtable
// macros are designated initializers, which C++17 does not have. The
// handlers they name are the bus surface's, with C linkage; userdata is
// the BusSurface, for the declaration's properties the Declaration that
// eventd_find_declaration found.
#ifndef CONFIGURATION_EVENTD_BUS_VTABLES_H
#define CONFIGURATION_EVENTD_BUS_VTABLES_H

#include <systemd/sd-bus.h>

#ifdef __cplusplus
extern "C" {
#endif

/* EVENT_SERVICE_INTERFACE at EVENT_SERVICE_PATH. */
extern const sd_bus_vtable eventd_service_vtable[];
/* EVENT_SERVICE_DECLARATION_INTERFACE, as a fallback under
   EVENT_SERVICE_DECLARATIONS_PATH. */
extern const sd_bus_vtable eventd_declaration_vtable[];

int eventd_on_declare(sd_bus_message *call, void *surface, sd_bus_error *error);
int eventd_on_send(sd_bus_message *call, void *surface, sd_bus_error *error);
int eventd_on_send_batch(sd_bus_message *call, void *surface, sd_bus_error *error);
int eventd_on_undeclare(sd_bus_message *call, void *surface, sd_bus_error *error);
int eventd_get_property(sd_bus *bus, const char *path, const char *interface, const char *property,
                        sd_bus_message *reply, void *declaration, sd_bus_error *error);

#ifdef __cplusplus
}
#endif

#endif /* CONFIGURATION_EVENTD_BUS_VTABLES_H */
