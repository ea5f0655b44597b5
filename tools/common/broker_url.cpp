// SPDX-License-Identifier: MIT
#include "broker_url.h"

#include <glib.h>

namespace tools_common {

// Splits a broker URL into host, port and TLS flag, and tells whether a host is on this machine.
// The scheme is read first and sets the flag and the default port; host and port are then
// separated, and an explicit port replaces the default. The host is stored last, once all checks
// have passed, so the result counts only when the returned message is empty.
bool parse_port(std::string_view text, int &port) {
  // Five digits keep value at 99999 or less, so it cannot overflow: "00080" reads as 80, "000080"
  // is refused.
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

std::string parse_broker_url(std::string_view url, BrokerUrl &broker) {
  const std::string problem = "--broker wants mqtt://HOST:PORT or mqtts://HOST:PORT, not '" + std::string{url} + "'";
  if (url.substr(0, 7) == "mqtt://") {
    url.remove_prefix(7);
    broker.tls = false;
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
  // Brackets keep the colons of an IPv6 address apart from the port's: "[::1]:1884" gives host
  // "::1" and port "1884".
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

bool is_loopback_host(const std::string &host) {
  if (host == "localhost" || host == "::1") return true;
  // The prefix alone would also take a name such as "127.example.org", which can resolve to
  // another machine.
  return host.compare(0, 4, "127.") == 0 && g_hostname_is_ip_address(host.c_str());
}

}  // namespace tools_common
