// The producer's connection, made without blocking its thread.
#include "connector.h"

namespace les::bus {
namespace {

struct CharFree {
  void operator()(gchar *text) const noexcept { g_free(text); }
};
using CharPtr = std::unique_ptr<gchar, CharFree>;

constexpr auto connection_flags = static_cast<GDBusConnectionFlags>(
    G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT | G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION);

struct Attempt {
  std::string address;
  std::weak_ptr<void> owner;
  Connected connected;
};

void report(std::unique_ptr<Attempt> attempt, ConnectionPtr connection, const GError *error) {
  const std::shared_ptr<void> owner = attempt->owner.lock();
  if (owner) {
    attempt->connected(owner.get(), std::move(connection), attempt->address, error);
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
  g_dbus_connection_new_for_address(address.c_str(), connection_flags, nullptr, nullptr, on_connected,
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
  if (attempt->owner.expired()) return;
  dial(std::move(attempt));
}

}  // namespace

void open_connection(const std::string &bus, std::weak_ptr<void> owner, Connected connected) {
  auto attempt = std::make_unique<Attempt>(Attempt{bus, std::move(owner), connected});
  if (bus != LOCAL_EVENT_SESSION_BUS) {
    dial(std::move(attempt));
    return;
  }
  GTask *const task = g_task_new(nullptr, nullptr, on_resolved, attempt.release());
  g_task_run_in_thread(task, resolve_session);
  g_object_unref(task);
}

}  // namespace les::bus
