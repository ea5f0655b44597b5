/*
 * Reports one change of each type for a network interface's settings over a
 * D-Bus bus, where `configuration-event monitor` and any other bus client
 * can see them, then withdraws its source and exits (also on SIGINT or
 * SIGTERM, should the bus go away before all four are out).
 *
 *   configuration-event-bus-service [--session | --address ADDRESS]
 *
 * The session bus is the default.
 */
#include "configuration_event.h"
#include "local_event_service.h"

#include <glib-unix.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

typedef struct {
  GMainLoop *loop;
  ConfigurationEvent *handle;
  AsyncProducer *producer;
  guint events_expected;
} Service;

static void on_freed(AsyncProducer *producer, gpointer data) {
  (void)producer;
  Service *service = data;
  printf("producer gone\n");
  g_main_loop_quit(service->loop);
}

/* The handle withdraws its source at once when no send is outstanding; the
 * producer answers that before it reports itself freed, which is when the
 * loop may stop. */
static gboolean shut_down(gpointer data) {
  Service *service = data;
  if (service->handle == NULL) return G_SOURCE_REMOVE;
  configuration_event_free(service->handle);
  service->handle = NULL;
  async_producer_free(service->producer, on_freed, service);
  return G_SOURCE_REMOVE;
}

/* The producer also delivers in-process, just before the send completes: an
 * event arriving here has been flushed to the bus. Shutting down waits for
 * an idle, after that completion. */
static void on_event(const LocalEventNotification *notification, gpointer data) {
  Service *service = data;
  printf("reported event %u\n", (unsigned)notification->declaration_id);
  if (--service->events_expected == 0) g_idle_add(shut_down, service);
}

static gboolean report(ConfigurationEvent *handle, int type, const char *address, const char *mtu) {
  GError *error = NULL;
  configuration_event_initialize_change_string(handle);
  configuration_event_append_escaped_pair_to_change_string(handle, "address", address);
  configuration_event_append_escaped_pair_to_change_string(handle, "mtu", mtu);
  if (configuration_event_send(handle, "network", "eth0", "ipv4", "eth0", type, &error)) return TRUE;
  fprintf(stderr, "send failed: %s\n", error->message);
  g_error_free(error);
  return FALSE;
}

static const char *bus_from_arguments(int argc, char **argv) {
  if (argc == 1 || (argc == 2 && strcmp(argv[1], "--session") == 0)) return LOCAL_EVENT_SESSION_BUS;
  if (argc == 3 && strcmp(argv[1], "--address") == 0) return argv[2];
  return NULL;
}

int main(int argc, char **argv) {
  const char *bus = bus_from_arguments(argc, argv);
  if (bus == NULL) {
    fprintf(stderr, "usage: %s [--session | --address ADDRESS]\n", argv[0]);
    return 2;
  }
  Service service = {0};
  service.loop = g_main_loop_new(NULL, FALSE);
  service.events_expected = 4;
  LocalEventService *in_process = local_event_service_get_default();
  guint subscription = local_event_service_subscribe(in_process, on_event, &service);

  AsyncProducerCreationArg arg = {NULL, NULL, bus};
  service.producer = async_producer_new(&arg, NULL, NULL, NULL);
  service.handle = configuration_event_new(NULL, service.producer);

  GError *error = NULL;
  if (!configuration_event_declare(service.handle, "network", "eth0", "ipv4", &error)) {
    fprintf(stderr, "declare failed: %s\n", error->message);
    return EXIT_FAILURE;
  }
  gboolean sent = report(service.handle, CONFIGURATION_EVENT_TYPE_ADDED_ENTRIES, "192.168.0.10/24", "1500") &&
                  report(service.handle, CONFIGURATION_EVENT_TYPE_CHANGED_ENTRIES, "192.168.0.11/24", "9000") &&
                  report(service.handle, CONFIGURATION_EVENT_TYPE_INACTIVATED_ENTRIES, "", "9000") &&
                  report(service.handle, CONFIGURATION_EVENT_TYPE_INVALIDATED_ENTRIES, "C:\\temp\\", "\"quoted\"");
  if (!sent) return EXIT_FAILURE;
  /* Sends that fail, as when the bus goes away, never reach on_event. */
  g_unix_signal_add(SIGINT, shut_down, &service);
  g_unix_signal_add(SIGTERM, shut_down, &service);

  g_main_loop_run(service.loop);
  local_event_service_unsubscribe(in_process, subscription);
  g_main_loop_unref(service.loop);
  return EXIT_SUCCESS;
}
