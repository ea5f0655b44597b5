// SPDX-License-Identifier: MIT
// The view's server: the page's files, /config.json, and /mqtt, where each
// WebSocket that speaks the subprotocol "mqtt" gets a relay to the broker.
// Who may read or write what is the broker's business: the browser's MQTT
// CONNECT, with its login, passes through unchanged.
#include "view.h"

#include "history_api.h"
#include "json.h"  // tools/json
#include "relay.h"
#include "settings.h"
#include "web_files.h"

#include <glib-unix.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <utility>
#include <vector>

namespace configuration_event_tool {

namespace {

using namespace view;

constexpr int exit_failure = 1;
// A browser's MQTT packet in one frame; the page's are small.
constexpr guint64 max_frame_bytes = 1024 * 1024;
constexpr guint keepalive_seconds = 30;
constexpr guint stop_timeout_ms = 3000;
// History requests at once, each a worker thread's; more wait for none.
constexpr std::size_t max_api_jobs = 8;

std::string peer_of(SoupServerMessage *message) {
  GSocketAddress *const address = soup_server_message_get_remote_address(message);
  if (address == nullptr) return "?";
  gchar *const text = g_socket_connectable_to_string(G_SOCKET_CONNECTABLE(address));
  std::string peer = text;
  g_free(text);
  return peer;
}

// The body handed over as it is: a history page may be megabytes.
GBytes *bytes_taking(std::string body) {
  auto owned = std::make_unique<std::string>(std::move(body));
  const auto free_string = [](gpointer text) {
    const std::unique_ptr<std::string> freed{static_cast<std::string *>(text)};
  };
  GBytes *const bytes = g_bytes_new_with_free_func(owned->data(), owned->size(), free_string, owned.get());
  owned.release();
  return bytes;
}

void respond(SoupServerMessage *message, guint status, const char *type, std::string body,
             const char *cache_control = "no-cache") {
  SoupMessageHeaders *const headers = soup_server_message_get_response_headers(message);
  soup_message_headers_replace(headers, "Cache-Control", cache_control);
  soup_message_headers_replace(headers, "X-Content-Type-Options", "nosniff");
  // The page talks to its own relay only, and no other site may frame its
  // login form. MQTT.js keeps time in a worker it starts from a blob.
  soup_message_headers_replace(headers, "Content-Security-Policy",
                               "default-src 'self'; connect-src 'self'; worker-src 'self' blob:; "
                               "frame-ancestors 'none'; base-uri 'none'");
  soup_server_message_set_status(message, status, nullptr);
  soup_message_headers_replace(headers, "Content-Type", type);
  SoupMessageBody *const response = soup_server_message_get_response_body(message);
  soup_message_body_truncate(response);
  GBytes *const bytes = bytes_taking(std::move(body));
  soup_message_body_append_bytes(response, bytes);
  g_bytes_unref(bytes);
}

void refuse(SoupServerMessage *message, guint status, const std::string &why) {
  respond(message, status, "text/plain; charset=utf-8", why + "\n");
}

bool readable_method(SoupServerMessage *message) {
  const char *const method = soup_server_message_get_method(message);
  if (method == SOUP_METHOD_GET || method == SOUP_METHOD_HEAD) return true;
  soup_message_headers_replace(soup_server_message_get_response_headers(message), "Allow", "GET, HEAD");
  refuse(message, SOUP_STATUS_METHOD_NOT_ALLOWED, "only GET and HEAD");
  return false;
}

// The offered subprotocols, comma-separated tokens, include "mqtt".
bool offers_mqtt(SoupServerMessage *message) {
  const char *const offered =
      soup_message_headers_get_list(soup_server_message_get_request_headers(message), "Sec-WebSocket-Protocol");
  return offered != nullptr && soup_header_contains(offered, "mqtt");
}

// The origin a page served by this socket has, as a browser writes it.
std::vector<std::string> own_origins(SoupServerMessage *message, bool tls) {
  GSocketAddress *const local = soup_server_message_get_local_address(message);
  if (local == nullptr || !G_IS_INET_SOCKET_ADDRESS(local)) return {};
  GInetSocketAddress *const inet = G_INET_SOCKET_ADDRESS(local);
  GInetAddress *const address = g_inet_socket_address_get_address(inet);
  gchar *const text = g_inet_address_to_string(address);
  const bool ipv6 = g_inet_address_get_family(address) == G_SOCKET_FAMILY_IPV6;
  const std::string host = ipv6 ? "[" + std::string{text} + "]" : std::string{text};
  g_free(text);
  const guint16 port = g_inet_socket_address_get_port(inet);
  const std::string scheme = tls ? "https://" : "http://";
  const bool default_port = port == (tls ? 443 : 80);
  std::vector<std::string> hosts{host};
  if (g_inet_address_get_is_loopback(address)) hosts.emplace_back("localhost");
  std::vector<std::string> origins;
  for (const std::string &name : hosts) {
    origins.push_back(scheme + name + ":" + std::to_string(port));
    if (default_port) origins.push_back(scheme + name);
  }
  return origins;
}

bool allowed_origin_text(SoupServerMessage *message, const Settings &settings, const std::string &origin) {
  for (const std::string &allowed : settings.origins)
    if (allowed == origin) return true;
  for (const std::string &own : own_origins(message, !settings.certificate_file.empty()))
    if (own == origin) return true;
  return false;
}

// A browser sends the Origin of the page that opens a WebSocket, and lets
// any page open one: without this, any site its user visits (a rebound
// DNS name too) could reach the broker through the relay. Clients other
// than browsers send none and have nothing ambient to misuse.
bool allowed_origin(SoupServerMessage *message, const Settings &settings) {
  const char *const origin =
      soup_message_headers_get_one(soup_server_message_get_request_headers(message), "Origin");
  return origin == nullptr || allowed_origin_text(message, settings, origin);
}

// The history has no login of its own: a page of another site must not
// read it through its user's browser. Other sites' requests carry their
// Origin; a rebound DNS name passes as the page's own origin, and only
// its Host tells it apart.
// A page of another site may also make its user's browser send a plain GET
// without Origin (an <img>, a no-cors fetch); browsers say so in
// Sec-Fetch-Site. Our page's requests are same-origin; "none" is the user's
// own (a typed address); clients that are not browsers send none.
bool own_fetch(SoupMessageHeaders *headers) {
  const char *const site = soup_message_headers_get_one(headers, "Sec-Fetch-Site");
  return site == nullptr || std::strcmp(site, "same-origin") == 0 || std::strcmp(site, "none") == 0;
}

bool allowed_reader(SoupServerMessage *message, const Settings &settings) {
  SoupMessageHeaders *const headers = soup_server_message_get_request_headers(message);
  if (!own_fetch(headers)) return false;
  const char *const host = soup_message_headers_get_one(headers, "Host");
  const std::string scheme = settings.certificate_file.empty() ? "http://" : "https://";
  return host != nullptr && allowed_origin_text(message, settings, scheme + host) && allowed_origin(message, settings);
}

std::string config_json(const Settings &settings) {
  const std::pair<std::string, std::string> fields[] = {{"topic_prefix", settings.topic_prefix},
                                                        {"mqtt_path", "/mqtt"}};
  std::string out;
  json::append_object(out, fields);
  if (!settings.database.empty() && history_built()) out.insert(out.size() - 1, ",\"history\":true");
  return out + "\n";
}

void respond_api(SoupServerMessage *message, ApiAnswer answer) {
  // Answers change with the database and may be about anyone's devices:
  // no cache keeps them.
  respond(message, answer.status, "application/json", std::move(answer.body), "no-store");
}

struct Run {
  GMainLoop *loop = g_main_loop_new(nullptr, FALSE);
  ~Run() { g_main_loop_unref(loop); }
  Run() = default;
  Run(const Run &) = delete;
  Run &operator=(const Run &) = delete;
};

class Server final : public RelayOwner {
 public:
  Server(const Settings &settings, BrokerTarget broker, SoupServer *soup)
      : settings_(settings), broker_(std::move(broker)), files_(settings.web_dir), soup_(soup),
        config_json_(config_json(settings)) {
    soup_server_add_handler(soup, nullptr, on_file, this, nullptr);
    soup_server_add_handler(soup, "/config.json", on_config, this, nullptr);
    soup_server_add_handler(soup, "/api", on_api, this, nullptr);
    soup_server_add_handler(soup, "/mqtt", on_mqtt_request, this, nullptr);
    const char *protocols[] = {"mqtt", nullptr};
    soup_server_add_websocket_handler(soup, "/mqtt", nullptr, const_cast<char **>(protocols), on_websocket, this,
                                      nullptr);
  }
  ~Server() {
    for (SoupServerMessage *const message : handshakes_) g_signal_handlers_disconnect_by_data(message, this);
    for (SoupServerMessage *const message : answering_) g_signal_handlers_disconnect_by_data(message, this);
    relays_.clear();
    soup_server_remove_handler(soup_, "/mqtt");
    soup_server_remove_handler(soup_, "/api");
    soup_server_remove_handler(soup_, "/config.json");
    soup_server_remove_handler(soup_, "/");
  }
  Server(const Server &) = delete;
  Server &operator=(const Server &) = delete;

