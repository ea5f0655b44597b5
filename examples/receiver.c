/* SPDX-License-Identifier: MIT */
/*
 * A receiver of configuration changes: subscribes on the local event service
 * and prints, for each event, its source and type and the settings that
 * changed, parsed from "configuration_changes" and sorted by key.
 *
 * A small sender in the same process stands in for the services that would
 * report on a device.
 *
 *   configuration-event-receiver [--version | --help]
 *
 * Exit status 0 once both events were received, 1 otherwise, 2 for a wrong
 * command line.
 */
#include "configuration_event.h"
#include "local_event_service.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#define PROGRAM "configuration-event-receiver"
#define SUMMARY \
  "Prints the configuration changes a receiver on the local event service" \
  "\ngets, from a sender in the same process."

typedef struct {
  GMainLoop *loop;
  guint received;
} Receiver;

/* ---- Receiving ---------------------------------------------------------- */

static int compare_keys(const void *a, const void *b) {
  return strcmp(*(const char *const *)a, *(const char *const *)b);
}

/* A GHashTable has no order; a receiver that shows or compares settings
 * sorts them first. */
static void print_sorted(GHashTable *settings) {
  guint n_keys = 0;
  gpointer *keys = g_hash_table_get_keys_as_array(settings, &n_keys);
  qsort(keys, n_keys, sizeof *keys, compare_keys);
  for (guint i = 0; i < n_keys; i++)
    printf("  %s = %s\n", (const char *)keys[i], (const char *)g_hash_table_lookup(settings, keys[i]));
  g_free(keys);
}

static const char *value_of(const LocalEventNotification *notification, const char *key) {
  for (gsize i = 0; i < notification->n_items; i++)
    if (g_str_equal(notification->items[i].key, key)) return notification->items[i].value;
  return NULL;
}

static void on_event(const LocalEventNotification *notification, gpointer data) {
  Receiver *receiver = data;
  const char *type = value_of(notification, "type");
  printf("event %u from %s/%s/%s, %s:\n", ++receiver->received, value_of(notification, "service"),
         value_of(notification, "object"), value_of(notification, "interface"),
         type != NULL ? type : "(no type)");
  GHashTable *settings =
      configuration_event_get_hashtable_from_change_string(value_of(notification, "configuration_changes"));
  print_sorted(settings);
  g_hash_table_unref(settings);
}

/* ---- A sender in the same process --------------------------------------- */

typedef struct {
  const char *key;
  const char *value;
} Setting;

static gboolean send_change(ConfigurationEvent *events, ConfigurationEventType type, const Setting *settings) {
  configuration_event_initialize_change_string(events);
  for (; settings->key != NULL; settings++)
    configuration_event_append_escaped_pair_to_change_string(events, settings->key, settings->value);
  GError *error = NULL;
  if (!configuration_event_send(events, "sshd", "main", "listen", "sshd", type, &error)) {
    fprintf(stderr, "receiver: send failed: %s\n", error->message);
    g_error_free(error);
    return FALSE;
  }
  return TRUE;
}

static void on_producer_ready(AsyncProducer *producer, gpointer data) {
  (void)producer;
  (void)data;
}

static void on_producer_freed(AsyncProducer *producer, gpointer data) {
  (void)producer;
  g_main_loop_quit(((Receiver *)data)->loop);
}

typedef struct {
  ConfigurationEvent *events;
  AsyncProducer *producer;
  Receiver *receiver;
} Sender;

/* Runs once every send was answered; see settings_service.c for why the
 * producer is the sender's own and goes after the handle. */
static gboolean stop_sending(gpointer data) {
  Sender *sender = data;
  configuration_event_free(sender->events);
  async_producer_free(sender->producer, on_producer_freed, sender->receiver);
  return G_SOURCE_REMOVE;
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
  Receiver receiver = {0};
  receiver.loop = g_main_loop_new(NULL, FALSE);
  LocalEventService *service = local_event_service_get_default();
  const guint subscription = local_event_service_subscribe(service, on_event, &receiver);

  Sender sender = {.receiver = &receiver};
  sender.producer = async_producer_new(NULL, on_producer_ready, NULL, NULL);
  sender.events = configuration_event_new(NULL, sender.producer);
  GError *error = NULL;
  if (!configuration_event_declare(sender.events, "sshd", "main", "listen", &error)) {
    fprintf(stderr, "receiver: declare failed: %s\n", error->message);
    return EXIT_FAILURE;
  }
  const Setting started[] = {{"port", "22"},
                             {"address", "0.0.0.0"},
                             {"banner", "Welcome, \"guest\" = visitor"},
                             {NULL, NULL}};
  const Setting moved[] = {{"port", "2222"}, {"address", "192.168.0.10"}, {NULL, NULL}};
  if (!send_change(sender.events, CONFIGURATION_EVENT_TYPE_ADDED_ENTRIES, started) ||
      !send_change(sender.events, CONFIGURATION_EVENT_TYPE_CHANGED_ENTRIES, moved))
    return EXIT_FAILURE;
  g_idle_add(stop_sending, &sender);

  g_main_loop_run(receiver.loop);
  local_event_service_unsubscribe(service, subscription);
  g_main_loop_unref(receiver.loop);
  printf("received %u events\n", receiver.received);
  return receiver.received == 2 ? EXIT_SUCCESS : EXIT_FAILURE;
}
