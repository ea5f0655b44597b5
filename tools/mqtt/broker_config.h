/* SPDX-License-Identifier: MIT */
// The broker as the bridge and the recorder take it: a URL on the command
// line or in their own group, and the [broker] group of their
// configuration file:
//
//   [broker]
//   username=...        password=...
//   ca-file=PATH        cert-file=PATH        key-file=PATH
#ifndef CONFIGURATION_EVENT_MQTT_BROKER_CONFIG_H
#define CONFIGURATION_EVENT_MQTT_BROKER_CONFIG_H

#include "mqtt_session.h"

#include <glib.h>

#include <string>
#include <string_view>

namespace mqtt {

// mqtt[s]://HOST[:PORT] into broker; an empty message on success, else
// what is wrong.
std::string parse_broker(std::string_view url, BrokerSettings &broker);

// A topic one may publish to: not empty, UTF-8, no '+', '#' or control
// characters.
bool valid_topic(const std::string &topic);

// [broker] from file (read from path, which errors name), and the checks
// of the whole: a password needs a username and, off this machine, TLS;
// TLS settings need an mqtts:// broker; a client key is private.
bool read_broker_group(GKeyFile *file, const std::string &path, BrokerSettings &broker, GError **error);

}  // namespace mqtt

#endif  // CONFIGURATION_EVENT_MQTT_BROKER_CONFIG_H
