#include "settings.h"

#include "outbox.h"
#include "owned.h"

#include <mosquitto.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string_view>

namespace bridge {
namespace {

bool parse_port(std::string_view text, int &port) {
  if (text.empty() || text.size() > 5) return false;
  int value = 0;
  for (const char digit : text) {
    if (digit < '0' || digit > '9') return false;
    value = value * 10 + (digit - '0');
  }
  if (value < 1 || value > 65535) return false;
  port = value;
  return true;
}

// mqtt://HOST[:PORT] or mqtts://HOST[:PORT]; HOST may be an [IPv6] literal.
std::string parse_broker(std::string_view url, BrokerSettings &broker) {
  const std::string problem = "--broker wants mqtt://HOST:PORT or mqtts://HOST:PORT, not '" + std::string{url} + "'";
  if (url.substr(0, 7) == "mqtt://") {
    url.remove_prefix(7);
    broker.port = 1883;
  } else if (url.substr(0, 8) == "mqtts://") {
    url.remove_prefix(8);
    broker.tls = true;
    broker.port = 8883;
  } else {
    return problem;
  }
  std::string_view host = url;
  std::string_view port;
  if (!url.empty() && url.front() == '[') {
    const std::size_t close = url.find(']');
    if (close == std::string_view::npos) return problem;
    host = url.substr(1, close - 1);
    const std::string_view rest = url.substr(close + 1);
    if (!rest.empty() && rest.front() != ':') return problem;
    if (!rest.empty()) port = rest.substr(1);
  } else if (const std::size_t colon = url.rfind(':'); colon != std::string_view::npos) {
    host = url.substr(0, colon);
    port = url.substr(colon + 1);
  }
  if (host.empty() || host.find_first_of("/?#@") != std::string_view::npos) return problem;
  if (!port.empty() && !parse_port(port, broker.port)) return problem;
  if (port.empty() && url.back() == ':') return problem;
  broker.host = std::string{host};
  return {};
}

bool valid_topic(const std::string &topic) {
  return !topic.empty() && mosquitto_pub_topic_check2(topic.c_str(), topic.size()) == MOSQ_ERR_SUCCESS &&
         mosquitto_validate_utf8(topic.c_str(), static_cast<int>(topic.size())) == MOSQ_ERR_SUCCESS;
}

// Secrets stay with their owner: no reading by others, no writing by
// anyone else.
bool check_private(const std::string &path, const struct stat &status, const char *what, GError **error) {
  if ((status.st_mode & (S_IROTH | S_IWOTH | S_IWGRP)) == 0) return true;
  g_set_error(error, G_FILE_ERROR, G_FILE_ERROR_PERM,
              "refusing the %s %s: it is mode %04o; others must not read it and only its owner may write it "
              "(chmod o-rwx,g-w)",
              what, path.c_str(), static_cast<unsigned>(status.st_mode & 07777));
  return false;
}

bool read_private_file(const std::string &path, std::string &text, GError **error) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) {
    const int code = errno;
    g_set_error(error, G_FILE_ERROR, g_file_error_from_errno(code), "cannot open the configuration file %s: %s",
                path.c_str(), g_strerror(code));
    return false;
  }
  struct stat status {};
  bool read_ok = fstat(fd, &status) == 0 && S_ISREG(status.st_mode);
  if (!read_ok) {
    g_set_error(error, G_FILE_ERROR, G_FILE_ERROR_INVAL, "the configuration file %s is not a regular file",
                path.c_str());
  } else if (!check_private(path, status, "configuration file", error)) {
    read_ok = false;
  } else {
    char buffer[4096];
    ssize_t got = 0;
    while ((got = read(fd, buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<std::size_t>(got));
    if (got < 0) {
      g_set_error(error, G_FILE_ERROR, g_file_error_from_errno(errno), "cannot read %s: %s", path.c_str(),
                  g_strerror(errno));
      read_ok = false;
    }
  }
  close(fd);
  return read_ok;
}

std::string string_key(GKeyFile *file, const char *group, const char *key) {
  const CharPtr value{g_key_file_get_string(file, group, key, nullptr)};
  return value ? value.get() : "";
}

bool check_key_file(const std::string &path, GError **error) {
  struct stat status {};
  if (stat(path.c_str(), &status) != 0) {
    const int code = errno;
    g_set_error(error, G_FILE_ERROR, g_file_error_from_errno(code), "cannot use the key file %s: %s", path.c_str(),
                g_strerror(code));
    return false;
  }
  return check_private(path, status, "key file", error);
}

bool is_loopback(const std::string &host) {
  if (host == "localhost" || host == "::1") return true;
  const CharPtr prefix{g_strndup(host.c_str(), 4)};
  return std::string_view{prefix.get()} == "127." && g_hostname_is_ip_address(host.c_str());
}

bool invalid(GError **error, const std::string &message) {
  g_set_error(error, G_KEY_FILE_ERROR, G_KEY_FILE_ERROR_INVALID_VALUE, "%s", message.c_str());
  return false;
}

bool read_state_settings(GKeyFile *file, const std::string &path, Settings &settings, GError **error) {
  GError *raw = nullptr;
  if (g_key_file_has_key(file, "state", "publish", nullptr)) {
    settings.publish_state = g_key_file_get_boolean(file, "state", "publish", &raw);
    if (raw != nullptr) {
      g_error_free(raw);
      return invalid(error, path + ": [state] publish must be true or false");
    }
  }
  if (g_key_file_has_key(file, "state", "max-entries", nullptr)) {
    const guint64 entries = g_key_file_get_uint64(file, "state", "max-entries", &raw);
    if (raw != nullptr || entries < 1 || entries > G_MAXINT32) {
      if (raw != nullptr) g_error_free(raw);
      return invalid(error, path + ": [state] max-entries must be a number of entries, at least 1");
    }
    settings.state_max_entries = static_cast<std::size_t>(entries);
  }
  return true;
}

bool read_configuration(const std::string &path, Settings &settings, GError **error) {
  std::string text;
  if (!read_private_file(path, text, error)) return false;
  const KeyFilePtr file{g_key_file_new()};
  GError *raw = nullptr;
  if (!g_key_file_load_from_data(file.get(), text.data(), text.size(), G_KEY_FILE_NONE, &raw)) {
    g_set_error(error, G_KEY_FILE_ERROR, raw->code, "%s: %s", path.c_str(), raw->message);
    g_error_free(raw);
    return false;
  }
  BrokerSettings &broker = settings.broker;
  broker.username = string_key(file.get(), "broker", "username");
  broker.password = string_key(file.get(), "broker", "password");
  broker.ca_file = string_key(file.get(), "broker", "ca-file");
  broker.cert_file = string_key(file.get(), "broker", "cert-file");
  broker.key_file = string_key(file.get(), "broker", "key-file");
  if (settings.outbox_dir.empty()) settings.outbox_dir = string_key(file.get(), "outbox", "dir");
  if (g_key_file_has_key(file.get(), "outbox", "max-bytes", nullptr)) {
    settings.outbox_max_bytes = g_key_file_get_uint64(file.get(), "outbox", "max-bytes", &raw);
    if (raw != nullptr || settings.outbox_max_bytes < 4096) {
      if (raw != nullptr) g_error_free(raw);
      return invalid(error, path + ": [outbox] max-bytes must be a number of bytes, at least 4096");
    }
  }
  if (!read_state_settings(file.get(), path, settings, error)) return false;
  if (!broker.password.empty() && broker.username.empty())
    return invalid(error, path + ": [broker] password needs a username");
  if (broker.cert_file.empty() != broker.key_file.empty())
    return invalid(error, path + ": [broker] cert-file and key-file go together");
  const bool tls_settings = !broker.ca_file.empty() || !broker.cert_file.empty();
  if (tls_settings && !broker.tls)
    return invalid(error, path + ": TLS settings need an mqtts:// broker; refusing to connect without TLS");
  if (!broker.password.empty() && !broker.tls && !is_loopback(broker.host))
    return invalid(error, path + ": a password would cross the network in the clear; use an mqtts:// broker");
  return broker.key_file.empty() || check_key_file(broker.key_file, error);
}

}  // namespace

std::string default_outbox_dir() {
  if (geteuid() == 0) return "/var/lib/configuration-event/bridge";
  const CharPtr path{g_build_filename(g_get_user_state_dir(), "configuration-event", "bridge", nullptr)};
  return path.get();
}

std::string parse_arguments(int argc, char **argv, Settings &settings, std::string &config_file) {
  bool session = false;
  bool have_broker = false;
  for (int index = 0; index < argc; ++index) {
    const std::string_view argument{argv[index]};
    const bool has_value = index + 1 < argc;
    if (argument == "--session") {
      session = true;
    } else if (argument == "--address" && has_value) {
      settings.bus_address = argv[++index];
    } else if (argument == "--broker" && has_value) {
      const std::string problem = parse_broker(argv[++index], settings.broker);
      if (!problem.empty()) return problem;
      have_broker = true;
    } else if (argument == "--device-id" && has_value) {
      settings.device_id = argv[++index];
    } else if (argument == "--topic-prefix" && has_value) {
      settings.topic_prefix = argv[++index];
    } else if (argument == "--config" && has_value) {
      config_file = argv[++index];
    } else if (argument == "--outbox" && has_value) {
      settings.outbox_dir = argv[++index];
    } else {
      return "unexpected argument '" + std::string{argument} + "'";
    }
  }
  if (session && !settings.bus_address.empty()) return "give --address or --session, not both";
  settings.bus = !settings.bus_address.empty() ? Bus::address : session ? Bus::session : Bus::system;
  if (!have_broker) return "--broker is required";
  if (settings.device_id.empty()) return "--device-id is required";
  if (settings.device_id.find_first_of("/+#") != std::string::npos || !valid_topic(settings.device_id))
    return "--device-id must be one topic level: no '/', '+', '#' or control characters";
  if (!valid_topic(settings.topic_prefix))
    return "--topic-prefix must be a topic without '+', '#' or control characters";
  return {};
}

bool load_configuration(const std::string &config_file, Settings &settings, GError **error) {
  if (!config_file.empty() && !read_configuration(config_file, settings, error)) return false;
  if (settings.outbox_dir.empty()) settings.outbox_dir = default_outbox_dir();
  if (settings.outbox_max_bytes == 0) settings.outbox_max_bytes = Outbox::default_max_bytes;
  BrokerSettings &broker = settings.broker;
  broker.client_id = "configuration-event-bridge/" + settings.device_id;
  broker.will_topic = settings.topic_prefix + "/" + settings.device_id + "/status";
  broker.will_payload = "offline";
  return true;
}

}  // namespace bridge
