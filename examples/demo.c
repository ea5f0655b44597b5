/* SPDX-License-Identifier: MIT */
/*
 * Reports one change of each type for a network interface's settings and
 * prints what a receiver on the local event service gets: the source's
 * layout once, then each event's values with its change string parsed.
 *
 *   configuration-event-demo [--version | --help]
 *
 * Everything stays in this process. Exit status 0 once the producer is
 * gone, 1 when a declare or send is refused, 2 for a wrong command line.
 */
#include "configuration_event.h"
#include "local_event_service.h"

#include <stdio.h>
#include <stdlib.h>

#define PROGRAM "configuration-event-demo"
#define SUMMARY \
  "Reports one change of each type on the local event service and prints" \
  "\nwhat a receiver there gets."

typedef struct {
  GMainLoop *loop;
  ConfigurationEvent *handle;
  AsyncProducer *producer;
  gboolean layout_printed;
  guint events_expected;
} Demo;

static const char *or_dash(const char *text) { return text != NULL ? text : "-"; }

static void print_layout(const LocalEventNotification *notification) {
  printf("source %u declares:\n", (unsigned)notification->declaration_id);
  for (gsize i = 0; i < notification->n_items; i++) {
    const LocalEventItem *item = &notification->items[i];
    printf("  %-22s %-14s name space %-8s nice names %s / %s", item->key,
           item->fixed ? or_dash(item->value) : "(per event)", or_dash(item->name_space),
           or_dash(item->key_nice_name), or_dash(item->value_nice_name));
    for (const gchar *const *tag = item->tags; *tag != NULL; tag++) printf(" #%s", *tag);
    printf("\n");
  }
}

static void print_changes(const char *change_string) {
  GHashTable *pairs = configuration_event_get_hashtable_from_change_string(change_string);
  GHashTableIter iter;
  gpointer key, value;
  g_hash_table_iter_init(&iter, pairs);
  while (g_hash_table_iter_next(&iter, &key, &value))
    printf("    %s -> %s\n", (const char *)key, (const char *)value);
  g_hash_table_unref(pairs);
}

static void on_freed(AsyncProducer *producer, gpointer data) {
  (void)producer;
  Demo *demo = data;
  printf("producer gone\n");
  g_main_loop_quit(demo->loop);
}

/* Runs once the last send was answered: only then does the handle withdraw
 * its source at once, and a producer being freed takes no new requests. The
 * producer answers that withdrawal before it reports itself gone. */
static gboolean shut_down(gpointer data) {
  Demo *demo = data;
  configuration_event_free(demo->handle);
  async_producer_free(demo->producer, on_freed, demo);
  return G_SOURCE_REMOVE;
}

static void on_event(const LocalEventNotification *notification, gpointer data) {
  Demo *demo = data;
  if (!demo->layout_printed) print_layout(notification);
  demo->layout_printed = TRUE;

  const char *changes = NULL;
  printf("event:");
  for (gsize i = 0; i < notification->n_items; i++) {
    const LocalEventItem *item = &notification->items[i];
    if (item->fixed || item->value == NULL) continue;
    printf(" %s=%s", item->key, item->value);
    if (g_str_equal(item->key, "configuration_changes")) changes = item->value;
  }
  printf("\n");
  print_changes(changes);

  if (--demo->events_expected == 0) g_idle_add(shut_down, demo);
}

static void on_ready(AsyncProducer *producer, gpointer data) {
  (void)producer;
  (void)data;
}

static gboolean report(ConfigurationEvent *handle, int type, const char *address, const char *mtu) {
  GError *error = NULL;
  configuration_event_initialize_change_string(handle);
  configuration_event_append_escaped_pair_to_change_string(handle, "address", address);
  configuration_event_append_escaped_pair_to_change_string(handle, "mtu", mtu);
  if (!configuration_event_send(handle, "network", "eth0", "ipv4", "eth0", type, &error)) {
    fprintf(stderr, "send failed: %s\n", error->message);
    g_error_free(error);
    return FALSE;
  }
  return TRUE;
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
  Demo demo = {0};
  demo.loop = g_main_loop_new(NULL, FALSE);
  LocalEventService *service = local_event_service_get_default();
  guint subscription = local_event_service_subscribe(service, on_event, &demo);

  demo.producer = async_producer_new(NULL, on_ready, NULL, NULL);
  demo.handle = configuration_event_new(NULL, demo.producer);

  GError *error = NULL;
  if (!configuration_event_declare(demo.handle, "network", "eth0", "ipv4", &error)) {
    fprintf(stderr, "declare failed: %s\n", error->message);
    return EXIT_FAILURE;
  }
  gboolean sent = report(demo.handle, CONFIGURATION_EVENT_TYPE_ADDED_ENTRIES, "192.168.0.10/24", "1500") &&
                  report(demo.handle, CONFIGURATION_EVENT_TYPE_CHANGED_ENTRIES, "192.168.0.11/24", "9000") &&
                  report(demo.handle, CONFIGURATION_EVENT_TYPE_INACTIVATED_ENTRIES, "", "9000") &&
                  report(demo.handle, CONFIGURATION_EVENT_TYPE_INVALIDATED_ENTRIES, "C:\\temp\\", "\"quoted\"");
  if (!sent) return EXIT_FAILURE;
  demo.events_expected = 4;

  g_main_loop_run(demo.loop);
  local_event_service_unsubscribe(service, subscription);
  g_main_loop_unref(demo.loop);
  return EXIT_SUCCESS;
}
