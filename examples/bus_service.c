/* SPDX-License-Identifier: MIT */
/*
 * Reports configuration changes over a D-Bus bus as a client of the event
 * service daemon there (configuration-eventd), where `configuration-event
 * monitor` and any other bus client can see them, then withdraws its source
 * and exits once every send has completed.
 *
 *   configuration-event-bus-service [--session | --address ADDRESS]
 *                                   [--source SERVICE/OBJECT/INTERFACE] [--events N]
 *
 * Without --events it reports one change of each type for a network
 * interface's settings; with --events N it issues N sends at once, the i-th
 * with the one pair seq=<i>, counting from 0. The source is network/eth0/ipv4
 * unless --source names another, and the session bus is the default. Exit
 * status 0 once every send has completed, 1 with the error otherwise (also
 * on SIGINT or SIGTERM), 2 for a wrong command line.
 */
#include "configuration_event.h"
#include "local_event_service.h"

#include <glib-unix.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

typedef struct {
  const char *bus;
  const char *service;
  const char *object;
  const char *interface;
  gchar **source; /* --source split, owning the three names */
  gboolean numbered; /* --events given */
  guint events;
} Options;

typedef struct {
  GMainLoop *loop;
  ConfigurationEvent *handle;
  AsyncProducer *producer;
  guint expected;
  guint reported; /* sends completed without error, in the order they completed */
  gboolean numbered;
  gboolean out_of_order;
  gboolean interrupted;
  gchar *first_warning; /* why sends failed, as the event service logged it */
} Service;

static void on_freed(AsyncProducer *producer, gpointer data) {
  (void)producer;
  Service *service = data;
  g_main_loop_quit(service->loop);
}

/* The handle withdraws its source once its sends have completed, dropping
 * those it still queues for a declaration not yet confirmed; the producer
 * answers all of that before it reports itself freed. */
static gboolean shut_down(gpointer data) {
  Service *service = data;
  if (service->handle == NULL) return G_SOURCE_REMOVE;
  configuration_event_free(service->handle);
  service->handle = NULL;
  async_producer_free(service->producer, on_freed, service);
  return G_SOURCE_REMOVE;
}

/* A second signal stops at once. */
static gboolean on_signal(gpointer data) {
  Service *service = data;
  if (service->interrupted) g_main_loop_quit(service->loop);
  service->interrupted = TRUE;
  shut_down(service);
  return G_SOURCE_CONTINUE;
}

static const char *value_of(const LocalEventNotification *notification, const char *key) {
  for (gsize i = 0; i < notification->n_items; ++i) {
    if (strcmp(notification->items[i].key, key) == 0) return notification->items[i].value;
  }
  return NULL;
}

/* The producer also delivers in-process, just before a send completes
 * without error: an event arriving here is on the bus. */
static void on_event(const LocalEventNotification *notification, gpointer data) {
  Service *service = data;
  if (!service->numbered) {
    printf("reported event %u of declaration %u: %s\n", service->reported + 1,
           (unsigned)notification->declaration_id, value_of(notification, "type"));
  } else {
    gchar *expected = g_strdup_printf("\"seq=%u\"", service->reported);
    if (g_strcmp0(value_of(notification, "configuration_changes"), expected) != 0) service->out_of_order = TRUE;
    g_free(expected);
  }
  if (++service->reported == service->expected) g_idle_add(shut_down, service);
}

/* The event service warns when sends fail, and why: keep the first reason,
 * print every warning as usual and stop. */
static void on_log(const gchar *domain, GLogLevelFlags level, const gchar *message, gpointer data) {
  Service *service = data;
  if (service->first_warning == NULL) {
    service->first_warning = g_strdup(message);
    g_idle_add(shut_down, service);
  }
  g_log_default_handler(domain, level, message, NULL);
}

static gboolean send_pair(ConfigurationEvent *handle, const Options *options, int type,
                          const char *key, const char *value, const char *second_key,
                          const char *second_value) {
  GError *error = NULL;
  configuration_event_initialize_change_string(handle);
  configuration_event_append_escaped_pair_to_change_string(handle, key, value);
  if (second_key != NULL) configuration_event_append_escaped_pair_to_change_string(handle, second_key, second_value);
  if (configuration_event_send(handle, options->service, options->object, options->interface,
                               options->object, type, &error)) {
    return TRUE;
  }
  fprintf(stderr, "error: send failed: %s\n", error->message);
  g_error_free(error);
  return FALSE;
}