  const WebFiles &files() const { return files_; }

  static gboolean on_waited(gpointer data) noexcept {
    *static_cast<bool *>(data) = true;
    return G_SOURCE_REMOVE;
  }

  // Waits for the history requests under way (the store's timeouts bound
  // them), then closes every client and waits a little for their goodbyes
  // and for the answers still being written.
  void stop() {
    stopping_ = true;
    while (api_jobs_ > 0) g_main_context_iteration(nullptr, TRUE);
    std::vector<Relay *> open;
    for (const auto &[relay, owned] : relays_) open.push_back(relay);
    for (Relay *const relay : open) relay->close(SOUP_WEBSOCKET_CLOSE_GOING_AWAY, "the view is stopping");
    const auto busy = [this] { return !relays_.empty() || !answering_.empty(); };
    if (!busy()) return;
    bool waited = false;
    const guint deadline = g_timeout_add(stop_timeout_ms, on_waited, &waited);
    while (busy() && !waited) g_main_context_iteration(nullptr, TRUE);
    if (!waited) g_source_remove(deadline);
    relays_.clear();
  }

  // At the start too, so that a wrong URI shows before any page asks; the
  // view serves on without it.
  void check_database() {
    if (!settings_.database.empty()) note_database(view::check_database(settings_.database));
  }

