// SPDX-License-Identifier: MIT
// A producer for the bridge's tests and benchmark: declares sources on the
// event service daemon and sends events to them as fast as the daemon
// answers, a window of calls in flight (the daemon answers in order, so
// the events keep it).
//
//   bridge_producer --address ADDRESS --source S/O/I [--source ...]
//                   [--events N] [--rate PER_SECOND] [--entries K] [--stamp] [--stay]
//
// Event n of a source carries "id" = n (with --entries, n taken round 1..K)
// and the change string
// "n"="<n>" "source"="<S/O/I>", with --stamp also "sent"="<the wall clock
// in microseconds when it was sent>" (for latencies measured elsewhere).
// With --stay it prints "ready" once all is sent and keeps its
// declarations until it is killed.
#include "change_string_format.h"
#include "event_service_protocol.h"

#include <gio/gio.h>

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Below the bus's default limit of pending replies per connection (128).
constexpr unsigned window = 64;

// One declared source. The id stays 0 until declare() fills it from the daemon's reply, and every
// Send for the source carries it.
struct Source {
  std::string service, object, interface;
  guint32 id = 0;
};

// State shared by main() and the callbacks, which get its address as user data. It lives on
// main()'s stack and must outlast the main loop.
struct Producer {
  GDBusConnection *connection = nullptr;
  std::vector<Source> sources;
  // Events for each source, not in total: 10 with 3 sources makes 30 calls.
  guint64 events = 0;
  guint64 sent = 0;       // calls made
  guint64 answered = 0;
  // Calls whose reply on_sent() has not yet handled; never above window.
  unsigned in_flight = 0;
  bool failed = false;
  GMainLoop *loop = nullptr;
  guint64 rate = 0;  // events a second, 0: as fast as the daemon answers
  gint64 started = 0;
  // True while an on_pace() timer is pending. It keeps a second timer from being added and keeps
  // the loop alive when no call is in flight.
  bool waiting = false;
  bool stamp = false;
  guint64 entries = 0;  // ids taken round 1..entries, 0: each event its own
};

// Builds the declaration of a source. The keys marked fixed carry their value here; the four that
// are not are the ones values() fills in for each event. The result is a floating reference, which
// the "@" in declare()'s format takes over.
GVariant *layout(const Source &source) {
  GVariantBuilder builder;
  g_variant_builder_init(&builder, G_VARIANT_TYPE(EVENT_SERVICE_LAYOUT_TYPE));
  const auto key = [&](const char *name, const char *value, bool fixed, const char *name_space) {
    g_variant_builder_add(&builder, "(ssbsss@as)", name, value, fixed, name_space, "", "",
                          g_variant_new_strv(nullptr, 0));
  };
  key("topic0", "Device", true, "tns1");
  key("topic1", "Configuration", true, "tnsvulp");
  key("service", source.service.c_str(), true, "");
  key("object", source.object.c_str(), true, "");
  key("interface", source.interface.c_str(), true, "");
  key("id", "", false, "");
  key("type", "", false, "");
  key("configuration_changes", "", false, "");
  key("configuration_data", "", false, "");
  return g_variant_builder_end(&builder);
}

// Builds the fields of one event, numbered from 1, as a floating reference that the Send call's
// "@" format takes over.
GVariant *values(const Source &source, guint64 number, const Producer &producer) {
  const std::string n = std::to_string(number);
  // Taking 1 off before the remainder and adding it after keeps ids in 1..entries: with 3 entries,
  // events 1, 2, 3, 4 get ids 1, 2, 3, 1.
  const std::string id = producer.entries == 0 ? n : std::to_string((number - 1) % producer.entries + 1);
  const std::string name = source.service + "/" + source.object + "/" + source.interface;
  GString *changes = g_string_new(nullptr);
  configuration_event::change_string::append_pair(*changes, "n", n.c_str());
  configuration_event::change_string::append_pair(*changes, "source", name.c_str());
  if (producer.stamp) {
    const std::string now = std::to_string(g_get_real_time());
    configuration_event::change_string::append_pair(*changes, "sent", now.c_str());
  }
  GVariantBuilder builder;
  g_variant_builder_init(&builder, G_VARIANT_TYPE(EVENT_SERVICE_VALUES_TYPE));
  g_variant_builder_add(&builder, "{ss}", "id", id.c_str());
  g_variant_builder_add(&builder, "{ss}", "type", "changed_entries");
  g_variant_builder_add(&builder, "{ss}", "configuration_changes", changes->str);
  const std::string data = id + " " + changes->str;
  g_variant_builder_add(&builder, "{ss}", "configuration_data", data.c_str());
  // The builder and the string above hold their own copies, so the buffer can go, characters
  // included.
  g_string_free(changes, TRUE);
  return g_variant_builder_end(&builder);
}

