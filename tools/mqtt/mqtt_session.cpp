// SPDX-License-Identifier: MIT
#include "mqtt_session.h"

#include <mosquitto.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <utility>

namespace mqtt {
namespace {

// Without a CONNACK by then, the attempt counts as failed; sooner while the
// broker has another address to try.
constexpr gint64 connect_timeout_us = 10 * G_USEC_PER_SEC;
constexpr gint64 next_address_timeout_us = 3 * G_USEC_PER_SEC;

std::string describe(int code) {
  if (code == MOSQ_ERR_ERRNO) return g_strerror(errno);
  return mosquitto_strerror(code);
}

struct SocketSource {
  GSource base;
};

gboolean dispatch_socket(GSource *, GSourceFunc callback, gpointer data) { return callback(data); }

GSourceFuncs socket_funcs = {nullptr, nullptr, dispatch_socket, nullptr, nullptr, nullptr};

// The client connects to an address, and would name that to the server:
// the configured name goes in instead, before the ClientHello is written.
void name_the_server(const SSL *tls, int where, int) {
  if ((where & SSL_CB_HANDSHAKE_START) == 0) return;
  const auto *const name = static_cast<const char *>(SSL_CTX_get_app_data(SSL_get_SSL_CTX(tls)));
  SSL_set_tlsext_host_name(const_cast<SSL *>(tls), name);
}

// what, and OpenSSL's reason when it gave one.
bool tls_failed(GError **error, const std::string &what) {
  const unsigned long code = ERR_get_error();
  char reason[256] = "";
  if (code != 0) ERR_error_string_n(code, reason, sizeof reason);
  ERR_clear_error();
  g_set_error(error, G_IO_ERROR, G_IO_ERROR_FAILED, "%s%s%s", what.c_str(), code != 0 ? ": " : "", reason);
  return false;
}

}  // namespace

MqttSession::MqttSession(BrokerSettings settings, SessionListener &listener)
    : settings_(std::move(settings)), listener_(listener) {}

MqttSession::~MqttSession() { close_client(); }

void MqttSession::start() {
  tick_ = SourceId{g_timeout_add(1000, on_tick, this)};
  attempt();
}

bool MqttSession::configure(GError **error) {
  int code = MOSQ_ERR_SUCCESS;
  const auto failed = [&](const char *what) {
    g_set_error(error, G_IO_ERROR, G_IO_ERROR_FAILED, "%s: %s", what, describe(code).c_str());
    return false;
  };
  mosquitto_connect_callback_set(client_, on_connect);
  mosquitto_disconnect_callback_set(client_, on_disconnect);
  mosquitto_publish_callback_set(client_, on_publish);
  mosquitto_message_callback_set(client_, on_message);
  mosquitto_subscribe_callback_set(client_, on_subscribe);
  // The caller keeps its own window of messages in flight.
  mosquitto_max_inflight_messages_set(client_, 0);
  // Every packet queued, the acknowledgements of what was read included,
  // until write_queued().
  if (settings_.hold_acknowledgements) mosquitto_threaded_set(client_, true);
  if (!settings_.will_topic.empty()) {
    code = mosquitto_will_set(client_, settings_.will_topic.c_str(), static_cast<int>(settings_.will_payload.size()),
                              settings_.will_payload.data(), 1, true);
    if (code != MOSQ_ERR_SUCCESS) return failed("cannot set the will");
  }
  if (!settings_.username.empty()) {
    code = mosquitto_username_pw_set(client_, settings_.username.c_str(),
                                     settings_.password.empty() ? nullptr : settings_.password.c_str());
    if (code != MOSQ_ERR_SUCCESS) return failed("cannot set the credentials");
  }
  return !settings_.tls || configure_tls(error);
}

// A context of ours, which the client takes as it is: the client would
// check the certificate against the address it connects to, OpenSSL checks
// it against the configured name (or address, when the broker was given as
// one), before any byte of the handshake can be read.
bool MqttSession::configure_tls(GError **error) {
  const std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> context{SSL_CTX_new(TLS_client_method()), SSL_CTX_free};
  if (!context) return tls_failed(error, "cannot create a TLS context");
  SSL_CTX *const tls = context.get();
  SSL_CTX_set_min_proto_version(tls, TLS1_2_VERSION);
  SSL_CTX_set_options(tls, SSL_OP_NO_COMPRESSION);
  const bool loaded = settings_.ca_file.empty()
                          ? SSL_CTX_load_verify_locations(tls, nullptr, "/etc/ssl/certs")
                          : SSL_CTX_load_verify_locations(tls, settings_.ca_file.c_str(), nullptr);
  if (!loaded)
    return tls_failed(error,
                      "cannot load the CA " + (settings_.ca_file.empty() ? "/etc/ssl/certs" : settings_.ca_file));
  if (!settings_.cert_file.empty() &&
      (SSL_CTX_use_certificate_chain_file(tls, settings_.cert_file.c_str()) != 1 ||
       SSL_CTX_use_PrivateKey_file(tls, settings_.key_file.c_str(), SSL_FILETYPE_PEM) != 1 ||
       SSL_CTX_check_private_key(tls) != 1))
    return tls_failed(error, "cannot use the client certificate " + settings_.cert_file);
  SSL_CTX_set_verify(tls, SSL_VERIFY_PEER, nullptr);
  const char *const host = settings_.host.c_str();
  X509_VERIFY_PARAM *const check = SSL_CTX_get0_param(tls);
  X509_VERIFY_PARAM_set_hostflags(check, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  const bool literal = g_hostname_is_ip_address(host);
  if ((literal ? X509_VERIFY_PARAM_set1_ip_asc(check, host) : X509_VERIFY_PARAM_set1_host(check, host, 0)) != 1)
    return tls_failed(error, "cannot check the broker's certificate against " + settings_.host);
  if (!literal) {
    SSL_CTX_set_app_data(tls, const_cast<char *>(host));
    SSL_CTX_set_info_callback(tls, name_the_server);
  }
  // Without its defaults the client changes nothing in it.
  int code = mosquitto_int_option(client_, MOSQ_OPT_SSL_CTX_WITH_DEFAULTS, 0);
  if (code == MOSQ_ERR_SUCCESS) code = mosquitto_void_option(client_, MOSQ_OPT_SSL_CTX, tls);
  if (code != MOSQ_ERR_SUCCESS) return tls_failed(error, "cannot set up TLS: " + describe(code));
  return true;  // ours goes now; the client holds a reference of its own
}

void MqttSession::attempt() {
  retry_.reset();
  addresses_.clear();
  address_index_ = 0;
  lookup_ = LookupPtr{g_cancellable_new()};
  GResolver *const resolver = g_resolver_get_default();
  g_resolver_lookup_by_name_async(resolver, settings_.host.c_str(), lookup_.get(), on_resolved, this);
  g_object_unref(resolver);
}

// A cancelled lookup answers once its session may be gone: it is not touched.
void MqttSession::on_resolved(GObject *resolver, GAsyncResult *result, gpointer data) noexcept {
  GError *raw = nullptr;
  GList *const addresses = g_resolver_lookup_by_name_finish(G_RESOLVER(resolver), result, &raw);
  const ErrorPtr error{raw};
  if (g_error_matches(error.get(), G_IO_ERROR, G_IO_ERROR_CANCELLED)) return;
  auto &self = *static_cast<MqttSession *>(data);
  self.lookup_.reset();
  if (addresses == nullptr) {
    self.lose("cannot resolve " + self.settings_.host + ": " + (error ? error->message : "no address"));
    return;
  }
  self.resolved(addresses);
  g_resolver_free_addresses(addresses);
}

void MqttSession::resolved(GList *addresses) {
  for (GList *item = addresses; item != nullptr; item = item->next) {
    const CharPtr text{g_inet_address_to_string(G_INET_ADDRESS(item->data))};
    addresses_.emplace_back(text.get());
  }
  connect_to_address();
}

void MqttSession::connect_to_address() {
  client_ = mosquitto_new(settings_.client_id.c_str(), settings_.clean_session, this);
  if (client_ == nullptr) {
    lose(std::string{"cannot create an MQTT client: "} + g_strerror(errno));
    return;
  }
  GError *raw = nullptr;
  if (!configure(&raw)) {
    const ErrorPtr error{raw};
    lose(error->message);
    return;
  }
  attempt_started_ = g_get_monotonic_time();
  const std::string &address = addresses_.at(address_index_);
  const int code = mosquitto_connect_async(client_, address.c_str(), settings_.port, settings_.keepalive_seconds);
  if (code != MOSQ_ERR_SUCCESS) {
    lose("cannot connect to " + address + ":" + std::to_string(settings_.port) + ": " + describe(code));
    return;
  }
  watch_socket();
}

void MqttSession::watch_socket() {
  const int fd = mosquitto_socket(client_);
  if (fd < 0) {
    lose("the MQTT client has no socket");
    return;
  }
  socket_source_ = g_source_new(&socket_funcs, sizeof(SocketSource));
  condition_ = static_cast<GIOCondition>(G_IO_IN | (mosquitto_want_write(client_) ? G_IO_OUT : 0));
  socket_tag_ = g_source_add_unix_fd(socket_source_, fd, condition_);
  g_source_set_callback(socket_source_, on_socket, this, nullptr);
  g_source_attach(socket_source_, nullptr);
}

void MqttSession::update_condition() {
  if (client_ == nullptr || socket_source_ == nullptr) return;
  const auto wanted =
      held_ ? G_IO_HUP : static_cast<GIOCondition>(G_IO_IN | (mosquitto_want_write(client_) ? G_IO_OUT : 0));
  if (wanted == condition_) return;
  condition_ = wanted;
  g_source_modify_unix_fd(socket_source_, socket_tag_, condition_);
}

void MqttSession::check(int code, const char *what) {
  if (code != MOSQ_ERR_SUCCESS) lose(std::string{what} + ": " + describe(code));
}

gboolean MqttSession::on_socket(gpointer data) noexcept {
  auto &self = *static_cast<MqttSession *>(data);
  const GIOCondition ready = g_source_query_unix_fd(self.socket_source_, self.socket_tag_);
  if (self.held_ && (ready & (G_IO_HUP | G_IO_ERR)) != 0) self.lose("lost the broker");
  if (self.held_ || self.lost_) return G_SOURCE_CONTINUE;
  bool read_messages = false;
  if ((ready & (G_IO_IN | G_IO_HUP | G_IO_ERR)) != 0) {
    self.read_available();
    read_messages = self.messages_read_ > 0;
  }
  // What the acknowledgements just read let the caller publish goes out
  // now, not one wake-up later: the socket is writable nearly always, and
  // a write that would block leaves the rest queued. Messages read go to
  // the listener's commit even when they owe no acknowledgement (QoS 0).
  if (!self.lost_ && ((ready & G_IO_OUT) != 0 || mosquitto_want_write(self.client_) || read_messages))
    self.write_queued();
  if (!self.lost_) self.update_condition();
  return G_SOURCE_CONTINUE;
}

// Everything the socket (and TLS) holds, up to a bound, so that one
// commit covers it all. Before the CONNACK, one read a wake-up: a TLS
// handshake may wait for a write while the socket stays readable.
void MqttSession::read_available() {
  messages_read_ = 0;
  for (int reads = 0; reads < 4 * messages_per_read; ++reads) {
    check(mosquitto_loop_read(client_, 1), "lost the broker");
    if (lost_ || !connected_ || messages_read_ >= messages_per_read || !readable()) return;
  }
}

bool MqttSession::readable() const {
  const auto *const tls = static_cast<const SSL *>(mosquitto_ssl_get(client_));
  if (tls != nullptr && SSL_pending(tls) > 0) return true;
  pollfd socket{mosquitto_socket(client_), POLLIN, 0};
  return poll(&socket, 1, 0) > 0 && (socket.revents & POLLIN) != 0;
}

// Holding acknowledgements, the listener commits first; when it cannot,
// the session waits for resume().
void MqttSession::write_queued() {
  if (settings_.hold_acknowledgements && !listener_.before_write()) {
    held_ = true;
    update_condition();
    return;
  }
  check(mosquitto_loop_write(client_, 1), "lost the broker");
}

void MqttSession::resume() {
  if (!held_) return;
  held_ = false;
  if (client_ == nullptr || lost_) return;
  if (mosquitto_want_write(client_)) check(mosquitto_loop_write(client_, 1), "lost the broker");
  if (!lost_) update_condition();
}

gboolean MqttSession::on_tick(gpointer data) noexcept {
  auto &self = *static_cast<MqttSession *>(data);
  if (self.client_ == nullptr || self.lost_) return G_SOURCE_CONTINUE;
  const gint64 bound = self.address_index_ + 1 < self.addresses_.size() ? next_address_timeout_us : connect_timeout_us;
  if (!self.connected_ && g_get_monotonic_time() - self.attempt_started_ > bound) {
    self.lose("no answer from " + self.settings_.host + ":" + std::to_string(self.settings_.port));
    return G_SOURCE_CONTINUE;
  }
  self.check(mosquitto_loop_misc(self.client_), "lost the broker");
  self.update_condition();
  return G_SOURCE_CONTINUE;
}

int MqttSession::publish(const std::string &topic, std::string_view payload, bool retain) {
  if (!connected_ || lost_) return -1;
  int mid = 0;
  const int code =
      mosquitto_publish(client_, &mid, topic.c_str(), static_cast<int>(payload.size()), payload.data(), 1, retain);
  if (code == MOSQ_ERR_NO_CONN || code == MOSQ_ERR_CONN_LOST || code == MOSQ_ERR_ERRNO) {
    lose("cannot publish: " + describe(code));
    return -1;
  }
  if (code != MOSQ_ERR_SUCCESS) {
    g_log(settings_.log_domain.c_str(), G_LOG_LEVEL_WARNING, "cannot publish to %s: %s", topic.c_str(),
          describe(code).c_str());
    return refused;
  }
  update_condition();
  return mid;
}

// The client is not destroyed from within one of its own calls: the loss
// is handled from the main context, once.
void MqttSession::lose(const std::string &reason) {
  if (lost_) return;
  lost_reason_ = reason;
  // A closed socket stays ready: unwatched now, or it would starve the rest.
  unwatch_socket();
  lost_ = SourceId{g_idle_add_full(G_PRIORITY_DEFAULT, on_lost, this, nullptr)};
}

void MqttSession::unwatch_socket() {
  if (socket_source_ == nullptr) return;
  g_source_destroy(socket_source_);
  g_source_unref(socket_source_);
  socket_source_ = nullptr;
  socket_tag_ = nullptr;
}

gboolean MqttSession::on_lost(gpointer data) noexcept {
  auto &self = *static_cast<MqttSession *>(data);
  self.lost_.release();
  const bool was_connected = self.connected_;
  self.close_client();
  // The broker's next address, if it has one, before any backoff.
  if (!was_connected && self.address_index_ + 1 < self.addresses_.size()) {
    g_log(self.settings_.log_domain.c_str(), G_LOG_LEVEL_DEBUG, "MQTT broker %s:%d: %s; trying its next address",
          self.settings_.host.c_str(), self.settings_.port, self.lost_reason_.c_str());
    ++self.address_index_;
    self.connect_to_address();
    return G_SOURCE_REMOVE;
  }
  if (was_connected || !self.refused_logged_)
    g_log(self.settings_.log_domain.c_str(), G_LOG_LEVEL_WARNING, "MQTT broker %s:%d: %s; retrying in %.1f s",
          self.settings_.host.c_str(), self.settings_.port, self.lost_reason_.c_str(), self.backoff_ms_ / 1000.0);
  self.refused_logged_ = true;
  if (was_connected) self.listener_.disconnected();
  self.retry_ = SourceId{g_timeout_add(self.backoff_ms_, on_retry, &self)};
  self.backoff_ms_ = std::min(self.backoff_ms_ * 2, last_backoff_ms);
  return G_SOURCE_REMOVE;
}

gboolean MqttSession::on_retry(gpointer data) noexcept {
  auto &self = *static_cast<MqttSession *>(data);
  self.retry_.release();
  self.attempt();
  return G_SOURCE_REMOVE;
}

void MqttSession::close_client() {
  connected_ = false;
  held_ = false;
  lost_.reset();
  lookup_.reset();
  unwatch_socket();
  if (client_ != nullptr) mosquitto_destroy(client_);
  client_ = nullptr;
}

void MqttSession::disconnect() {
  tick_.reset();
  retry_.reset();
  const bool may_write = !settings_.hold_acknowledgements || (!held_ && listener_.before_write());
  if (client_ != nullptr && connected_ && may_write) {
    mosquitto_disconnect(client_);
    // The DISCONNECT goes out now; the socket is blocking no more than this.
    for (int round = 0; round < 100 && mosquitto_want_write(client_); ++round)
      if (mosquitto_loop_write(client_, 1) != MOSQ_ERR_SUCCESS) break;
  }
  close_client();
}

void MqttSession::on_connect(struct mosquitto *, void *data, int code) noexcept {
  auto &self = *static_cast<MqttSession *>(data);
  if (code != 0) {
    self.lose(std::string{"refused the connection: "} + mosquitto_connack_string(code));
    return;
  }
  const std::string &address = self.addresses_.at(self.address_index_);
  if (address == self.settings_.host)
    g_log(self.settings_.log_domain.c_str(), G_LOG_LEVEL_MESSAGE, "connected to the MQTT broker %s:%d",
          self.settings_.host.c_str(), self.settings_.port);
  else
    g_log(self.settings_.log_domain.c_str(), G_LOG_LEVEL_MESSAGE, "connected to the MQTT broker %s:%d at %s",
          self.settings_.host.c_str(), self.settings_.port, address.c_str());
  self.connected_ = true;
  self.refused_logged_ = false;
  self.backoff_ms_ = first_backoff_ms;
  self.subscribe();
  self.listener_.connected();
}

// The broker keeps a persistent session's subscriptions, but not a clean
// one's, nor those of a session it lost.
void MqttSession::subscribe() {
  if (settings_.subscriptions.empty()) return;
  std::vector<char *> filters;
  for (const std::string &filter : settings_.subscriptions) filters.push_back(const_cast<char *>(filter.c_str()));
  // One SUBSCRIBE for all, so that one SUBACK tells that all are in place.
  check(mosquitto_subscribe_multiple(client_, nullptr, static_cast<int>(filters.size()), filters.data(), 1, 0,
                                     nullptr),
        "cannot subscribe");
  update_condition();
}

void MqttSession::on_subscribe(struct mosquitto *, void *data, int, int count, const int *granted) noexcept {
  auto &self = *static_cast<MqttSession *>(data);
  std::vector<std::string> refused;
  const auto &filters = self.settings_.subscriptions;
  for (int index = 0; index < count && static_cast<std::size_t>(index) < filters.size(); ++index)
    if (granted[index] > 2) refused.push_back(filters[static_cast<std::size_t>(index)]);
  self.listener_.subscribed(refused);
}

void MqttSession::on_disconnect(struct mosquitto *, void *data, int code) noexcept {
  auto &self = *static_cast<MqttSession *>(data);
  self.lose(code == 0 ? "disconnected" : "the connection is lost: " + describe(code));
}

void MqttSession::on_publish(struct mosquitto *, void *data, int mid) noexcept {
  static_cast<MqttSession *>(data)->listener_.published(mid);
}

void MqttSession::on_message(struct mosquitto *, void *data, const struct mosquitto_message *message) noexcept {
  auto &self = *static_cast<MqttSession *>(data);
  ++self.messages_read_;
  const std::string_view payload{static_cast<const char *>(message->payload),
                                 static_cast<std::size_t>(message->payloadlen)};
  self.listener_.message(message->topic, payload, message->qos);
}

}  // namespace mqtt
