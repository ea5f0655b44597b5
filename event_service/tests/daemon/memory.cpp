// SPDX-License-Identifier: MIT
// Not a test: the daemon's resident memory per declaration. N producers
// (connections) each declare M copies of a typical layout (the one
// eventd_throughput sends to: seven keys, three fixed, two tags); the
// daemon's VmRSS before and after, divided by the declarations. Exits
// non-zero when a declaration takes more than 1 KiB.
//
//   eventd_memory [PRODUCERS [EACH]]   (defaults 10 and 1000)
#include "daemon_support.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

namespace {

constexpr double aim = 1024;

long rss_kib(pid_t pid) {
  std::ifstream status{"/proc/" + std::to_string(pid) + "/status"};
  for (std::string line; std::getline(status, line);)
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  return 0;
}

constexpr const char *layout =
    "([('service', 'network', true, 'tns1', '', '', ['onvif-source']), ('object', 'eth0', true, '', '', '', @as []),"
    " ('interface', 'ipv4', true, '', '', '', @as []), ('id', '', false, '', '', '', @as []),"
    " ('type', '', false, '', '', '', @as []), ('configuration_changes', '', false, '', '', '', @as []),"
    " ('configuration_data', '', false, '', '', '', ['onvif-data'])],)";

bool declare(GDBusConnection *connection) {
  GError *error = nullptr;
  GVariant *const reply = g_dbus_connection_call_sync(
      connection, EVENT_SERVICE_BUS_NAME, EVENT_SERVICE_PATH, EVENT_SERVICE_INTERFACE, EVENT_SERVICE_METHOD_DECLARE,
      g_variant_new_parsed(layout), nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
  if (reply == nullptr) {
    std::fprintf(stderr, "declare: %s\n", error->message);
    g_error_free(error);
    return false;
  }
  g_variant_unref(reply);
  return true;
}

}  // namespace

int main(int argc, char **argv) {
  const long producers = argc > 1 ? std::atol(argv[1]) : 10;
  const long each = argc > 2 ? std::atol(argv[2]) : 1000;
  daemon_test::PrivateBus bus;
  daemon_test::DaemonProcess daemon{bus.address()};
  if (daemon.unique_name().empty()) return 1;
  std::vector<les_test::ConnectionPtr> connections;
  for (long i = 0; i < producers; ++i) connections.push_back(les_test::connect_to(bus.address().c_str()));
  // One declaration each first: the peers, their credentials and the
  // first allocations of every kind are not the declarations' cost.
  for (const auto &connection : connections)
    if (!declare(connection.get())) return 1;
  const long before = rss_kib(daemon.pid());
  for (long n = 1; n < each; ++n)
    for (const auto &connection : connections)
      if (!declare(connection.get())) return 1;
  const long after = rss_kib(daemon.pid());
  const long count = producers * (each - 1);
  const double per = static_cast<double>(after - before) * 1024 / static_cast<double>(count);
  std::printf("%ld declarations from %ld producers: VmRSS %ld kB before, %ld kB after, %.0f B per declaration\n",
              count, producers, before, after, per);
  return per <= aim ? 0 : 1;
}
