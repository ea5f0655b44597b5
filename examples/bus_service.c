/* SPDX-License-Identifier: MIT */
/*
 * Reports configuration changes over a D-Bus bus as a client of the event
 * service daemon there (configuration-eventd), where `configuration-event
 * monitor` and any other bus client can see them, then withdraws its source
 * and exits once every send has completed.
 *
 *   configuration-event-bus-service [--system | --session | --address ADDRESS]
 *                                   [--source SERVICE/OBJECT/INTERFACE]
 *                                   [--events N] [--in-flight N]
 *   configuration-event-bus-service --version | --help
 *
 * Without --events it reports one change of each type for a network
 * interface's settings; with --events N it issues N sends, the i-th with the
 * one pair seq=<i>, counting from 0, at most --in-flight of them (4096
 * unless given) awaiting completion at a time. The source is
 * network/eth0/ipv4 unless --source names another. The bus is the system
 * bus (LOCAL_EVENT_SYSTEM_BUS: DBUS_SYSTEM_BUS_ADDRESS, or the usual
 * socket) unless --session or --address names another; at most one of the
 * three.
 *
 * SIGINT or SIGTERM (Ctrl-C) stops it: no further sends go out, those in
 * flight complete, the source is withdrawn, and it prints "interrupted:
 * sent S of N events". S counts the sends the daemon confirmed before the
 * exit, each of them an event on the bus. A send that timed out at the
 * producer (25 s, or LOCAL_EVENT_BUS_TIMEOUT_MS) counts as failed, though
 * the daemon may still emit its event later.
 *
 * Signals that arrive together are handled as one. A signal after the
 * first has been handled quits at once, without waiting for the sends in
 * flight and without withdrawing the source; it says so.
 *
 * Exit status: 0 once every send has completed, 1 with the error
 * otherwise, 2 for a wrong command line, 128 + the first signal's number
 * whenever a signal came, also after the last send (130 for Ctrl-C).
 */
#include "configuration_event.h"
#include "local_event_service.h"

#include <glib-unix.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#define PROGRAM "configuration-event-bus-service"
#define EXIT_USAGE 2
#define DEFAULT_IN_FLIGHT 4096

typedef struct {
  const char *bus; /* as AsyncProducerCreationArg takes it */
  const char *service;
  const char *object;
  const char *interface;
  gchar **source; /* --source split, owning the three names */
  gboolean numbered; /* --events given */
  guint events;
  guint in_flight;
} Options;

typedef struct {
  GMainLoop *loop;
  ConfigurationEvent *handle;
  AsyncProducer *producer;
  const Options *options;
  guint expected;
  guint issued;   /* sends the handle accepted */
  guint reported; /* completed without error, in the order they completed */
  guint failed;   /* completed with an error */
  guint top_up;   /* the idle that issues further sends, or 0 */
  gboolean stopping; /* nothing more is issued; the handle is being freed */
  gboolean freed;
  gboolean refused; /* the handle refused a declare or a send */
  gboolean out_of_order;
  int signal; /* the first signal handled, or 0 */
  gchar *first_error; /* why sends failed, from the first that did */
} Service;

/* ---- The command line --------------------------------------------------- */

typedef struct {
  gboolean version;
  gboolean system;
  gboolean session;
  gchar *address;
  gchar *source;
  gchar *events;
  gchar *in_flight;
} Arguments;

static void free_arguments(Arguments *arguments) {
  g_free(arguments->address);
  g_free(arguments->source);
  g_free(arguments->events);
  g_free(arguments->in_flight);
}

static int usage_error(const char *message) {
  fprintf(stderr, "%s: %s (see --help)\n", PROGRAM, message);
  return EXIT_USAGE;
}

static gboolean parse_source(const char *text, Options *options) {
  options->source = g_strsplit(text, "/", -1);
  gchar **names = options->source;
  if (g_strv_length(names) != 3 || *names[0] == '\0' || *names[1] == '\0' || *names[2] == '\0') return FALSE;
  options->service = names[0];
  options->object = names[1];
  options->interface = names[2];
  return TRUE;
}

