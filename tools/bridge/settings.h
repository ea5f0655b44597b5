/* SPDX-License-Identifier: MIT */
// The bridge's settings: its command line, and the configuration file
// (a GKeyFile) that holds what must not appear in a process's arguments:
//
//   [bridge]
//   broker=URL          device-id=ID          topic-prefix=P
//   [broker]
//   username=...        password=...
//   ca-file=PATH        cert-file=PATH        key-file=PATH
//   [outbox]
//   dir=PATH            max-bytes=BYTES
//   [state]
//   publish=true|false  max-entries=N
//
// The file, and the key file it names, are refused when others may read
// them or anyone but their owner may write them.
#ifndef CONFIGURATION_EVENT_BRIDGE_SETTINGS_H
#define CONFIGURATION_EVENT_BRIDGE_SETTINGS_H

#include "command_line.h"  // common/
#include "mqtt_session.h"  // tools/mqtt

#include <glib.h>

#include <cstddef>
#include <string>

namespace bridge {

using mqtt::BrokerSettings;
using mqtt::MqttSession;
using mqtt::SessionListener;

struct Settings {
  BrokerSettings broker;
  std::string device_id;
  std::string topic_prefix = "configuration-event";
  bool topic_prefix_given = false;
  command_line::Bus bus;
  std::string outbox_dir;
  guint64 outbox_max_bytes = 0;
  bool publish_state = true;
  std::size_t state_max_entries = 4096;  // per source
};

inline constexpr const char *program = "configuration-event bridge";

// argv holds the arguments after "bridge". Returns an empty message on
// success, else what is wrong, for a usage error; prints the help and
// exits on --help.
std::string parse_arguments(int argc, char **argv, Settings &settings, std::string &config_file);

// Reads the configuration file ("" for none) into settings and fills in
// the defaults.
bool load_configuration(const std::string &config_file, Settings &settings, GError **error);

// Where the outbox lives unless configured: /var/lib/configuration-event/
// bridge for root, else $XDG_STATE_HOME/configuration-event/bridge.
std::string default_outbox_dir();

}  // namespace bridge

#endif  // CONFIGURATION_EVENT_BRIDGE_SETTINGS_H