 private:
  static void on_file(SoupServer *, SoupServerMessage *message, const char *path, GHashTable *,
                      gpointer data) noexcept {
    if (!readable_method(message)) return;
    const std::string file = static_cast<Server *>(data)->files_.resolve(path);
    gchar *contents = nullptr;
    gsize length = 0;
    if (file.empty() || !g_file_get_contents(file.c_str(), &contents, &length, nullptr)) {
      refuse(message, SOUP_STATUS_NOT_FOUND, "not found");
      return;
    }
    respond(message, SOUP_STATUS_OK, content_type(file), std::string(contents, length));
    g_free(contents);
  }

  static void on_config(SoupServer *, SoupServerMessage *message, const char *, GHashTable *,
                        gpointer data) noexcept {
    if (readable_method(message))
      respond(message, SOUP_STATUS_OK, "application/json", static_cast<Server *>(data)->config_json_);
  }

  static void on_api(SoupServer *, SoupServerMessage *message, const char *path, GHashTable *,
                     gpointer data) noexcept {
    Server &server = *static_cast<Server *>(data);
    const char *const method = soup_server_message_get_method(message);
    if (method != SOUP_METHOD_GET && method != SOUP_METHOD_HEAD) {
      soup_message_headers_replace(soup_server_message_get_response_headers(message), "Allow", "GET, HEAD");
      respond_api(message, api_error(SOUP_STATUS_METHOD_NOT_ALLOWED, "only GET and HEAD"));
    } else if (!allowed_reader(message, server.settings_)) {
      respond_api(message, api_error(SOUP_STATUS_FORBIDDEN, "this page's origin may not read the history"));
    } else if (server.settings_.database.empty()) {
      respond_api(message, api_error(SOUP_STATUS_NOT_FOUND, "no history: the view has no --database"));
    } else if (server.stopping_ || server.api_jobs_ >= max_api_jobs) {
      respond_api(message, api_error(SOUP_STATUS_SERVICE_UNAVAILABLE, "too many history requests at once"));
    } else {
      server.start_api_job(message, path);
    }
  }

