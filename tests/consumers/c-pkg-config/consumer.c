/* SPDX-License-Identifier: MIT */
/*
 * A C client of an installed configuration_event: declares a source, sends
 * one change over the local event service, parses what a receiver got back
 * and tears down cleanly. Exits non-zero on anything unexpected.
 */
#include <configuration_event.h>
#include <local_event_service.h>

#include <stdio.h>
#include <string.h>

typedef struct {
  GMainLoop *loop;
  const char *banner;
  ConfigurationEvent *handle;
  AsyncProducer *producer;
  gboolean received;
  gboolean parsed;
} Consumer;

static void on_ready(AsyncProducer *producer, gpointer data) {
  (void)producer;
  (void)data;
}

static void on_freed(AsyncProducer *producer, gpointer data) {
  (void)producer;
  g_main_loop_quit(((Consumer *)data)->loop);
}

static void on_event(const LocalEventNotification *notification, gpointer data) {
  Consumer *consumer = data;
  consumer->received = TRUE;
  for (gsize i = 0; i < notification->n_items; i++) {
    const LocalEventItem *item = &notification->items[i];
    if (!g_str_equal(item->key, "configuration_changes") || item->value == NULL) continue;
    GHashTable *settings = configuration_event_get_hashtable_from_change_string(item->value);
    const char *mode = g_hash_table_lookup(settings, "mode");
    const char *motd = g_hash_table_lookup(settings, "motd");
    const char *banner = g_hash_table_lookup(settings, "banner");
    consumer->parsed = g_hash_table_size(settings) == 3 && mode != NULL && strcmp(mode, "0640") == 0 &&
                       motd != NULL && strcmp(motd, "say \"hi\", then 100%") == 0 && banner != NULL &&
                       strcmp(banner, consumer->banner) == 0;
    printf("received change: %.80s... (%zu bytes)\n", item->value, strlen(item->value));
    g_hash_table_unref(settings);
  }
}

/* Runs once the local event service has answered the send: the handle then
 * withdraws its source at once, and the producer answers that before it
 * reports itself gone. */
static gboolean shut_down(gpointer data) {
  Consumer *consumer = data;
  configuration_event_free(consumer->handle);
  async_producer_free(consumer->producer, on_freed, consumer);
  return G_SOURCE_REMOVE;
}

int main(void) {
  printf("configuration_event %s\n", CONFIGURATION_EVENT_VERSION);

  /* Parsing alone, as a receiver on another process would. */
  GHashTable *parsed = configuration_event_get_hashtable_from_change_string(NULL);
  if (g_hash_table_size(parsed) != 0) return 1;
  g_hash_table_unref(parsed);

  Consumer consumer = {0};
  consumer.loop = g_main_loop_new(NULL, FALSE);
  LocalEventService *service = local_event_service_get_default();
  guint subscription = local_event_service_subscribe(service, on_event, &consumer);
  consumer.producer = async_producer_new(NULL, on_ready, NULL, NULL);
  consumer.handle = configuration_event_new(NULL, consumer.producer);

  /* Long values take the writer's block path; one escape near the end
   * sends it through the escaping tail. The length is odd so that the
   * value ends inside a block; on the heap, so that memory checkers see
   * any read past its end. */
  const gsize banner_length = 1000;
  char *banner = g_malloc(banner_length + 1);
  memset(banner, 'x', banner_length);
  banner[banner_length - 3] = '"';
  banner[banner_length] = '\0';
  consumer.banner = banner;

  GError *error = NULL;
  configuration_event_initialize_change_string(consumer.handle);
  configuration_event_append_escaped_pair_to_change_string(consumer.handle, "banner", banner);
  configuration_event_append_escaped_pair_to_change_string(consumer.handle, "mode", "0640");
  configuration_event_append_escaped_pair_to_change_string(consumer.handle, "motd", "say \"hi\", then 100%");
  if (!configuration_event_declare(consumer.handle, "files", "etc", "motd", &error) ||
      !configuration_event_send(consumer.handle, "files", "etc", "motd", "motd",
                                CONFIGURATION_EVENT_TYPE_CHANGED_ENTRIES, &error)) {
    fprintf(stderr, "consumer: %s\n", error->message);
    return 1;
  }
  g_idle_add(shut_down, &consumer);
  g_main_loop_run(consumer.loop);

  local_event_service_unsubscribe(service, subscription);
  g_main_loop_unref(consumer.loop);
  g_free(banner);
  if (!consumer.received || !consumer.parsed) {
    fprintf(stderr, "consumer: received %d, parsed as sent %d\n", consumer.received, consumer.parsed);
    return 1;
  }
  printf("C consumer: OK\n");
  return 0;
}
