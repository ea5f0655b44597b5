// The producer's connection, made without blocking its thread.
#include "connector.h"

#include <algorithm>
#include <charconv>
#include <string_view>

namespace les::bus {
namespace {

struct CharFree {
  void operator()(gchar *text) const noexcept { g_free(text); }
};
using CharPtr = std::unique_ptr<gchar, CharFree>;

constexpr auto connection_flags = static_cast<GDBusConnectionFlags>(
    G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT | G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION);

constexpr guint default_timeout_ms = 25000;
constexpr guint64 max_timeout_ms = 3600000;

struct Attempt {
  std::string address;
  CancellablePtr cancellable;
  std::weak_ptr<void> owner;
  Connected connected;
};

void report(std::unique_ptr<Attempt> attempt, ConnectionPtr connection, const GError *error) {
  const std::shared_ptr<void> owner = attempt->owner.lock();
  if (owner && !g_cancellable_is_cancelled(attempt->cancellable.get())) {
    attempt->connected(owner.get(), attempt->cancellable.get(), std::move(connection), attempt->address, error);
  } else if (connection) {
    g_dbus_connection_close(connection.get(), nullptr, nullptr, nullptr);
  }
}

void on_connected(GObject *, GAsyncResult *result, gpointer data) noexcept {
  std::unique_ptr<Attempt> attempt{static_cast<Attempt *>(data)};
  GError *raw = nullptr;
  ConnectionPtr connection{g_dbus_connection_new_for_address_finish(result, &raw)};
  const ErrorPtr error{raw};
  report(std::move(attempt), std::move(connection), error.get());
}

void dial(std::unique_ptr<Attempt> attempt) {
  // Constructed from this thread, so that the connection reports to its context.
  const std::string address = attempt->address;
  GCancellable *const cancellable = attempt->cancellable.get();
  g_dbus_connection_new_for_address(address.c_str(), connection_flags, nullptr, cancellable, on_connected,
                                    attempt.release());
}

void resolve_session(GTask *task, gpointer, gpointer, GCancellable *) noexcept {
  GError *error = nullptr;
  gchar *const address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (address == nullptr) {
    g_task_return_error(task, error);
    return;
  }
  g_task_return_pointer(task, address, g_free);
}

void on_resolved(GObject *, GAsyncResult *result, gpointer data) noexcept {
  std::unique_ptr<Attempt> attempt{static_cast<Attempt *>(data)};
  GError *raw = nullptr;
  const CharPtr address{static_cast<gchar *>(g_task_propagate_pointer(G_TASK(result), &raw))};
  const ErrorPtr error{raw};
  if (!address) {
    report(std::move(attempt), nullptr, error.get());
    return;
  }
  attempt->address = address.get();
  if (attempt->owner.expired() || g_cancellable_is_cancelled(attempt->cancellable.get())) return;
  dial(std::move(attempt));
}

}  // namespace

void open_connection(const std::string &bus, GCancellable *cancellable, std::weak_ptr<void> owner,
                     Connected connected) {
  auto attempt = std::make_unique<Attempt>(
      Attempt{bus, CancellablePtr{G_CANCELLABLE(g_object_ref(cancellable))}, std::move(owner), connected});
  if (bus != LOCAL_EVENT_SESSION_BUS) {
    dial(std::move(attempt));
    return;
  }
  GTask *const task = g_task_new(nullptr, cancellable, on_resolved, attempt.release());
  // The lookup cannot be interrupted; a cancelled attempt does not wait for it.
  g_task_set_return_on_cancel(task, TRUE);
  g_task_run_in_thread(task, resolve_session);
  g_object_unref(task);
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
