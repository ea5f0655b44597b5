#include "broker_config.h"

#include "broker_url.h"    // tools/common
#include "private_file.h"  // tools/common

#include <mosquitto.h>

namespace mqtt {
namespace {

std::string string_key(GKeyFile *file, const char *group, const char *key) {
  const CharPtr value{g_key_file_get_string(file, group, key, nullptr)};
  return value ? value.get() : "";
}

bool invalid(GError **error, const std::string &message) {
  g_set_error(error, G_KEY_FILE_ERROR, G_KEY_FILE_ERROR_INVALID_VALUE, "%s", message.c_str());
  return false;
}

}  // namespace

std::string parse_broker(std::string_view url, BrokerSettings &broker) {
  tools_common::BrokerUrl parsed;
  const std::string problem = tools_common::parse_broker_url(url, parsed);
  if (!problem.empty()) return problem;
  broker.host = parsed.host;
  broker.port = parsed.port;
  broker.tls = parsed.tls;
  return {};
}

bool valid_topic(const std::string &topic) {
  return !topic.empty() && mosquitto_pub_topic_check2(topic.c_str(), topic.size()) == MOSQ_ERR_SUCCESS &&
         mosquitto_validate_utf8(topic.c_str(), static_cast<int>(topic.size())) == MOSQ_ERR_SUCCESS;
}

bool read_broker_group(GKeyFile *file, const std::string &path, BrokerSettings &broker, GError **error) {
  broker.username = string_key(file, "broker", "username");
  broker.password = string_key(file, "broker", "password");
  broker.ca_file = string_key(file, "broker", "ca-file");
  broker.cert_file = string_key(file, "broker", "cert-file");
  broker.key_file = string_key(file, "broker", "key-file");
  if (!broker.password.empty() && broker.username.empty())
    return invalid(error, path + ": [broker] password needs a username");
  if (broker.cert_file.empty() != broker.key_file.empty())
    return invalid(error, path + ": [broker] cert-file and key-file go together");
  const bool tls_settings = !broker.ca_file.empty() || !broker.cert_file.empty();
  if (tls_settings && !broker.tls)
    return invalid(error, path + ": TLS settings need an mqtts:// broker; refusing to connect without TLS");
  if (!broker.password.empty() && !broker.tls && !tools_common::is_loopback_host(broker.host))
    return invalid(error, path + ": a password would cross the network in the clear; use an mqtts:// broker");
  return broker.key_file.empty() || tools_common::check_key_file(broker.key_file, error);
}

}  // namespace mqtt
