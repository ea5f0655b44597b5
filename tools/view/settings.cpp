// SPDX-License-Identifier: MIT
#include "settings.h"

#include "command_line.h"  // common/
#include "private_file.h"  // tools/common

#include <gio/gio.h>

#include <memory>
#include <string_view>

namespace view {
namespace {

// Builds the view's Settings in two passes. The first takes the command line's values and leaves
// an empty string, or 0 for the client limit, where nothing was given. The second fills those gaps
// from the configuration file, then from the defaults, and only then checks the result, so the
// order of precedence is command line, file, default. The checks build on each other: the broker
// URL and the listening address are parsed first, because the TLS rules depend on whether each of
// them is loopback.
constexpr const char *summary =
    "Serves the fleet page at ADDRESS:PORT and relays its MQTT over WebSocket\n"
    "(/mqtt, subprotocol \"mqtt\") to the broker, one connection per browser,\n"
    "each with the browser's own login. An address that is not loopback needs a\n"
    "TLS certificate and key from the configuration file; see docs/view.md.\n"
    "With --database, the recorder's database (read-only) gives the page each\n"
    "source's history under /api. --broker is required unless the\n"
    "configuration file gives it.";

// Lets a unique_ptr own the key file, so that each return from read_configuration releases it.
struct KeyFileUnref {
  void operator()(GKeyFile *file) const noexcept { g_key_file_unref(file); }
};

// Returns false whatever the message, so a check can set the error and fail in one return
// statement. The message goes through "%s" because it may quote the user's text, where a percent
// sign must not act as a format.
bool invalid(GError **error, const std::string &message) {
  g_set_error(error, G_KEY_FILE_ERROR, G_KEY_FILE_ERROR_INVALID_VALUE, "%s", message.c_str());
  return false;
}

// Only what the command line left open.
void fill(std::string &setting, GKeyFile *file, const char *group, const char *key) {
  if (!setting.empty()) return;
  // A missing group or key gives null and its error is dropped: the setting stays empty for the
  // default or a later check to deal with.
  gchar *const value = g_key_file_get_string(file, group, key, nullptr);
  if (value != nullptr) setting = value;
  g_free(value);
}

// Borrows the port parser for the digits and adds its own upper bound: 10000 passes, 10001 does
// not. count is written only on success.
bool parse_max_clients(std::string_view text, guint &count) {
  int value = 0;
  if (!tools_common::parse_port(text, value) || value > 10000) return false;
  count = static_cast<guint>(value);
  return true;
}

bool read_configuration(const std::string &path, Settings &settings, GError **error) {
  std::string text;
  if (!tools_common::read_private_file(path, text, error)) return false;
  const std::unique_ptr<GKeyFile, KeyFileUnref> file{g_key_file_new()};
  // Caught locally rather than passed through, so that the message can be given the file's path in
  // front; it must be freed here.
  GError *raw = nullptr;
  if (!g_key_file_load_from_data(file.get(), text.data(), text.size(), G_KEY_FILE_NONE, &raw)) {
    g_set_error(error, G_KEY_FILE_ERROR, raw->code, "%s: %s", path.c_str(), raw->message);
    g_error_free(raw);
    return false;
  }
  GKeyFile *const keys = file.get();
  fill(settings.broker_url, keys, "view", "broker");
  fill(settings.listen, keys, "view", "listen");
  fill(settings.topic_prefix, keys, "view", "topic-prefix");
  fill(settings.web_dir, keys, "view", "web-dir");
  fill(settings.certificate_file, keys, "view", "certificate");
  fill(settings.key_file, keys, "view", "key");
  fill(settings.database, keys, "view", "database");
  fill(settings.ca_file, keys, "broker", "ca-file");
  fill(settings.client_cert_file, keys, "broker", "cert-file");
  fill(settings.client_key_file, keys, "broker", "key-file");
  gchar **const origins = g_key_file_get_string_list(keys, "view", "origins", nullptr, nullptr);
  for (gchar **origin = origins; origin != nullptr && *origin != nullptr; ++origin)
    if (**origin != '\0') settings.origins.emplace_back(*origin);
  g_strfreev(origins);
  // fill works on strings, so the number takes a detour through one. 0 means the command line gave
  // no limit; if it gave one, the file's value is not even parsed.
  std::string max_clients;
  fill(max_clients, keys, "view", "max-clients");
  if (settings.max_clients == 0 && !max_clients.empty() && !parse_max_clients(max_clients, settings.max_clients))
    return invalid(error, path + ": [view] max-clients must be a number from 1 to 10000");
  return true;
}

// ADDRESS:PORT or [IPv6]:PORT, the address numeric; port 0 takes any free one.
bool parse_listen(Settings &settings, GError **error) {
  const std::string problem = "--listen wants ADDRESS:PORT with a numeric address, not '" + settings.listen + "'";
  // The last colon, since an IPv6 address has its own: "[::1]:8080" splits into "[::1]" and
  // "8080", and the brackets then come off to leave "::1".
  const std::size_t colon = settings.listen.rfind(':');
  if (colon == std::string::npos) return invalid(error, problem);
  std::string host = settings.listen.substr(0, colon);
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  const std::string port = settings.listen.substr(colon + 1);
  // "0" skips the parser and leaves listen_port at its initial 0, which asks for any free port.
  if (port != "0" && !tools_common::parse_port(port, settings.listen_port)) return invalid(error, problem);
  // Parses numeric addresses only and looks up no names, so "localhost:8080" is refused here.
  GInetAddress *const address = g_inet_address_new_from_string(host.c_str());
  if (address == nullptr) return invalid(error, problem);
  settings.listen_loopback = g_inet_address_get_is_loopback(address);
  g_object_unref(address);
  settings.listen_host = host;
  return true;
}

// '+' and '#' are MQTT's wildcards and may not stand in a topic that is published to. The cast
// matters where char is signed: the first byte of "é", 0xC3, would otherwise be negative and count
// as a control character.
bool valid_topic_prefix(const std::string &prefix) {
  if (prefix.empty() || !g_utf8_validate(prefix.data(), static_cast<gssize>(prefix.size()), nullptr)) return false;
  for (const char byte : prefix)
    if (byte == '+' || byte == '#' || static_cast<unsigned char>(byte) < 0x20 || byte == 0x7f) return false;
  return true;
}

bool check_tls(const std::string &where, const Settings &settings, GError **error) {
  // Unequal only when exactly one of the two is given; both or neither pass.
  if (settings.certificate_file.empty() != settings.key_file.empty())
    return invalid(error, where + "[view] certificate and key go together");
  if (settings.client_cert_file.empty() != settings.client_key_file.empty())
    return invalid(error, where + "[broker] cert-file and key-file go together");
  // The client key needs no test of its own: after the pair check above, it is present only with
  // its certificate.
  if (!settings.broker.tls && (!settings.ca_file.empty() || !settings.client_cert_file.empty()))
    return invalid(error, where + "TLS settings need an mqtts:// broker; refusing to connect without TLS");
  // Browsers log in through the relay: their passwords must not cross the
  // network in the clear.
  if (!settings.broker.tls && !tools_common::is_loopback_host(settings.broker.host))
    return invalid(error, "refusing the broker " + settings.broker_url +
                              ": the browsers' logins would cross the network in the clear; use mqtts://");
  if (settings.certificate_file.empty() && !settings.listen_loopback)
    return invalid(error, "refusing to listen on " + settings.listen +
                              " without TLS: an address that is not loopback needs [view] certificate and key "
                              "in the configuration file");
  // The files are looked at last, once the settings agree with each other.
  if (!settings.key_file.empty() && !tools_common::check_key_file(settings.key_file, error)) return false;
  return settings.client_key_file.empty() || tools_common::check_key_file(settings.client_key_file, error);
}

}  // namespace

std::string parse_arguments(int argc, char **argv, Settings &settings, std::string &config_file) {
  command_line::Parser parser{program, nullptr, summary};
  command_line::Text broker;
  command_line::Text listen;
  command_line::Text topic_prefix;
  command_line::Text config;
  command_line::Text database;
  command_line::Text web_dir;
  command_line::Text max_clients;
  parser.add({
      command_line::text_entry("broker", broker, "The broker: mqtt://HOST[:PORT] on loopback, or mqtts://HOST[:PORT]",
                               "URL"),
      command_line::text_entry("listen", listen,
                               "Where to serve (127.0.0.1:8080): a numeric address, port 0 for any free one",
                               "ADDRESS:PORT"),
      command_line::text_entry("topic-prefix", topic_prefix, "The topics' prefix (configuration-event)", "P"),
      command_line::text_entry("config", config, "The configuration file: TLS files, origins, defaults", "FILE"),
      command_line::text_entry("web-dir", web_dir, "The page's files (" CONFIGURATION_EVENT_WEB_DIR ")", "DIR"),
      command_line::text_entry("max-clients", max_clients, "At most N browsers at once (64)", "N"),
      command_line::text_entry("database", database, "The recorder's database, read-only, for the page's history",
                               "URI"),
  });
  const std::string problem = parser.parse(argc, argv);
  if (!problem.empty()) return problem;
  // Parsed here so that a bad --broker is a usage error, before any file is read.
  // load_configuration parses the URL again, as it may come from the file instead.
  if (broker.given()) {
    settings.broker_url = broker.str();
    const std::string wrong = tools_common::parse_broker_url(settings.broker_url, settings.broker);
    if (!wrong.empty()) return wrong;
  }
  if (max_clients.given() && !parse_max_clients(max_clients.str(), settings.max_clients))
    return "--max-clients wants a number from 1 to 10000";
  settings.listen = listen.str();
  settings.topic_prefix = topic_prefix.str();
  config_file = config.str();
  settings.database = database.str();
  settings.web_dir = web_dir.str();
  // With a configuration file the broker may still come from there, so the final word is left to
  // load_configuration.
  if (settings.broker_url.empty() && config_file.empty()) return "--broker is required";
  return {};
}

bool load_configuration(const std::string &config_file, Settings &settings, GError **error) {
  if (!config_file.empty() && !read_configuration(config_file, settings, error)) return false;
  if (settings.broker_url.empty()) return invalid(error, "no broker: give --broker or [view] broker");
  const std::string problem = tools_common::parse_broker_url(settings.broker_url, settings.broker);
  if (!problem.empty()) return invalid(error, problem);
  // Defaults must come after the file: set any earlier, they would look like given values and fill
  // would skip the file's.
  if (settings.listen.empty()) settings.listen = "127.0.0.1:8080";
  if (settings.topic_prefix.empty()) settings.topic_prefix = "configuration-event";
  if (settings.web_dir.empty()) settings.web_dir = CONFIGURATION_EVENT_WEB_DIR;
  if (settings.max_clients == 0) settings.max_clients = default_max_clients;
  if (!valid_topic_prefix(settings.topic_prefix))
    return invalid(error, "--topic-prefix must be a topic without '+', '#' or control characters");
  const std::string where = config_file.empty() ? "" : config_file + ": ";
  return parse_listen(settings, error) && check_tls(where, settings, error);
}

}  // namespace view
