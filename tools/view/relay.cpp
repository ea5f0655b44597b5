// SPDX-License-Identifier: MIT
#include "relay.h"

#include <cstdio>
#include <utility>

namespace view {
namespace {

// Close codes the page can tell apart.
constexpr gushort close_going_away = SOUP_WEBSOCKET_CLOSE_GOING_AWAY;
constexpr gushort close_unsupported = SOUP_WEBSOCKET_CLOSE_UNSUPPORTED_DATA;
constexpr gushort close_policy = SOUP_WEBSOCKET_CLOSE_POLICY_VIOLATION;
// For a connect that failed; a broker lost after that closes with close_going_away.
constexpr gushort close_server_error = SOUP_WEBSOCKET_CLOSE_SERVER_ERROR;

// A close frame's reason holds at most 123 bytes; cut at a character.
std::string close_reason(const std::string &why) {
  constexpr std::size_t limit = 123;
  if (why.size() <= limit) return why;
  // Looks for the last character that starts at byte 123 or before and cuts in front of it, so at
  // most 123 bytes stay. With a two-byte character at bytes 122 and 123 the cut falls at 122; in
  // plain ASCII it falls at 123.
  const gchar *const cut = g_utf8_find_prev_char(why.c_str(), why.c_str() + limit + 1);
  return why.substr(0, cut != nullptr ? static_cast<std::size_t>(cut - why.c_str()) : 0);
}

}  // namespace

// Holds one event source and takes over the caller's reference to the new one. The old source is
// destroyed before it is unreferenced, as the main context holds a reference of its own and would
// keep calling it.
void Attached::reset(GSource *source) noexcept {
  if (source_ != nullptr) {
    g_source_destroy(source_);
    g_source_unref(source_);
  }
  source_ = source;
  if (source_ != nullptr) g_source_attach(source_, nullptr);
}

Relay::Relay(SoupWebsocketConnection *socket, std::string peer, const BrokerTarget &broker, RelayOwner &owner)
    : socket_(static_cast<SoupWebsocketConnection *>(g_object_ref(socket))),
      socket_out_(G_POLLABLE_OUTPUT_STREAM(
          g_io_stream_get_output_stream(soup_websocket_connection_get_io_stream(socket)))),
      peer_(std::move(peer)), broker_(broker), owner_(owner) {
  // The callbacks get this as a bare pointer, so the destructor has to disconnect them and cancel
  // the connect.
  message_handler_ = g_signal_connect(socket, "message", G_CALLBACK(on_message), this);
  closed_handler_ = g_signal_connect(socket, "closed", G_CALLBACK(on_closed), this);
  std::printf("client %s connected, relaying to %s\n", peer_.c_str(), broker_.url.c_str());
  // Straight to the broker, as the bridge goes: no proxy from the environment.
  g_socket_client_set_enable_proxy(client_.get(), FALSE);
  g_socket_client_set_tls(client_.get(), broker_.tls);
  if (broker_.tls) g_signal_connect(client_.get(), "event", G_CALLBACK(on_event), this);
  g_socket_client_connect_to_host_async(client_.get(), broker_.host.c_str(), broker_.port, cancellable_.get(),
                                        on_connected, this);
}

Relay::~Relay() {
  // A connect still running then finishes as cancelled, and on_connected() returns without
  // touching this relay.
  g_cancellable_cancel(cancellable_.get());
  g_signal_handlers_disconnect_by_data(client_.get(), this);
  // Before the close below, whose closed signal would otherwise call ended(), and through it the
  // owner, on a relay that is being destroyed.
  g_signal_handler_disconnect(socket_.get(), message_handler_);
  g_signal_handler_disconnect(socket_.get(), closed_handler_);
  if (soup_websocket_connection_get_state(socket_.get()) == SOUP_WEBSOCKET_STATE_OPEN)
    soup_websocket_connection_close(socket_.get(), close_going_away, "the view is stopping");
  if (!logged_) log_end(why_.empty() ? "the view is stopping" : why_);
}

void Relay::close(gushort code, const std::string &why) {
  // The first reason is kept for the log. This only starts the closing: the closed signal then
  // leads to ended(), which logs and tells the owner.
  if (why_.empty()) why_ = why;
  broker_readable_.reset();
  broker_writable_.reset();
  socket_writable_.reset();
  if (soup_websocket_connection_get_state(socket_.get()) == SOUP_WEBSOCKET_STATE_OPEN)
    soup_websocket_connection_close(socket_.get(), code, close_reason(why).c_str());
}

// The broker's name is checked against its certificate by GSocketClient;
// the configured CA and client certificate go in here.
void Relay::on_event(GSocketClient *, GSocketClientEvent event, GSocketConnectable *, GIOStream *connection,
                     gpointer data) noexcept {
  // The event is sent for each stage of connecting. At this one the TLS connection exists but has
  // not begun its handshake, so the settings still take effect.
  if (event != G_SOCKET_CLIENT_TLS_HANDSHAKING || !G_IS_TLS_CONNECTION(connection)) return;
  const BrokerTarget &broker = static_cast<Relay *>(data)->broker_;
  if (broker.database) g_tls_connection_set_database(G_TLS_CONNECTION(connection), broker.database.get());
  if (broker.identity) g_tls_connection_set_certificate(G_TLS_CONNECTION(connection), broker.identity.get());
}

void Relay::on_connected(GObject *client, GAsyncResult *result, gpointer data) noexcept {
  GError *error = nullptr;
  GSocketConnection *const connection =
      g_socket_client_connect_to_host_finish(G_SOCKET_CLIENT(client), result, &error);
  // Checked before data is used: a cancelled connect means the destructor has run and the pointer
  // is dangling.
  if (connection == nullptr && g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED)) {
    g_error_free(error);
    return;  // the relay is gone
  }
  Relay &relay = *static_cast<Relay *>(data);
  if (connection == nullptr) {
    relay.close(close_server_error, std::string{"the broker is unreachable: "} + error->message);
    g_error_free(error);
    return;
  }
  relay.connected(connection);
}

