/* SPDX-License-Identifier: MIT */
// A session with the MQTT broker through libmosquitto, on the GLib main
// context: the client's socket is watched for reading, and for writing
// while the client has bytes queued; a timer runs its keepalive. No thread
// of ours or of the library's. The broker's name is resolved with
// GResolver, without blocking the context, and the client connects to the
// numeric address (each in turn until one answers); TLS still checks the
// broker's certificate against the configured name, and sends that name.
// A lost or refused connection, or a failed resolution, is retried with
// exponential backoff, each attempt on a fresh client, so that the library
// resends nothing on its own: what must be resent, the caller publishes
// again, and what the broker keeps for a persistent session (clean_session
// off), it sends again.
//
// Holding acknowledgements: the client queues every packet (the library's
// "threaded" mode) and writes only from here, after asking the listener
// (before_write) to make what it received durable. A message read but not
// yet committed is thus never acknowledged: the broker sends it again.
#ifndef CONFIGURATION_EVENT_MQTT_SESSION_H
#define CONFIGURATION_EVENT_MQTT_SESSION_H

#include "glib_owned.h"  // tools/common

#include <string>
#include <string_view>
#include <vector>

struct mosquitto;
struct mosquitto_message;

namespace mqtt {

using tools_common::CharPtr;
using tools_common::ErrorPtr;
using tools_common::Owned;
using tools_common::SourceId;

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
  std::string will_topic;  // "": no will
  std::string will_payload;
  int keepalive_seconds = 30;
  bool clean_session = true;                       // false: the broker keeps the session under client_id
  std::vector<std::string> subscriptions;          // QoS 1, sent on every connection
  bool hold_acknowledgements = false;              // see above
  std::string log_domain = "configuration-event";  // the program's, for the session's messages
};

class SessionListener {
 public:
  virtual void connected() = 0;
  virtual void disconnected() = 0;
  virtual void published(int mid) = 0;
  // A message from a subscription; the bytes are the library's, valid
  // during the call.
  virtual void message(const char *topic, std::string_view payload, int qos) { (void)topic, (void)payload, (void)qos; }
  // The broker acknowledged the subscriptions of this connection: what is
  // published from now on reaches the session. refused names any filter
  // the broker turned down (its access rules, say).
  virtual void subscribed(const std::vector<std::string> &refused) { (void)refused; }
  // Holding acknowledgements: what was received is to be committed now,
  // before anything is written. false: not now; nothing is written, nor
  // read, until resume().
  virtual bool before_write() { return true; }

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
  // Holding acknowledgements, what before_write() refuses stays
  // unacknowledged: the socket is closed without a word.
  void disconnect();
  // Holding acknowledgements: the listener has committed what
  // before_write() refused; what is queued goes out, reading goes on.
  void resume();
  // At most this many messages are read in one wake-up before a commit.
  static constexpr int messages_per_read = 1000;

 private:
  static gboolean on_socket(gpointer data) noexcept;
  static gboolean on_tick(gpointer data) noexcept;
  static gboolean on_retry(gpointer data) noexcept;
  static gboolean on_lost(gpointer data) noexcept;
  static void on_resolved(GObject *resolver, GAsyncResult *result, gpointer data) noexcept;
  static void on_connect(struct mosquitto *, void *data, int code) noexcept;
  static void on_disconnect(struct mosquitto *, void *data, int code) noexcept;
  static void on_publish(struct mosquitto *, void *data, int mid) noexcept;
  static void on_message(struct mosquitto *, void *data, const struct mosquitto_message *message) noexcept;
  static void on_subscribe(struct mosquitto *, void *data, int mid, int count, const int *granted) noexcept;

  bool configure(GError **error);
  bool configure_tls(GError **error);
  void attempt();
  void resolved(GList *addresses);
  void connect_to_address();
  void watch_socket();
  void update_condition();
  void unwatch_socket();
  void read_available();
  bool readable() const;
  void write_queued();
  void subscribe();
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
  bool held_ = false;      // before_write() refused: neither reading nor writing
  int messages_read_ = 0;  // in the current wake-up
};

}  // namespace mqtt

#endif  // CONFIGURATION_EVENT_MQTT_SESSION_H