  // One request's database work, on a worker thread: a slow or unreachable
  // database must not hold up the relays on the main loop. The message
  // waits, paused, and is answered back on the main loop.
  struct ApiJob {
    ObjectPtr<SoupServerMessage> message;
    std::string path;
    std::string query;
    std::string uri;
    ApiAnswer answer;
    std::string trouble;
    gulong finished_handler = 0;
    bool gone = false;  // the client went before its answer
  };

  void start_api_job(SoupServerMessage *message, const char *path) {
    const char *const query = g_uri_get_query(soup_server_message_get_uri(message));
    auto job = std::make_unique<ApiJob>();
    job->message.reset(static_cast<SoupServerMessage *>(g_object_ref(message)));
    job->path = path;
    job->query = query != nullptr ? query : "";
    job->uri = settings_.database;
    job->finished_handler = g_signal_connect(message, "finished", G_CALLBACK(on_api_message_finished), job.get());
    soup_server_message_pause(message);
    GTask *const task = g_task_new(nullptr, nullptr, on_api_job_done, this);
    g_task_set_task_data(task, job.release(), [](gpointer job) { delete static_cast<ApiJob *>(job); });
    g_task_run_in_thread(task, run_api_job);
    g_object_unref(task);
    ++api_jobs_;
  }

  static void on_api_message_finished(SoupServerMessage *, gpointer job) noexcept {
    static_cast<ApiJob *>(job)->gone = true;
  }

  static void run_api_job(GTask *task, gpointer, gpointer data, GCancellable *) noexcept {
    ApiJob &job = *static_cast<ApiJob *>(data);
    job.answer = answer_api(job.path, job.query, job.uri, &job.trouble);
    g_task_return_boolean(task, TRUE);
  }

  // The job itself may be freed on the worker, as the task's last
  // reference goes there: the message is taken from it here, on the main
  // thread, so that the last reference to a message whose client went is
  // dropped here too (a message is the main loop's alone).
  static void on_api_job_done(GObject *, GAsyncResult *result, gpointer data) noexcept {
    Server &server = *static_cast<Server *>(data);
    ApiJob &job = *static_cast<ApiJob *>(g_task_get_task_data(G_TASK(result)));
    --server.api_jobs_;
    if (!job.trouble.empty() || job.answer.status == SOUP_STATUS_OK) server.note_database(job.trouble);
    const ObjectPtr<SoupServerMessage> message = std::move(job.message);
    g_signal_handler_disconnect(message.get(), job.finished_handler);
    if (job.gone) return;
    respond_api(message.get(), std::move(job.answer));
    server.answering_.insert(message.get());
    g_signal_connect(message.get(), "finished", G_CALLBACK(on_answer_finished), &server);
    soup_server_message_unpause(message.get());
  }

  // Its answer is written (or its client went).
  static void on_answer_finished(SoupServerMessage *message, gpointer data) noexcept {
    static_cast<Server *>(data)->answering_.erase(message);
  }

  // Said once as it goes and once as it comes back, not at every request.
  void note_database(const std::string &trouble) {
    const std::string uri = database_name(settings_.database);
    if (!trouble.empty() && !database_trouble_)
      std::printf("the database %s is unavailable: %s\n", uri.c_str(), trouble.c_str());
    else if (trouble.empty() && database_trouble_)
      std::printf("the database %s is back\n", uri.c_str());
    database_trouble_ = !trouble.empty();
  }