static gboolean parse_count(const char *text, guint min, guint *count) {
  guint64 value = 0;
  if (!g_ascii_string_to_unsigned(text, 10, min, G_MAXUINT, &value, NULL)) return FALSE;
  *count = (guint)value;
  return TRUE;
}

/* What is wrong with the parsed arguments, or NULL with options set. */
static gchar *resolve(const Arguments *arguments, Options *options) {
  if (arguments->system + arguments->session + (arguments->address != NULL) > 1)
    return g_strdup("give at most one of --system, --session and --address");
  if (arguments->address != NULL && *arguments->address == '\0')
    return g_strdup("--address wants a D-Bus address, not nothing");
  options->bus = arguments->session ? LOCAL_EVENT_SESSION_BUS
                 : arguments->address != NULL ? arguments->address
                                              : LOCAL_EVENT_SYSTEM_BUS;
  if (arguments->source != NULL && !parse_source(arguments->source, options))
    return g_strdup_printf("--source wants SERVICE/OBJECT/INTERFACE, not '%s'", arguments->source);
  options->numbered = arguments->events != NULL;
  if (options->numbered && !parse_count(arguments->events, 0, &options->events))
    return g_strdup_printf("--events wants a count, not '%s'", arguments->events);
  if (arguments->in_flight != NULL && !parse_count(arguments->in_flight, 1, &options->in_flight))
    return g_strdup_printf("--in-flight wants a count from 1, not '%s'", arguments->in_flight);
  return NULL;
}

/* The first argument GOption left that is not the "--" ending the options. */
static const char *first_operand(int argc, char **argv) {
  for (int i = 1; i < argc; ++i)
    if (g_strcmp0(argv[i], "--") != 0) return argv[i];
  return NULL;
}

/* -1 once options are set, else the exit status. */
static int parse_command_line(int *argc, char ***argv, Arguments *arguments, Options *options) {
  const GOptionEntry entries[] = {
      {"system", 0, 0, G_OPTION_ARG_NONE, &arguments->system, "Report on the system bus (the default)", NULL},
      {"session", 0, 0, G_OPTION_ARG_NONE, &arguments->session, "Report on the session bus", NULL},
      {"address", 0, 0, G_OPTION_ARG_STRING, &arguments->address, "Report on the bus at the D-Bus address ADDRESS",
       "ADDRESS"},
      {"source", 0, 0, G_OPTION_ARG_STRING, &arguments->source, "Report as this source (network/eth0/ipv4)",
       "SERVICE/OBJECT/INTERFACE"},
      {"events", 0, 0, G_OPTION_ARG_STRING, &arguments->events, "Send N numbered changes instead of four", "N"},
      {"in-flight", 0, 0, G_OPTION_ARG_STRING, &arguments->in_flight,
       "Keep at most N sends awaiting completion (4096)", "N"},
      {"version", 0, 0, G_OPTION_ARG_NONE, &arguments->version, "Print the version and exit", NULL},
      G_OPTION_ENTRY_NULL};
  GOptionContext *context = g_option_context_new(NULL);
  g_option_context_set_summary(context,
                               "Reports configuration changes through the event service daemon on a bus.\n"
                               "Ctrl-C stops it once the sends in flight have completed.");
  g_option_context_add_main_entries(context, entries, NULL);
  GError *error = NULL;
  const gboolean parsed = g_option_context_parse(context, argc, argv, &error);
  g_option_context_free(context);
  if (!parsed) {
    const int status = usage_error(error->message);
    g_error_free(error);
    return status;
  }
  const char *operand = first_operand(*argc, *argv);
  if (operand != NULL) {
    gchar *message = g_strdup_printf("unexpected argument '%s'", operand);
    const int status = usage_error(message);
    g_free(message);
    return status;
  }
  if (arguments->version) {
    printf("%s %s\n", PROGRAM, CONFIGURATION_EVENT_VERSION);
    return EXIT_SUCCESS;
  }
  gchar *wrong = resolve(arguments, options);
  if (wrong == NULL) return -1;
  const int status = usage_error(wrong);
  g_free(wrong);
  return status;
}

/* ---- Sending ------------------------------------------------------------ */

