// A session with the MQTT broker through libmosquitto, on the GLib main
// context: the client's socket is watched for reading, and for writing
// while the client has bytes queued; a timer runs its keepalive. No thread
// of ours or of the library's. The broker's name is resolved with
// GResolver, without blocking the context, and the client connects to the
// numeric address (each in turn until one answers); TLS still checks the
// broker's certificate against the configured name, and sends that name. A lost or refused connection, or a failed resolution, is
// retried with exponential backoff, each attempt on a fresh client, so
// that the library resends nothing on its own: what must be resent, the
// caller publishes again.
#ifndef CONFIGURATION_EVENT_BRIDGE_MQTT_SESSION_H
#define CONFIGURATION_EVENT_BRIDGE_MQTT_SESSION_H

#include "owned.h"

#include <string>
#include <string_view>
#include <vector>

struct mosquitto;

namespace bridge {

struct BrokerSettings {
  std::string host;
  int port = 1883;
  bool tls = false;
  std::string ca_file;  // "" with tls: the system's CA directory
  std::string cert_file;
  std::string key_file;
  std::string username;
  std::string password;
  std::string client_id;
  std::string will_topic;
  std::string will_payload;
  int keepalive_seconds = 30;
};

class SessionListener {
 public:
  virtual void connected() = 0;
  virtual void disconnected() = 0;
  virtual void published(int mid) = 0;

 protected:
  ~SessionListener() = default;
};

inline void cancel_and_release(GCancellable *cancellable) noexcept {
  g_cancellable_cancel(cancellable);
  g_object_unref(cancellable);
}
// A lookup in progress, cancelled when this goes.
using LookupPtr = Owned<GCancellable, cancel_and_release>;

class MqttSession {
 public:
  static constexpr guint first_backoff_ms = 500;
  static constexpr guint last_backoff_ms = 30000;

  MqttSession(BrokerSettings settings, SessionListener &listener);
  ~MqttSession();
  MqttSession(const MqttSession &) = delete;
  MqttSession &operator=(const MqttSession &) = delete;

  void start();
  bool connected() const { return connected_; }
  static constexpr int refused = -2;
  // QoS 1. The message id; -1 when it cannot be sent now (the connection
  // is gone), refused when the client refuses this message.
  int publish(const std::string &topic, std::string_view payload, bool retain);
  // Sends a DISCONNECT (so that the broker keeps the will) and closes.
  void disconnect();

 private:
  static gboolean on_socket(gpointer data) noexcept;
  static gboolean on_tick(gpointer data) noexcept;
  static gboolean on_retry(gpointer data) noexcept;
  static gboolean on_lost(gpointer data) noexcept;
  static void on_resolved(GObject *resolver, GAsyncResult *result, gpointer data) noexcept;
  static void on_connect(struct mosquitto *, void *data, int code) noexcept;
  static void on_disconnect(struct mosquitto *, void *data, int code) noexcept;
  static void on_publish(struct mosquitto *, void *data, int mid) noexcept;

  bool configure(GError **error);
  bool configure_tls(GError **error);
  void attempt();
  void resolved(GList *addresses);
  void connect_to_address();
  void watch_socket();
  void update_condition();
  void unwatch_socket();
  void check(int code, const char *what);
  void lose(const std::string &reason);
  void close_client();

  const BrokerSettings settings_;
  SessionListener &listener_;
  struct mosquitto *client_ = nullptr;
  GSource *socket_source_ = nullptr;
  gpointer socket_tag_ = nullptr;
  GIOCondition condition_ = G_IO_IN;
  SourceId tick_;
  SourceId retry_;
  SourceId lost_;
  LookupPtr lookup_;
  std::vector<std::string> addresses_;  // the broker's, numeric, in the resolver's order
  std::size_t address_index_ = 0;
  std::string lost_reason_;
  guint backoff_ms_ = first_backoff_ms;
  gint64 attempt_started_ = 0;
  bool connected_ = false;
  bool refused_logged_ = false;
};

}  // namespace bridge

#endif  // CONFIGURATION_EVENT_BRIDGE_MQTT_SESSION_H