  // Before the WebSocket handshake: a status set here refuses it. A client
  // counts from here, so that handshakes under way cannot pass the limit.
  static void on_mqtt_request(SoupServer *, SoupServerMessage *message, const char *path, GHashTable *,
                              gpointer data) noexcept {
    Server &server = *static_cast<Server *>(data);
    if (std::strcmp(path, "/mqtt") != 0) {
      refuse(message, SOUP_STATUS_NOT_FOUND, "not found");
    } else if (server.stopping_) {
      refuse(message, SOUP_STATUS_SERVICE_UNAVAILABLE, "the view is stopping");
    } else if (!allowed_origin(message, server.settings_)) {
      std::printf("refusing client %s: a page from %s may not use the relay (see [view] origins)\n",
                  peer_of(message).c_str(),
                  soup_message_headers_get_one(soup_server_message_get_request_headers(message), "Origin"));
      refuse(message, SOUP_STATUS_FORBIDDEN, "this page's origin may not use the relay");
    } else if (server.clients() >= server.settings_.max_clients) {
      std::printf("refusing client %s: already %u clients (--max-clients)\n", peer_of(message).c_str(),
                  server.settings_.max_clients);
      refuse(message, SOUP_STATUS_SERVICE_UNAVAILABLE, "too many clients");
    } else if (!offers_mqtt(message)) {
      std::printf("refusing client %s: it does not offer the WebSocket subprotocol mqtt\n",
                  peer_of(message).c_str());
      refuse(message, SOUP_STATUS_BAD_REQUEST, "the WebSocket subprotocol mqtt is required");
    } else {
      server.handshakes_.insert(message);
      g_signal_connect(message, "finished", G_CALLBACK(on_handshake_finished), &server);
    }
  }

  // Whichever comes first, the relay or the end of a failed handshake.
  static void on_handshake_finished(SoupServerMessage *message, gpointer data) noexcept {
    static_cast<Server *>(data)->handshakes_.erase(message);
  }

  static void on_websocket(SoupServer *, SoupServerMessage *message, const char *, SoupWebsocketConnection *socket,
                           gpointer data) noexcept {
    Server &server = *static_cast<Server *>(data);
    server.handshakes_.erase(message);
    soup_websocket_connection_set_max_incoming_payload_size(socket, max_frame_bytes);
    soup_websocket_connection_set_keepalive_interval(socket, keepalive_seconds);
    auto relay = std::make_unique<Relay>(socket, peer_of(message), server.broker_, server);
    Relay *const key = relay.get();
    server.relays_.emplace(key, std::move(relay));
  }

  std::size_t clients() const { return relays_.size() + handshakes_.size(); }

  void ended(Relay &relay) override { relays_.erase(&relay); }