void Relay::connected(GSocketConnection *connection) {
  // Takes over the reference from the finish call. The two streams belong to the connection and
  // are valid only as long as it is.
  connection_.reset(G_IO_STREAM(connection));
  broker_in_ = G_POLLABLE_INPUT_STREAM(g_io_stream_get_input_stream(connection_.get()));
  broker_out_ = G_POLLABLE_OUTPUT_STREAM(g_io_stream_get_output_stream(connection_.get()));
  if (soup_websocket_connection_get_state(socket_.get()) != SOUP_WEBSOCKET_STATE_OPEN) return;
  // Bytes that arrived before the connection have been waiting in to_broker_.
  flush_to_broker();
  wait_for_broker_input();
}

void Relay::wait_for_broker_input() {
  GSource *const source = g_pollable_input_stream_create_source(broker_in_, nullptr);
  g_source_set_callback(source, G_SOURCE_FUNC(on_broker_readable), this, nullptr);
  broker_readable_.reset(source);
}

gboolean Relay::on_broker_readable(GObject *, gpointer data) noexcept {
  static_cast<Relay *>(data)->read_broker();
  // Has no effect once read_broker() has dropped the source: a destroyed one does not run again.
  return G_SOURCE_CONTINUE;
}

// One read a turn, and only while the WebSocket's socket takes more:
// otherwise wait for it, not for the broker.
void Relay::read_broker() {
  if (soup_websocket_connection_get_state(socket_.get()) != SOUP_WEBSOCKET_STATE_OPEN) {
    broker_readable_.reset();
    return;
  }
  if (!g_pollable_output_stream_is_writable(socket_out_)) {
    // Left attached, this watch would fire again and again over the unread data. While it is gone,
    // the broker's bytes wait in its connection instead of piling up in the WebSocket's queue.
    broker_readable_.reset();
    GSource *const source = g_pollable_output_stream_create_source(socket_out_, nullptr);
    g_source_set_callback(source, G_SOURCE_FUNC(on_socket_writable), this, nullptr);
    socket_writable_.reset(source);
    return;
  }
  GError *error = nullptr;
  const gssize got = g_pollable_input_stream_read_nonblocking(broker_in_, buffer_.get(), read_size, nullptr, &error);
  // The watch can fire with nothing to read yet, as with part of a TLS record; it stays attached
  // and tries again.
  if (got < 0 && g_error_matches(error, G_IO_ERROR, G_IO_ERROR_WOULD_BLOCK)) {
    g_error_free(error);
    return;
  }
  if (got <= 0) {
    // Zero is the end of the stream and sets no error, so error is read only for a negative
    // result.
    close(close_going_away, got == 0 ? std::string{"the broker closed the connection"}
                                     : std::string{"the broker's connection failed: "} + error->message);
    if (error != nullptr) g_error_free(error);
    return;
  }
  bytes_down_ += static_cast<guint64>(got);
  soup_websocket_connection_send_binary(socket_.get(), buffer_.get(), static_cast<gsize>(got));
}

