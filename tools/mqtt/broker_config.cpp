// SPDX-License-Identifier: MIT
#include "broker_config.h"

#include "broker_url.h"    // tools/common
#include "private_file.h"  // tools/common

#include <mosquitto.h>

namespace mqtt {

// Fills only host, port and tls, and only once the whole URL has parsed, so a failure leaves
// broker as it was.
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
  // The topic check also turns down anything over 65535 bytes, so the length fits the int cast
  // that follows.
  return !topic.empty() && mosquitto_pub_topic_check2(topic.c_str(), topic.size()) == MOSQ_ERR_SUCCESS &&
         mosquitto_validate_utf8(topic.c_str(), static_cast<int>(topic.size())) == MOSQ_ERR_SUCCESS;
}

// Relies on broker.tls and broker.host, so parse_broker must have filled them first. The settings
// are stored before they are checked: after false, broker holds the rejected values.
bool read_broker_group(GKeyFile *file, const std::string &path, BrokerSettings &broker, GError **error) {
  broker.username = tools_common::key_file_string(file, "broker", "username");
  broker.password = tools_common::key_file_string(file, "broker", "password");
  broker.ca_file = tools_common::key_file_string(file, "broker", "ca-file");
  broker.cert_file = tools_common::key_file_string(file, "broker", "cert-file");
  broker.key_file = tools_common::key_file_string(file, "broker", "key-file");
  if (!broker.password.empty() && broker.username.empty())
    return tools_common::invalid_setting(error, path + ": [broker] password needs a username");
  if (broker.cert_file.empty() != broker.key_file.empty())
    return tools_common::invalid_setting(error, path + ": [broker] cert-file and key-file go together");
  // cert-file stands for key-file here too, since the check above lets neither through without the
  // other.
  const bool tls_settings = !broker.ca_file.empty() || !broker.cert_file.empty();
  if (tls_settings && !broker.tls)
    return tools_common::invalid_setting(
        error, path + ": TLS settings need an mqtts:// broker; refusing to connect without TLS");
  // A username alone passes without TLS; so does a password to a loopback host.
  if (!broker.password.empty() && !broker.tls && !tools_common::is_loopback_host(broker.host))
    return tools_common::invalid_setting(
        error, path + ": a password would cross the network in the clear; use an mqtts:// broker");
  // Without a client key there is no file to check, and error stays unset.
  return broker.key_file.empty() || tools_common::check_key_file(broker.key_file, error);
}

}  // namespace mqtt