static gboolean report_all(ConfigurationEvent *handle, const Options *options) {
  if (options->numbered) {
    for (guint i = 0; i < options->events; ++i) {
      char seq[16];
      snprintf(seq, sizeof seq, "%u", i);
      if (!send_pair(handle, options, CONFIGURATION_EVENT_TYPE_CHANGED_ENTRIES, "seq", seq, NULL, NULL)) return FALSE;
    }
    return TRUE;
  }
  return send_pair(handle, options, CONFIGURATION_EVENT_TYPE_ADDED_ENTRIES, "address", "192.168.0.10/24", "mtu", "1500") &&
         send_pair(handle, options, CONFIGURATION_EVENT_TYPE_CHANGED_ENTRIES, "address", "192.168.0.11/24", "mtu", "9000") &&
         send_pair(handle, options, CONFIGURATION_EVENT_TYPE_INACTIVATED_ENTRIES, "address", "", "mtu", "9000") &&
         send_pair(handle, options, CONFIGURATION_EVENT_TYPE_INVALIDATED_ENTRIES, "address", "C:\\temp\\", "mtu", "\"quoted\"");
}

static gboolean parse_source(const char *text, Options *options) {
  g_strfreev(options->source);
  options->source = g_strsplit(text, "/", -1);
  gchar **parts = options->source;
  if (g_strv_length(parts) != 3 || *parts[0] == '\0' || *parts[1] == '\0' || *parts[2] == '\0') return FALSE;
  options->service = parts[0];
  options->object = parts[1];
  options->interface = parts[2];
  return TRUE;
}

static gboolean parse_arguments(int argc, char **argv, Options *options) {
  options->bus = LOCAL_EVENT_SESSION_BUS;
  options->service = "network";
  options->object = "eth0";
  options->interface = "ipv4";
  for (int i = 1; i < argc; ++i) {
    const gboolean has_value = i + 1 < argc;
    guint64 events = 0;
    if (strcmp(argv[i], "--session") == 0) {
      options->bus = LOCAL_EVENT_SESSION_BUS;
    } else if (strcmp(argv[i], "--address") == 0 && has_value) {
      options->bus = argv[++i];
    } else if (strcmp(argv[i], "--source") == 0 && has_value) {
      if (!parse_source(argv[++i], options)) return FALSE;
    } else if (strcmp(argv[i], "--events") == 0 && has_value &&
               g_ascii_string_to_unsigned(argv[++i], 10, 0, G_MAXUINT, &events, NULL)) {
      options->numbered = TRUE;
      options->events = (guint)events;
    } else {
      return FALSE;
    }
  }
  return TRUE;
}

int main(int argc, char **argv) {
  Options options = {0};
  if (!parse_arguments(argc, argv, &options)) {
    fprintf(stderr, "usage: %s [--session | --address ADDRESS] [--source SERVICE/OBJECT/INTERFACE] [--events N]\n",
            argv[0]);
    g_strfreev(options.source);
    return 2;
  }
  Service service = {0};
  service.loop = g_main_loop_new(NULL, FALSE);
  service.numbered = options.numbered;
  service.expected = options.numbered ? options.events : 4;
  g_log_set_handler("LocalEventService", G_LOG_LEVEL_WARNING | G_LOG_LEVEL_CRITICAL, on_log, &service);
  LocalEventService *in_process = local_event_service_get_default();
  guint subscription = local_event_service_subscribe(in_process, on_event, &service);

  AsyncProducerCreationArg arg = {NULL, NULL, options.bus};
  service.producer = async_producer_new(&arg, NULL, NULL, NULL);
  service.handle = configuration_event_new(NULL, service.producer);

  /* Every send is asked at once; the handle queues them until the
   * declaration is confirmed, the producer until the bus takes them. */
  GError *error = NULL;
  gboolean asked = configuration_event_declare(service.handle, options.service, options.object, options.interface, &error);
  if (!asked) {
    fprintf(stderr, "error: declare failed: %s\n", error->message);
    g_error_free(error);
  }
  asked = asked && report_all(service.handle, &options);
  if (!asked || service.expected == 0) g_idle_add(shut_down, &service);
  g_unix_signal_add(SIGINT, on_signal, &service);
  g_unix_signal_add(SIGTERM, on_signal, &service);
  g_main_loop_run(service.loop);

  local_event_service_unsubscribe(in_process, subscription);
  g_main_loop_unref(service.loop);
  int status = EXIT_SUCCESS;
  if (!asked) {
    status = EXIT_FAILURE;
  } else if (service.interrupted) {
    fprintf(stderr, "error: interrupted with %u of %u events sent\n", service.reported, service.expected);
    status = EXIT_FAILURE;
  } else if (service.reported != service.expected) {
    fprintf(stderr, "error: %u of %u events were not sent: %s\n", service.expected - service.reported,
            service.expected, service.first_warning != NULL ? service.first_warning : "no reason given");
    status = EXIT_FAILURE;
  } else if (service.out_of_order) {
    fprintf(stderr, "error: events completed out of order\n");
    status = EXIT_FAILURE;
  } else {
    printf("sent %u events\n", service.reported);
  }
  g_free(service.first_warning);
  g_strfreev(options.source);
  return status;
}
