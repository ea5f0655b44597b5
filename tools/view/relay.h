/* SPDX-License-Identifier: MIT */
// One browser's MQTT byte stream between its WebSocket and one connection
// to the broker. Flow control both ways, no unbounded buffer: the broker
// is read only while the WebSocket's socket takes more (libsoup writes
// its queue out as soon as it can, so a writable socket means an empty
// queue); the browser's bytes wait for the broker up to a bound, beyond
// which the client is closed as too slow.
#ifndef CONFIGURATION_EVENT_VIEW_RELAY_H
#define CONFIGURATION_EVENT_VIEW_RELAY_H

#include <gio/gio.h>
#include <libsoup/soup.h>

#include <memory>
#include <string>

namespace view {

struct ObjectUnref {
  void operator()(gpointer object) const noexcept { g_object_unref(object); }
};
template <typename T>
using ObjectPtr = std::unique_ptr<T, ObjectUnref>;

// Where the relay connects, and with which TLS settings.
struct BrokerTarget {
  std::string host;
  guint16 port = 0;
  bool tls = false;
  std::string url;                      // for the log
  ObjectPtr<GTlsDatabase> database;     // null: the system's
  ObjectPtr<GTlsCertificate> identity;  // the relay's client certificate, if any
};

// A GSource attached to the default main context, destroyed when this goes.
class Attached {
 public:
  Attached() = default;
  ~Attached() { reset(); }
  Attached(const Attached &) = delete;
  Attached &operator=(const Attached &) = delete;
  void reset(GSource *source = nullptr) noexcept;
  explicit operator bool() const noexcept { return source_ != nullptr; }

 private:
  GSource *source_ = nullptr;
};

class Relay;

// Told when a relay's WebSocket has closed; it may destroy the relay then.
class RelayOwner {
 public:
  virtual void ended(Relay &relay) = 0;

 protected:
  ~RelayOwner() = default;
};

class Relay {
 public:
  // The bound on the browser's bytes waiting for the broker.
  static constexpr std::size_t max_to_broker = 4 * 1024 * 1024;
  static constexpr std::size_t read_size = 64 * 1024;

  Relay(SoupWebsocketConnection *socket, std::string peer, const BrokerTarget &broker, RelayOwner &owner);
  ~Relay();
  Relay(const Relay &) = delete;
  Relay &operator=(const Relay &) = delete;

  // Closes the client, e.g. as the view stops.
  void close(gushort code, const std::string &why);

 private:
  static void on_connected(GObject *client, GAsyncResult *result, gpointer data) noexcept;
  static void on_event(GSocketClient *client, GSocketClientEvent event, GSocketConnectable *connectable,
                       GIOStream *connection, gpointer data) noexcept;
  static void on_message(SoupWebsocketConnection *socket, gint type, GBytes *message, gpointer data) noexcept;
  static void on_closed(SoupWebsocketConnection *socket, gpointer data) noexcept;
  static gboolean on_broker_readable(GObject *stream, gpointer data) noexcept;
  static gboolean on_broker_writable(GObject *stream, gpointer data) noexcept;
  static gboolean on_socket_writable(GObject *stream, gpointer data) noexcept;

  void connected(GSocketConnection *connection);
  void read_broker();
  void wait_for_broker_input();
  void flush_to_broker();
  void take(GBytes *message);
  void ended();
  void log_end(const std::string &why);

  ObjectPtr<SoupWebsocketConnection> socket_;
  GPollableOutputStream *socket_out_ = nullptr;  // the WebSocket's, owned by it
  const std::string peer_;
  const BrokerTarget &broker_;
  RelayOwner &owner_;
  ObjectPtr<GCancellable> cancellable_{g_cancellable_new()};
  ObjectPtr<GSocketClient> client_{g_socket_client_new()};
  ObjectPtr<GIOStream> connection_;
  GPollableInputStream *broker_in_ = nullptr;  // owned by connection_
  GPollableOutputStream *broker_out_ = nullptr;
  Attached broker_readable_;
  Attached broker_writable_;
  Attached socket_writable_;
  std::string to_broker_;
  std::unique_ptr<char[]> buffer_ = std::make_unique<char[]>(read_size);
  guint64 bytes_up_ = 0;    // browser to broker
  guint64 bytes_down_ = 0;  // broker to browser
  std::string why_;         // why we closed it; "" while open or when the browser did
  bool logged_ = false;
  gulong message_handler_ = 0;
  gulong closed_handler_ = 0;
};

}  // namespace view

#endif  // CONFIGURATION_EVENT_VIEW_RELAY_H
