// SPDX-License-Identifier: MIT
// The producer's connection, made without blocking its thread.
#include "connector.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <string_view>

#include "local_event_service.h"

namespace les::bus {
namespace {

constexpr guint default_timeout_ms = 25000;
constexpr guint64 max_timeout_ms = 3600000;

// The session bus's address, or "" when there is none to find.
std::string session_address() {
  const gchar *const address = g_getenv("DBUS_SESSION_BUS_ADDRESS");
  if (address != nullptr && *address != '\0') return address;
  const gchar *const runtime = g_getenv("XDG_RUNTIME_DIR");
  if (runtime == nullptr || *runtime == '\0') return "";
  return std::string{"unix:path="} + runtime + "/bus";
}

// The system bus's address: DBUS_SYSTEM_BUS_ADDRESS, else its well-known socket.
std::string system_address() {
  const gchar *const address = g_getenv("DBUS_SYSTEM_BUS_ADDRESS");
  if (address != nullptr && *address != '\0') return address;
  return "unix:path=/run/dbus/system_bus_socket";
}

std::string resolved_address(const std::string &bus) {
  if (bus == LOCAL_EVENT_SESSION_BUS) return session_address();
  if (bus == LOCAL_EVENT_SYSTEM_BUS) return system_address();
  return bus;
}

std::string failure(int error) { return std::strerror(-error); }

}  // namespace

Opened open_connection(const std::string &bus) {
  Opened opened;
  opened.address = resolved_address(bus);
  if (opened.address.empty()) {
    opened.address = bus;
    opened.error = "no session bus: neither DBUS_SESSION_BUS_ADDRESS nor XDG_RUNTIME_DIR is set";
    return opened;
  }
  sd_bus *raw = nullptr;
  int r = sd_bus_new(&raw);
  SdBusClosePtr made{raw};
  if (r >= 0) r = sd_bus_set_address(made.get(), opened.address.c_str());
  if (r >= 0) r = sd_bus_set_bus_client(made.get(), 1);
  // No descriptors pass: one step less while authenticating.
  if (r >= 0) r = sd_bus_negotiate_fds(made.get(), 0);
  if (r >= 0) r = sd_bus_start(made.get());
  if (r < 0) {
    opened.error = failure(r);
    return opened;
  }
  opened.bus = std::move(made);
  return opened;
}

guint bus_timeout_ms() {
  const gchar *const text = g_getenv("LOCAL_EVENT_BUS_TIMEOUT_MS");
  if (text == nullptr) return default_timeout_ms;
  // Not g_ascii_string_to_unsigned: it takes any errno left set during
  // the call (a futex wait while another thread first makes its C locale)
  // for a malformed number, and so ignored a valid value now and then.
  const std::string_view digits{text};
  guint64 value = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (error != std::errc{} || end != digits.data() + digits.size() || value < 1 || value > max_timeout_ms)
    return default_timeout_ms;
  return static_cast<guint>(value);
}

guint Backoff::next_ms() {
  const guint delay = delay_ms_;
  delay_ms_ = std::min(delay_ms_ * 2, last_ms);
  const auto jitter = static_cast<gint32>(delay / 10);
  return static_cast<guint>(static_cast<gint32>(delay) + g_random_int_range(-jitter, jitter + 1));
}

}  // namespace les::bus