void send_more(Producer &producer);

// Handles the reply to one call. The slot is given back before send_more() runs, so that a new
// call can take it at once.
void on_sent(GObject *, GAsyncResult *result, gpointer data) {
  auto &producer = *static_cast<Producer *>(data);
  GError *error = nullptr;
  GVariant *const reply = g_dbus_connection_call_finish(producer.connection, result, &error);
  --producer.in_flight;
  ++producer.answered;
  if (reply == nullptr) {
    std::fprintf(stderr, "bridge_producer: Send: %s\n", error->message);
    g_error_free(error);
    producer.failed = true;
  } else {
    g_variant_unref(reply);
  }
  // Needed after a failure too: send_more() then starts nothing new, but it is what quits the loop
  // once the last reply is in.
  send_more(producer);
}

// One-shot timer callback. The flag is cleared first, or send_more() could not set the next timer
// and sending would stall.
gboolean on_pace(gpointer data) {
  auto &producer = *static_cast<Producer *>(data);
  producer.waiting = false;
  send_more(producer);
  return G_SOURCE_REMOVE;
}

// Events sent by now at the given rate.
guint64 allowed(const Producer &producer) {
  if (producer.rate == 0) return G_MAXUINT64;
  const gint64 elapsed = g_get_monotonic_time() - producer.started;
  // The 1 lets the first event go at once. Multiplying before dividing keeps fractions of a
  // second: at 1000 a second, 2,500 microseconds give 1 + 2 = 3 events.
  return 1 + static_cast<guint64>(elapsed) * producer.rate / G_USEC_PER_SEC;
}