  const Settings &settings_;
  const BrokerTarget broker_;
  const WebFiles files_;
  SoupServer *const soup_;
  const std::string config_json_;
  std::map<Relay *, std::unique_ptr<Relay>> relays_;
  std::set<SoupServerMessage *> handshakes_;
  std::set<SoupServerMessage *> answering_;  // API answers being written
  bool stopping_ = false;
  bool database_trouble_ = false;
  std::size_t api_jobs_ = 0;
};

int fail(const std::string &what, GError *error) {
  g_critical("%s: %s", what.c_str(), error->message);
  g_error_free(error);
  return exit_failure;
}

// The broker's TLS settings, read once: a bad file fails at the start.
bool broker_target(const Settings &settings, BrokerTarget &broker, GError **error) {
  broker.host = settings.broker.host;
  broker.port = static_cast<guint16>(settings.broker.port);
  broker.tls = settings.broker.tls;
  broker.url = settings.broker_url;
  if (!settings.ca_file.empty()) {
    broker.database.reset(g_tls_file_database_new(settings.ca_file.c_str(), error));
    if (!broker.database) return false;
  }
  if (!settings.client_cert_file.empty()) {
    broker.identity.reset(
        g_tls_certificate_new_from_files(settings.client_cert_file.c_str(), settings.client_key_file.c_str(), error));
    if (!broker.identity) return false;
  }
  return true;
}

gboolean on_stop_signal(gpointer data) noexcept {
  g_main_loop_quit(static_cast<Run *>(data)->loop);
  return G_SOURCE_CONTINUE;
}

ObjectPtr<SoupServer> make_server(const Settings &settings, GError **error) {
  if (settings.certificate_file.empty()) return ObjectPtr<SoupServer>{soup_server_new(nullptr, nullptr)};
  const ObjectPtr<GTlsCertificate> certificate{
      g_tls_certificate_new_from_files(settings.certificate_file.c_str(), settings.key_file.c_str(), error)};
  if (!certificate) return nullptr;
  return ObjectPtr<SoupServer>{soup_server_new("tls-certificate", certificate.get(), nullptr)};
}

bool listen(SoupServer *soup, const Settings &settings, GError **error) {
  const ObjectPtr<GSocketAddress> address{g_inet_socket_address_new_from_string(
      settings.listen_host.c_str(), static_cast<guint>(settings.listen_port))};
  const auto options = settings.certificate_file.empty() ? SoupServerListenOptions{} : SOUP_SERVER_LISTEN_HTTPS;
  return soup_server_listen(soup, address.get(), options, error);
}

// From the listening sockets themselves: the port chosen for ":0" too.
void print_ready(SoupServer *soup, const Settings &settings, const WebFiles &files) {
  const char *const scheme = settings.certificate_file.empty() ? "http" : "https";
  const std::string history =
      settings.database.empty() ? "" : ", history from " + database_name(settings.database);
  GSList *const listeners = soup_server_get_listeners(soup);
  for (GSList *item = listeners; item != nullptr; item = item->next) {
    const ObjectPtr<GSocketAddress> address{g_socket_get_local_address(G_SOCKET(item->data), nullptr)};
    if (!address) continue;
    gchar *const text = g_socket_connectable_to_string(G_SOCKET_CONNECTABLE(address.get()));
    std::printf("serving %s at %s://%s/, relaying /mqtt to %s%s\n", files.root().c_str(), scheme, text,
                settings.broker_url.c_str(), history.c_str());
    g_free(text);
  }
  g_slist_free(listeners);
}

int view_main(const Settings &settings) {
  GError *error = nullptr;
  if ((settings.broker.tls || !settings.certificate_file.empty()) &&
      !g_tls_backend_supports_tls(g_tls_backend_get_default())) {
    g_critical("TLS is not available (is glib-networking installed?)");
    return exit_failure;
  }
  BrokerTarget broker;
  if (!broker_target(settings, broker, &error)) return fail("the broker's TLS settings", error);
  const ObjectPtr<SoupServer> soup = make_server(settings, &error);
  if (!soup) return fail("the TLS certificate", error);
  Run run;
  Server server{settings, std::move(broker), soup.get()};
  if (server.files().root().empty()) {
    g_critical("no web directory %s", settings.web_dir.c_str());
    return exit_failure;
  }
  if (!listen(soup.get(), settings, &error)) return fail("cannot listen on " + settings.listen, error);
  print_ready(soup.get(), settings, server.files());
  server.check_database();
  const guint interrupt = g_unix_signal_add(SIGINT, on_stop_signal, &run);
  const guint terminate = g_unix_signal_add(SIGTERM, on_stop_signal, &run);
  g_main_loop_run(run.loop);
  g_source_remove(interrupt);
  g_source_remove(terminate);
  server.stop();
  soup_server_disconnect(soup.get());
  std::puts("stopped");
  return 0;
}

}  // namespace

int run_view(int argc, char **argv) noexcept {
  Settings settings;
  std::string config_file;
  const std::string problem = parse_arguments(argc, argv, settings, config_file);
  if (!problem.empty()) return command_line::usage_error(program, problem);
  GError *error = nullptr;
  if (!load_configuration(config_file, settings, &error)) return fail("configuration", error);
  setvbuf(stdout, nullptr, _IOLBF, 0);
  return view_main(settings);
}

}  // namespace configuration_event_tool
