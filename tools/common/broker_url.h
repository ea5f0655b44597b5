/* SPDX-License-Identifier: MIT */
// The broker's address as the tools take it on their command lines:
// mqtt://HOST[:PORT] or mqtts://HOST[:PORT], HOST possibly an [IPv6]
// literal. Shared by the bridge and the view.
#ifndef CONFIGURATION_EVENT_TOOLS_BROKER_URL_H
#define CONFIGURATION_EVENT_TOOLS_BROKER_URL_H

#include <string>
#include <string_view>

namespace tools_common {

struct BrokerUrl {
  std::string host;
  int port = 1883;
  bool tls = false;
};

// Returns an empty message on success, else what is wrong.
std::string parse_broker_url(std::string_view url, BrokerUrl &broker);

// A decimal port, 1 to 65535.
bool parse_port(std::string_view text, int &port);

// A name or address that stays on this machine, so that a secret sent to
// it in the clear crosses no network.
bool is_loopback_host(const std::string &host);

}  // namespace tools_common

#endif  // CONFIGURATION_EVENT_TOOLS_BROKER_URL_H