static void on_freed(AsyncProducer *producer, gpointer data) {
  (void)producer;
  Service *service = data;
  service->freed = TRUE;
  g_main_loop_quit(service->loop);
}

/* The handle withdraws its source once its sends have completed, dropping
 * those it still queues for a declaration not yet confirmed (they fail, and
 * are not counted); the producer answers all of that before it reports
 * itself freed. */
static gboolean shut_down(gpointer data) {
  Service *service = data;
  configuration_event_free(service->handle);
  service->handle = NULL;
  async_producer_free(service->producer, on_freed, service);
  return G_SOURCE_REMOVE;
}

/* From here on nothing more is issued. The free waits for an idle: it may
 * be asked from inside a call of the handle. */
static void stop(Service *service) {
  if (service->stopping) return;
  service->stopping = TRUE;
  if (service->top_up != 0) g_source_remove(service->top_up);
  service->top_up = 0;
  g_idle_add(shut_down, service);
}

static guint in_flight(const Service *service) { return service->issued - service->reported - service->failed; }

static const struct {
  ConfigurationEventType type;
  const char *address;
  const char *mtu;
} changes[] = {
    {CONFIGURATION_EVENT_TYPE_ADDED_ENTRIES, "192.168.0.10/24", "1500"},
    {CONFIGURATION_EVENT_TYPE_CHANGED_ENTRIES, "192.168.0.11/24", "9000"},
    {CONFIGURATION_EVENT_TYPE_INACTIVATED_ENTRIES, "", "9000"},
    {CONFIGURATION_EVENT_TYPE_INVALIDATED_ENTRIES, "C:\\temp\\", "\"quoted\""},
};

/* Asks the index-th send of the run. */
static gboolean send_one(Service *service, guint index) {
  const Options *options = service->options;
  ConfigurationEvent *handle = service->handle;
  int type = CONFIGURATION_EVENT_TYPE_CHANGED_ENTRIES;
  configuration_event_initialize_change_string(handle);
  if (options->numbered) {
    char seq[16];
    snprintf(seq, sizeof seq, "%u", index);
    configuration_event_append_escaped_pair_to_change_string(handle, "seq", seq);
  } else {
    type = changes[index].type;
    configuration_event_append_escaped_pair_to_change_string(handle, "address", changes[index].address);
    configuration_event_append_escaped_pair_to_change_string(handle, "mtu", changes[index].mtu);
  }
  GError *error = NULL;
  if (configuration_event_send(handle, options->service, options->object, options->interface, options->object,
                               type, &error))
    return TRUE;
  fprintf(stderr, "%s: error: send failed: %s\n", PROGRAM, error->message);
  g_error_free(error);
  return FALSE;
}

/* Keeps the window of sends in flight full, and stops once all are done. */
static gboolean issue_sends(gpointer data) {
  Service *service = data;
  service->top_up = 0;
  while (!service->stopping && service->issued < service->expected &&
         in_flight(service) < service->options->in_flight) {
    if (!send_one(service, service->issued)) {
      service->refused = TRUE;
      stop(service);
    } else {
      ++service->issued;
    }
  }
  if (service->issued == service->expected && in_flight(service) == 0) stop(service);
  return G_SOURCE_REMOVE;
}

static void on_completed(Service *service) {
  if (service->stopping || service->top_up != 0) return;
  service->top_up = g_idle_add_full(G_PRIORITY_DEFAULT, issue_sends, service, NULL);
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
  if (!service->options->numbered) {
    printf("reported event %u of declaration %u: %s\n", service->reported + 1,
           (unsigned)notification->declaration_id, value_of(notification, "type"));
  } else {
    gchar *expected = g_strdup_printf("\"seq=%u\"", service->reported);
    if (g_strcmp0(value_of(notification, "configuration_changes"), expected) != 0) service->out_of_order = TRUE;
    g_free(expected);
  }
  ++service->reported;
  on_completed(service);
}

/* Every accepted send that did not reach the bus: keep the first reason and
 * stop. */
