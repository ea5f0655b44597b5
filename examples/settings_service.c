/* SPDX-License-Identifier: MIT */
/*
 * A service that reports changes of its own settings: it declares its
 * source at start-up, reports the settings it starts with, then each change
 * an administrator makes, and on shutdown withdraws the source and waits
 * until the event system has let go of it.
 *
 * The settings are a time synchronization daemon's; the changes are
 * scripted here so that the example runs to its end by itself.
 *
 *   configuration-event-settings-service [--version | --help]
 *
 * Exit status 0 once stopped cleanly, 1 when a report failed, 2 for a wrong
 * command line.
 */
#include "configuration_event.h"
#include "local_event_service.h"

#include <stdio.h>
#include <stdlib.h>

#define PROGRAM "configuration-event-settings-service"
#define SUMMARY \
  "A service reporting changes of its own settings: it declares its source," \
  "\nreports, then withdraws it and stops."

#define SERVICE "timesync"
#define OBJECT "daemon"
#define INTERFACE "settings"

typedef struct {
  GMainLoop *loop;
  AsyncProducer *producer;
  ConfigurationEvent *events;
  GHashTable *settings;
  gboolean failed;
} Service;

static const char *const type_names[] = {"added", "changed", "inactivated", "invalidated"};

/* Reports the named settings, at their current values, as one change. */
static void report(Service *service, ConfigurationEventType type, const char *const *keys) {
  configuration_event_initialize_change_string(service->events);
  printf("report %s:", type_names[type]);
  for (; *keys != NULL; keys++) {
    const char *value = g_hash_table_lookup(service->settings, *keys);
    configuration_event_append_escaped_pair_to_change_string(service->events, *keys, value);
    printf(" %s=%s", *keys, value);
  }
  printf("\n");
  GError *error = NULL;
  if (!configuration_event_send(service->events, SERVICE, OBJECT, INTERFACE, "timesyncd", type, &error)) {
    fprintf(stderr, "settings_service: send failed: %s\n", error->message);
    g_error_free(error);
    service->failed = TRUE;
  }
}

static void set(Service *service, const char *key, const char *value) {
  g_hash_table_replace(service->settings, g_strdup(key), g_strdup(value));
}

static gboolean administrator_changes_settings(gpointer data) {
  Service *service = data;
  set(service, "servers", "ntp1.example ntp2.example");
  set(service, "poll_interval", "1024");
  report(service, CONFIGURATION_EVENT_TYPE_CHANGED_ENTRIES,
         (const char *const[]){"servers", "poll_interval", NULL});
  /* A setting can be switched off without losing its value. */
  report(service, CONFIGURATION_EVENT_TYPE_INACTIVATED_ENTRIES, (const char *const[]){"fallback", NULL});
  return G_SOURCE_REMOVE;
}

static void on_producer_freed(AsyncProducer *producer, gpointer data) {
  (void)producer;
  Service *service = data;
  printf("event system released, stopping\n");
  g_main_loop_quit(service->loop);
}

/*
 * Shutting down takes two steps because configuration_event_free() only
 * requests the release: the handle withdraws its source, and its memory goes
 * once the producer has answered, with no callback telling the service when
 * that is. So the service creates the producer itself and frees it after the
 * handle: the producer answers the withdrawal it was already asked for
 * before it reports itself freed, and that report is the moment the loop may
 * stop.
 *
 * The handle asks for the withdrawal right away only once no send is
 * outstanding (a producer being freed takes no new requests), so this runs
 * from an idle of low priority: the event system's completions come first.
 * A real service would start it from a SIGTERM handler
 * (g_unix_signal_add), long after its last report.
 */
static gboolean shut_down(gpointer data) {
  Service *service = data;
  configuration_event_free(service->events);
  service->events = NULL;
  async_producer_free(service->producer, on_producer_freed, service);
  return G_SOURCE_REMOVE;
}

static void on_producer_ready(AsyncProducer *producer, gpointer data) {
  (void)producer;
  (void)data;
}

/* The first argument GOption left that is not the "--" ending the options. */
static const char *first_operand(int argc, char **argv) {
  for (int i = 1; i < argc; ++i)
    if (g_strcmp0(argv[i], "--") != 0) return argv[i];
  return NULL;
}

/* -h/--help and --version; -1 to go on, else the exit status (2 for a
 * wrong command line). */
static int parse_command_line(int *argc, char ***argv) {
  gboolean version = FALSE;
  const GOptionEntry entries[] = {{"version", 0, 0, G_OPTION_ARG_NONE, &version, "Print the version and exit", NULL},
                                  G_OPTION_ENTRY_NULL};
  GOptionContext *context = g_option_context_new(NULL);
  g_option_context_set_summary(context, SUMMARY);
  g_option_context_add_main_entries(context, entries, NULL);
  GError *error = NULL;
  gboolean parsed = g_option_context_parse(context, argc, argv, &error);
  g_option_context_free(context);
  const char *operand = parsed ? first_operand(*argc, *argv) : NULL;
  if (operand != NULL) {
    error = g_error_new(G_OPTION_ERROR, G_OPTION_ERROR_FAILED, "unexpected argument '%s'", operand);
    parsed = FALSE;
  }
  if (!parsed) {
    fprintf(stderr, "%s: %s (see --help)\n", PROGRAM, error->message);
    g_error_free(error);
    return 2;
  }
  if (!version) return -1;
  printf("%s %s\n", PROGRAM, CONFIGURATION_EVENT_VERSION);
  return EXIT_SUCCESS;
}

int main(int argc, char **argv) {
  g_set_prgname(PROGRAM);
  const int parsed = parse_command_line(&argc, &argv);
  if (parsed >= 0) return parsed;
  Service service = {0};
  service.loop = g_main_loop_new(NULL, FALSE);
  service.settings = g_hash_table_new_full(g_str_hash, g_str_equal, g_free, g_free);
  set(&service, "servers", "pool.example");
  set(&service, "poll_interval", "64");
  set(&service, "fallback", "time.example");

  service.producer = async_producer_new(NULL, on_producer_ready, NULL, NULL);
  service.events = configuration_event_new(NULL, service.producer);

  /* Reports made before the event system confirmed the source wait for it. */
  GError *error = NULL;
  if (!configuration_event_declare(service.events, SERVICE, OBJECT, INTERFACE, &error)) {
    fprintf(stderr, "settings_service: declare failed: %s\n", error->message);
    return EXIT_FAILURE;
  }
  report(&service, CONFIGURATION_EVENT_TYPE_ADDED_ENTRIES,
         (const char *const[]){"servers", "poll_interval", "fallback", NULL});

  g_idle_add_full(G_PRIORITY_DEFAULT, administrator_changes_settings, &service, NULL);
  g_idle_add(shut_down, &service);
  g_main_loop_run(service.loop);

  g_hash_table_unref(service.settings);
  g_main_loop_unref(service.loop);
  if (service.failed) return EXIT_FAILURE;
  printf("stopped cleanly\n");
  return EXIT_SUCCESS;
}
