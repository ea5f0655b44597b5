/* SPDX-License-Identifier: MIT */
// Calls to configuration-eventd from a GDBus connection of the test, with
// the D-Bus error name and message of a refusal.
#ifndef CONFIGURATION_EVENTD_TEST_DAEMON_CALLS_H
#define CONFIGURATION_EVENTD_TEST_DAEMON_CALLS_H

#include "daemon_support.h"

#include <string>

namespace daemon_test {

// A method call's reply, or the D-Bus error name and message.
struct Reply {
  les_test::VariantPtr value;
  std::string error;  // D-Bus error name, "" on success
  std::string message;
};

inline Reply call(GDBusConnection *connection, const char *path, const char *interface, const char *method,
                  GVariant *parameters) {
  GError *error = nullptr;
  Reply reply;
  reply.value.reset(g_dbus_connection_call_sync(connection, EVENT_SERVICE_BUS_NAME, path, interface, method,
                                                parameters, nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error));
  if (error != nullptr) {
    gchar *const name = g_dbus_error_get_remote_error(error);
    reply.error = name != nullptr ? name : "(not remote)";
    g_free(name);
    g_dbus_error_strip_remote_error(error);
    reply.message = error->message;
    g_error_free(error);
  }
  return reply;
}

inline Reply call_service(GDBusConnection *connection, const char *method, GVariant *parameters) {
  return call(connection, EVENT_SERVICE_PATH, EVENT_SERVICE_INTERFACE, method, parameters);
}

}  // namespace daemon_test

#endif  // CONFIGURATION_EVENTD_TEST_DAEMON_CALLS_H
