// SPDX-License-Identifier: MIT
// Not a test: pushes sends through configuration-eventd on a private bus,
// all at once as a pipelined producer does, and reports events per second
// end to end (until a receiver has every event and the producer every
// reply) and the daemon's peak resident memory.
//
//   eventd_throughput [SENDS [WINDOW [BATCH]]]   (defaults 100000, 100: the
//                                         calls waiting at any time, and 1;
//                                         BATCH above 1 sends SendBatch
//                                         calls of that many events)
#include "daemon_support.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

namespace {

std::string status_field(pid_t pid, const std::string &field) {
  std::ifstream status{"/proc/" + std::to_string(pid) + "/status"};
  for (std::string line; std::getline(status, line);)
    if (line.rfind(field + ":", 0) == 0) return line.substr(field.size() + 1);
  return "?";
}

// A producer that keeps a window of sends waiting, as a pipelined client
// does: the bus refuses more than max_replies_per_connection waiting calls
// (128 on the system bus), and tracks the waiting ones in a list. Replies
// are taken, and the next send issued, on GDBus's message thread, so that
// the main context's dispatching does not limit what is measured.
struct Run {
  GDBusConnection *producer = nullptr;
  guint32 id = 0;
  unsigned sends = 0;
  unsigned batch = 1;  // events per call
  unsigned calls = 0;  // that the run makes
  std::atomic<unsigned> issued{0};
  std::atomic<unsigned> replies{0};
  std::atomic<unsigned> errors{0};
};

GVariant *event_values(unsigned number) {
  const std::string n = std::to_string(number);
  const std::string data = n + " \"mtu=9000\"";
  GVariantBuilder values;
  g_variant_builder_init(&values, G_VARIANT_TYPE("a{ss}"));
  g_variant_builder_add(&values, "{ss}", "id", n.c_str());
  g_variant_builder_add(&values, "{ss}", "type", "changed_entries");
  g_variant_builder_add(&values, "{ss}", "configuration_changes", "\"mtu=9000\"");
  g_variant_builder_add(&values, "{ss}", "configuration_data", data.c_str());
  return g_variant_builder_end(&values);
}

void issue(Run &run) {
  const unsigned first = run.issued.fetch_add(run.batch);
  if (first >= run.sends) return;
  const unsigned count = std::min(run.batch, run.sends - first);
  GDBusMessage *const message = g_dbus_message_new_method_call(
      EVENT_SERVICE_BUS_NAME, EVENT_SERVICE_PATH, EVENT_SERVICE_INTERFACE,
      run.batch == 1 ? EVENT_SERVICE_METHOD_SEND : EVENT_SERVICE_METHOD_SEND_BATCH);
  if (run.batch == 1) {
    g_dbus_message_set_body(message, g_variant_new("(u@a{ss})", run.id, event_values(first)));
  } else {
    GVariantBuilder events;
    g_variant_builder_init(&events, G_VARIANT_TYPE(EVENT_SERVICE_BATCH_TYPE));
    for (unsigned i = 0; i < count; ++i) g_variant_builder_add(&events, "(u@a{ss})", run.id, event_values(first + i));
    g_dbus_message_set_body(message, g_variant_new("(@" EVENT_SERVICE_BATCH_TYPE ")", g_variant_builder_end(&events)));
  }
  g_dbus_connection_send_message(run.producer, message, G_DBUS_SEND_MESSAGE_FLAGS_NONE, nullptr, nullptr);
  g_object_unref(message);
}

GDBusMessage *on_producer_message(GDBusConnection *, GDBusMessage *message, gboolean incoming, gpointer data) {
  auto &run = *static_cast<Run *>(data);
  const GDBusMessageType type = g_dbus_message_get_message_type(message);
  if (!incoming || (type != G_DBUS_MESSAGE_TYPE_METHOD_RETURN && type != G_DBUS_MESSAGE_TYPE_ERROR)) return message;
  if (type == G_DBUS_MESSAGE_TYPE_ERROR && run.errors++ == 0)
    std::fprintf(stderr, "first error: %s\n", g_dbus_message_get_error_name(message));
  ++run.replies;
  issue(run);
  g_object_unref(message);
  return nullptr;
}

// The receiver runs in a process of its own, so that the producer's work
// and its own do not share one GDBus thread: counts events until it has
// them all, then writes the time of the last one to done.
[[noreturn]] void receive(const std::string &address, unsigned sends, int ready, int done) {
  const les_test::ConnectionPtr receiver = les_test::connect_to(address.c_str());
  // Counted on GDBus's message thread, so that dispatching each signal to
  // the main context does not limit what is measured; the match rule still
  // has the bus route every event here.
  std::atomic<unsigned> events{0};
  g_dbus_connection_add_filter(
      receiver.get(),
      [](GDBusConnection *, GDBusMessage *message, gboolean incoming, gpointer data) -> GDBusMessage * {
        if (!incoming || g_dbus_message_get_message_type(message) != G_DBUS_MESSAGE_TYPE_SIGNAL ||
            g_strcmp0(g_dbus_message_get_member(message), EVENT_SERVICE_SIGNAL_EVENT) != 0)
          return message;
        ++*static_cast<std::atomic<unsigned> *>(data);
        g_object_unref(message);
        return nullptr;
      },
      &events, nullptr);
  les_test::VariantPtr{g_dbus_connection_call_sync(
      receiver.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "AddMatch",
      g_variant_new("(s)", EVENT_SERVICE_EVENT_MATCH_RULE), nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr)};
  const char byte = 1;
  if (write(ready, &byte, 1) != 1) _exit(1);
  les_test::wait_until([&] { return events >= sends; }, 600);
  const gint64 last = g_get_monotonic_time();
  const unsigned received = events;
  const bool written = write(done, &last, sizeof last) == sizeof last &&
                       write(done, &received, sizeof received) == sizeof received;
  _exit(written ? 0 : 1);
}

}  // namespace