// The one place that starts calls, sets the timer and ends the loop. main() calls it first, then
// each reply and each timer tick calls it again.
void send_more(Producer &producer) {
  const guint64 total = producer.events * producer.sources.size();
  const guint64 limit = allowed(producer);
  while (!producer.failed && producer.in_flight < window && producer.sent < total && producer.sent < limit) {
    // Sources take turns. With two of them, calls 0, 1, 2, 3 are event 1 of the first, event 1 of
    // the second, then event 2 of each.
    const Source &source = producer.sources[producer.sent % producer.sources.size()];
    const guint64 number = producer.sent / producer.sources.size() + 1;
    GVariant *const event = values(source, number, producer);
    g_dbus_connection_call(producer.connection, EVENT_SERVICE_BUS_NAME, EVENT_SERVICE_PATH, EVENT_SERVICE_INTERFACE,
                           EVENT_SERVICE_METHOD_SEND, g_variant_new("(u@a{ss})", source.id, event),
                           G_VARIANT_TYPE("()"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, on_sent, &producer);
    ++producer.sent;
    ++producer.in_flight;
  }
  // Only the rate limit needs a timer. When a full window stops the loop above, the next reply
  // resumes it.
  if (!producer.failed && producer.sent < total && producer.sent >= limit && !producer.waiting) {
    producer.waiting = true;
    // A tick is at least a millisecond, so at higher rates one tick releases several events:
    // allowed() counts from the start, and a late tick catches up.
    g_timeout_add(1, on_pace, &producer);
  }
  // Reached when all events are sent and answered, or after a failure once the outstanding replies
  // and any timer have run out.
  if (producer.in_flight == 0 && !producer.waiting) g_main_loop_quit(producer.loop);
}

// Declares one source and waits for the answer, so its id is known before any event is sent. A
// reply of another type than "(uo)" counts as an error as well.
bool declare(Producer &producer, Source &source) {
  GError *error = nullptr;
  GVariant *const reply = g_dbus_connection_call_sync(
      producer.connection, EVENT_SERVICE_BUS_NAME, EVENT_SERVICE_PATH, EVENT_SERVICE_INTERFACE,
      EVENT_SERVICE_METHOD_DECLARE, g_variant_new("(@" EVENT_SERVICE_LAYOUT_TYPE ")", layout(source)),
      G_VARIANT_TYPE("(uo)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
  if (reply == nullptr) {
    std::fprintf(stderr, "bridge_producer: Declare: %s\n", error->message);
    g_error_free(error);
    return false;
  }
  // The null pointer skips the object path; only the id is kept, by value, so the reply can be
  // released next.
  g_variant_get(reply, "(u&o)", &source.id, nullptr);
  g_variant_unref(reply);
  return true;
}

// Splits at the first two slashes only: "a/b/c/d" gives the interface "c/d". With fewer than three
// parts it returns false and leaves source untouched.
bool split_source(const char *text, Source &source) {
  gchar **const parts = g_strsplit(text, "/", 3);
  const bool whole = g_strv_length(parts) == 3;
  if (whole) {
    source.service = parts[0];
    source.object = parts[1];
    source.interface = parts[2];
  }
  g_strfreev(parts);
  return whole;
}

}  // namespace

int main(int argc, char **argv) {
  Producer producer;
  const char *address = nullptr;
  bool stay = false;
  for (int index = 1; index < argc; ++index) {
    // An option that needs a value but comes last matches no branch below and is reported as
    // unexpected.
    const bool has_value = index + 1 < argc;
    if (std::strcmp(argv[index], "--address") == 0 && has_value) {
      address = argv[++index];
    } else if (std::strcmp(argv[index], "--source") == 0 && has_value) {
      Source source;
      if (!split_source(argv[++index], source)) return 2;
      producer.sources.push_back(source);
    } else if (std::strcmp(argv[index], "--events") == 0 && has_value) {
      producer.events = g_ascii_strtoull(argv[++index], nullptr, 10);
    } else if (std::strcmp(argv[index], "--rate") == 0 && has_value) {
      producer.rate = g_ascii_strtoull(argv[++index], nullptr, 10);
    } else if (std::strcmp(argv[index], "--entries") == 0 && has_value) {
      producer.entries = g_ascii_strtoull(argv[++index], nullptr, 10);
    } else if (std::strcmp(argv[index], "--stamp") == 0) {
      producer.stamp = true;
    } else if (std::strcmp(argv[index], "--stay") == 0) {
      stay = true;
    } else {
      std::fprintf(stderr, "bridge_producer: unexpected argument %s\n", argv[index]);
      return 2;
    }
  }
  if (address == nullptr || producer.sources.empty()) return 2;
  GError *error = nullptr;
  producer.connection = g_dbus_connection_new_for_address_sync(
      address,
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  if (producer.connection == nullptr) {
    std::fprintf(stderr, "bridge_producer: %s\n", error->message);
    g_error_free(error);
    return 1;
  }
  // By reference, so that declare() stores the id in the vector's own element.
  for (Source &source : producer.sources)
    if (!declare(producer, source)) return 1;
  producer.loop = g_main_loop_new(nullptr, FALSE);
  // The clock starts after the declarations, so the time they took does not allow a burst of
  // events.
  producer.started = g_get_monotonic_time();
  send_more(producer);
  // With nothing to send, send_more() has already asked the loop to quit, which has no effect
  // before it runs; running it then would block for good.
  if (producer.in_flight > 0 || producer.waiting) g_main_loop_run(producer.loop);
  g_main_loop_unref(producer.loop);
  if (stay && !producer.failed) {
    std::printf("ready\n");
    // Standard output into a pipe is buffered in full, so without the flush a waiting parent would
    // not see the line. pause() returns after a handled signal, hence the loop.
    std::fflush(stdout);
    for (;;) pause();
  }
  g_dbus_connection_flush_sync(producer.connection, nullptr, nullptr);
  g_object_unref(producer.connection);
  return producer.failed ? 1 : 0;
}