static void on_send_failed(ConfigurationEvent *handle, const gchar *source_service, const gchar *object,
                           const gchar *interface, const gchar *id, const GError *error, gpointer data) {
  (void)handle;
  (void)source_service;
  (void)object;
  (void)interface;
  (void)id;
  Service *service = data;
  ++service->failed;
  if (service->first_error == NULL) service->first_error = g_strdup(error->message);
  stop(service);
}

/* GLib calls this once for the signals that came since its last call, so
 * only a call after the first is a second signal. The first is kept even
 * when the run was already stopping: it sets the exit status. */
static gboolean on_signal(Service *service, int signal_number) {
  if (service->signal != 0) {
    g_main_loop_quit(service->loop);
  } else {
    service->signal = signal_number;
    stop(service);
  }
  return G_SOURCE_CONTINUE;
}

static gboolean on_sigint(gpointer data) { return on_signal(data, SIGINT); }
static gboolean on_sigterm(gpointer data) { return on_signal(data, SIGTERM); }

static gboolean declare(Service *service) {
  const Options *options = service->options;
  GError *error = NULL;
  if (configuration_event_declare(service->handle, options->service, options->object, options->interface, &error))
    return TRUE;
  fprintf(stderr, "%s: error: declare failed: %s\n", PROGRAM, error->message);
  g_error_free(error);
  return FALSE;
}

/* The loop ends with the producer freed, or at a second signal. */
static int report(const Service *service) {
  const guint sent = service->reported;
  if (!service->freed) {
    fprintf(stderr, "%s: interrupted: sent %u of %u events, %u still in flight, the source not withdrawn\n",
            PROGRAM, sent, service->expected, in_flight(service));
    return service->signal != 0 ? 128 + service->signal : EXIT_FAILURE;
  }
  if (service->signal != 0) {
    fprintf(stderr, "%s: interrupted: sent %u of %u events\n", PROGRAM, sent, service->expected);
    return 128 + service->signal;
  }
  if (service->refused) return EXIT_FAILURE;
  if (sent != service->expected) {
    fprintf(stderr, "%s: error: %u of %u events were not sent: %s\n", PROGRAM, service->expected - sent,
            service->expected, service->first_error != NULL ? service->first_error : "no reason given");
    return EXIT_FAILURE;
  }
  if (service->out_of_order) {
    fprintf(stderr, "%s: error: events completed out of order\n", PROGRAM);
    return EXIT_FAILURE;
  }
  printf("sent %u events\n", sent);
  return EXIT_SUCCESS;
}

int main(int argc, char **argv) {
  Options options = {.service = "network", .object = "eth0", .interface = "ipv4", .in_flight = DEFAULT_IN_FLIGHT};
  Arguments arguments = {0};
  g_set_prgname(PROGRAM);
  const int parsed = parse_command_line(&argc, &argv, &arguments, &options);
  if (parsed >= 0) {
    free_arguments(&arguments);
    g_strfreev(options.source);
    return parsed;
  }

  Service service = {.options = &options, .expected = options.numbered ? options.events : G_N_ELEMENTS(changes)};
  service.loop = g_main_loop_new(NULL, FALSE);
  /* Before anything is sent: a signal from here on is counted. */
  g_unix_signal_add(SIGINT, on_sigint, &service);
  g_unix_signal_add(SIGTERM, on_sigterm, &service);
  LocalEventService *in_process = local_event_service_get_default();
  const guint subscription = local_event_service_subscribe(in_process, on_event, &service);

  AsyncProducerCreationArg arg = {NULL, NULL, options.bus};
  service.producer = async_producer_new(&arg, NULL, NULL, NULL);
  service.handle = configuration_event_new(NULL, service.producer);
  configuration_event_set_send_failed_handler(service.handle, on_send_failed, &service, NULL);

  /* Sends asked before the declaration is confirmed wait in the handle. */
  if (declare(&service)) {
    issue_sends(&service);
  } else {
    service.refused = TRUE;
    stop(&service);
  }
  g_main_loop_run(service.loop);

  local_event_service_unsubscribe(in_process, subscription);
  g_main_loop_unref(service.loop);
  const int status = report(&service);
  g_free(service.first_error);
  free_arguments(&arguments);
  g_strfreev(options.source);
  return status;
}