int main(int argc, char **argv) {
  const unsigned sends = argc > 1 ? static_cast<unsigned>(std::strtoul(argv[1], nullptr, 10)) : 100000;
  const unsigned window = argc > 2 ? static_cast<unsigned>(std::strtoul(argv[2], nullptr, 10)) : 100;
  const unsigned batch = argc > 3 ? std::max(1u, static_cast<unsigned>(std::strtoul(argv[3], nullptr, 10))) : 1;
  daemon_test::PrivateBus bus{std::max(window, 128u)};
  // Before any GDBus thread exists in this process.
  int ready[2];
  int done[2];
  if (pipe(ready) != 0 || pipe(done) != 0) return 1;
  const pid_t receiver = fork();
  if (receiver == 0) receive(bus.address(), sends, ready[1], done[1]);
  char byte = 0;
  if (receiver < 0 || read(ready[0], &byte, 1) != 1) return 1;
  daemon_test::DaemonProcess daemon{bus.address()};
  if (daemon.unique_name().empty()) return 1;

  const les_test::ConnectionPtr producer = les_test::connect_to(bus.address().c_str());
  Run run;
  GVariant *const layout = g_variant_new_parsed(
      "([('service', 'network', true, 'tns1', '', '', ['onvif-source']), ('object', 'eth0', true, '', '', '', @as []),"
      " ('interface', 'ipv4', true, '', '', '', @as []), ('id', '', false, '', '', '', @as []),"
      " ('type', '', false, '', '', '', @as []), ('configuration_changes', '', false, '', '', '', @as []),"
      " ('configuration_data', '', false, '', '', '', ['onvif-data'])],)");
  GError *error = nullptr;
  GVariant *const declared =
      g_dbus_connection_call_sync(producer.get(), EVENT_SERVICE_BUS_NAME, EVENT_SERVICE_PATH, EVENT_SERVICE_INTERFACE,
                                  EVENT_SERVICE_METHOD_DECLARE, layout, nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr,
                                  &error);
  if (declared == nullptr) {
    std::fprintf(stderr, "declare: %s\n", error->message);
    return 1;
  }
  g_variant_get_child(declared, 0, "u", &run.id);
  g_variant_unref(declared);

  run.producer = producer.get();
  run.sends = sends;
  run.batch = batch;
  run.calls = (sends + batch - 1) / batch;
  g_dbus_connection_add_filter(producer.get(), on_producer_message, &run, nullptr);
  const gint64 start = g_get_monotonic_time();
  for (unsigned i = 0; i < std::min(window, run.calls); ++i) issue(run);
  les_test::wait_until([&] { return run.replies == run.calls; }, 600);
  const gint64 replied = g_get_monotonic_time();
  gint64 last_event = 0;
  unsigned events = 0;
  const bool received = read(done[0], &last_event, sizeof last_event) == sizeof last_event &&
                        read(done[0], &events, sizeof events) == sizeof events;
  int status = 0;
  waitpid(receiver, &status, 0);
  const double seconds = static_cast<double>(std::max(replied, last_event) - start) / G_USEC_PER_SEC;
  std::printf("sends %u in calls of %u, replies %u, errors %u, events %u\n", sends, batch, run.replies.load(),
              run.errors.load(), events);
  std::printf("window %u: all done in %.2f s, %.0f events/s end to end\n", window, seconds, events / seconds);
  std::printf("daemon peak RSS%s, now%s\n", status_field(daemon.pid(), "VmHWM").c_str(),
              status_field(daemon.pid(), "VmRSS").c_str());
  return received && events == sends && run.replies == run.calls && run.errors == 0 ? 0 : 1;
}
