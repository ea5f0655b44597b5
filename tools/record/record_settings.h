/* SPDX-License-Identifier: MIT */
// The recorder's settings: its command line, over the configuration file
// (a GKeyFile, private like the bridge's, as it may hold a password):
//
//   [record]
//   broker=URL   topic-prefix=P   database=URI   client-id=ID
//   group=NAME   keep=DAYS
//   [broker]
//   username=...   password=...   ca-file=PATH   cert-file=PATH   key-file=PATH
#ifndef CONFIGURATION_EVENT_RECORD_SETTINGS_H
#define CONFIGURATION_EVENT_RECORD_SETTINGS_H

#include "command_line.h"  // common/
#include "mqtt_session.h"  // tools/mqtt

#include <glib.h>

#include <string>

namespace record {

struct RecordSettings {
  mqtt::BrokerSettings broker;
  std::string topic_prefix;
  std::string database;  // a store URI
  std::string group;     // "": a subscription of its own
  guint keep_days = 0;   // 0: keep every event
};

inline constexpr const char *program = "configuration-event record";

// argv holds the arguments after "record". Returns an empty message on
// success, else what is wrong, for a usage error; prints the help and
// exits on --help.
std::string parse_arguments(int argc, char **argv, RecordSettings &settings, std::string &config_file);

// Fills in what the command line left open from the configuration file
// ("" for none) and the defaults, and checks the whole.
bool load_configuration(const std::string &config_file, RecordSettings &settings, GError **error);

// P/# or, in a group, $share/NAME/P/#.
std::string topic_filter(const RecordSettings &settings);

}  // namespace record

#endif  // CONFIGURATION_EVENT_RECORD_SETTINGS_H