gboolean Relay::on_socket_writable(GObject *, gpointer data) noexcept {
  Relay &relay = *static_cast<Relay *>(data);
  relay.socket_writable_.reset();
  relay.wait_for_broker_input();
  return G_SOURCE_REMOVE;
}

void Relay::on_message(SoupWebsocketConnection *, gint type, GBytes *message, gpointer data) noexcept {
  Relay &relay = *static_cast<Relay *>(data);
  if (type != SOUP_WEBSOCKET_DATA_BINARY) {
    relay.close(close_unsupported, "MQTT travels in binary frames, not text");
    return;
  }
  relay.take(message);
}

void Relay::take(GBytes *message) {
  gsize size = 0;
  const auto *const bytes = static_cast<const char *>(g_bytes_get_data(message, &size));
  // Tested before appending, so the queue never grows past the bound and a refused message is not
  // sent in part.
  if (to_broker_.size() + size > max_to_broker) {
    close(close_policy, "too slow: the broker is not taking the browser's bytes");
    return;
  }
  to_broker_.append(bytes, size);
  bytes_up_ += size;
  // Without a connection, or with a write watch pending, the bytes only queue; connected() or the
  // watch sends them later, in order.
  if (connection_ && !broker_writable_) flush_to_broker();
}

void Relay::flush_to_broker() {
  while (!to_broker_.empty()) {
    GError *error = nullptr;
    const gssize wrote = g_pollable_output_stream_write_nonblocking(broker_out_, to_broker_.data(), to_broker_.size(),
                                                                     nullptr, &error);
    if (wrote < 0 && g_error_matches(error, G_IO_ERROR, G_IO_ERROR_WOULD_BLOCK)) {
      g_error_free(error);
      GSource *const source = g_pollable_output_stream_create_source(broker_out_, nullptr);
      g_source_set_callback(source, G_SOURCE_FUNC(on_broker_writable), this, nullptr);
      broker_writable_.reset(source);
      return;
    }
    if (wrote < 0) {
      close(close_going_away, std::string{"the broker's connection failed: "} + error->message);
      g_error_free(error);
      return;
    }
    // A write may take only part: of 10 bytes with 4 written, 6 stay for the next turn of the
    // loop.
    to_broker_.erase(0, static_cast<std::size_t>(wrote));
  }
}

gboolean Relay::on_broker_writable(GObject *, gpointer data) noexcept {
  // The main loop holds the running source: it may be destroyed here.
  Relay &relay = *static_cast<Relay *>(data);
  // Before the flush, which may set a new watch here; resetting afterwards would remove it.
  relay.broker_writable_.reset();
  relay.flush_to_broker();
  return G_SOURCE_REMOVE;
}

void Relay::on_closed(SoupWebsocketConnection *, gpointer data) noexcept {
  static_cast<Relay *>(data)->ended();
}

void Relay::ended() {
  broker_readable_.reset();
  broker_writable_.reset();
  socket_writable_.reset();
  // Empty unless this side began the closing; otherwise the browser's close code explains it.
  std::string why = why_;
  if (why.empty()) {
    const gushort code = soup_websocket_connection_get_close_code(socket_.get());
    why = code == SOUP_WEBSOCKET_CLOSE_TOO_BIG ? "a frame over the size limit"
          : code == 0                          ? "the browser went away"
                                               : "the browser closed it (code " + std::to_string(code) + ")";
  }
  log_end(why);
  owner_.ended(*this);  // last: it may destroy this
}

void Relay::log_end(const std::string &why) {
  // Keeps the destructor from logging the same end again.
  logged_ = true;
  std::printf("client %s closed (%s); %" G_GUINT64_FORMAT " bytes to the broker, %" G_GUINT64_FORMAT
              " bytes from the broker\n",
              peer_.c_str(), why.c_str(), bytes_up_, bytes_down_);
}

}  // namespace view
