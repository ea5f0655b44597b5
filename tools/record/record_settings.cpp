// SPDX-License-Identifier: MIT
#include "record_settings.h"

#include "broker_config.h"  // tools/mqtt
#include "glib_owned.h"     // tools/common
#include "private_file.h"   // tools/common
#include "store.h"

#include <string_view>

namespace record {
namespace {

using tools_common::KeyFilePtr;

// 36600 days. The bound also keeps the recorder's cutoff in range: 36600 days in microseconds is
// about 3.2e15, far inside a gint64.
constexpr guint max_keep_days = 100 * 366;

constexpr const char *summary =
    "Subscribes to P/# (QoS 1, a persistent session as ID) and stores every\n"
    "event the bridges publish, and the latest layout, state, device and\n"
    "status, in the database at URI. A message is acknowledged once it is\n"
    "stored. Recorders in one --group share the stream ($share/NAME/P/#).\n"
    "Events older than DAYS are deleted, every 5 minutes, folded first into each\n"
    "source's baseline. Credentials and TLS files come from the configuration\n"
    "file; see docs/record.md. --broker is required unless the configuration\n"
    "file gives it.";

// Leaves days untouched on failure. 0 is refused because keep_days uses it for "keep every event",
// so a typed 0 cannot silently turn deletion off.
bool parse_days(std::string_view text, guint &days) {
  guint64 value = 0;
  // The length is checked first, so leading zeros count too: "000030" is 30, "0000030" is refused.
  // GLib then takes plain digits only, without sign or spaces, and applies the range: "36600"
  // passes, "36601" does not. The copy gives it the terminating NUL a string_view need not have.
  if (text.empty() || text.size() > 6 ||
      !g_ascii_string_to_unsigned(std::string{text}.c_str(), 10, 1, max_keep_days, &value, nullptr))
    return false;
  days = static_cast<guint>(value);
  return true;
}

// Only what the command line left open.
void fill(std::string &setting, GKeyFile *file, const char *key) {
  // Empty stands for "not given", so an option passed as an empty string also falls through to the
  // file, and then to the default.
  if (setting.empty()) setting = tools_common::key_file_string(file, "record", key);
}

// Settings that must be parsed before they fit RecordSettings; they wait here as text.
struct FileSettings {
  std::string broker_url;
  std::string keep;
};

// Expects settings to hold the command line's values already: each step below fills only what is
// still empty or 0.
bool read_configuration(const std::string &path, RecordSettings &settings, FileSettings &found, GError **error) {
  const KeyFilePtr file{g_key_file_new()};
  if (!tools_common::load_private_key_file(path, file.get(), error)) return false;
  GKeyFile *const keys = file.get();
  fill(found.broker_url, keys, "broker");
  fill(settings.topic_prefix, keys, "topic-prefix");
  fill(settings.database, keys, "database");
  fill(settings.broker.client_id, keys, "client-id");
  fill(settings.group, keys, "group");
  fill(found.keep, keys, "keep");
  // With --keep given, the file's keep is not even parsed, so a bad one there raises no error.
  if (settings.keep_days == 0 && !found.keep.empty() && !parse_days(found.keep, settings.keep_days))
    return tools_common::invalid_setting(error, path + ": [record] keep must be a number of days, at least 1");
  // A host already set means --broker was given, and the file's URL is then ignored as a whole.
  if (settings.broker.host.empty() && !found.broker_url.empty()) {
    const std::string problem = mqtt::parse_broker(found.broker_url, settings.broker);
    if (!problem.empty()) return tools_common::invalid_setting(error, path + ": [record] broker: " + problem);
  }
  // Runs wherever the URL came from, so --broker can be combined with credentials kept in the
  // file.
  return mqtt::read_broker_group(keys, path, settings.broker, error);
}

// The same after each restart on a host, so the broker finds the persistent session again. Two
// recorders on one host need explicit ids: a broker drops the older connection when a second one
// arrives under the same id.
std::string default_client_id() { return std::string{"configuration-event-record-"} + g_get_host_name(); }

// A '/' in a group name would shift the shared filter: with group "a/b", "$share/a/b/P/#" means
// group "a" on the topics "b/P/#".
bool one_level(const std::string &name) { return mqtt::valid_topic(name) && name.find('/') == std::string::npos; }

}  // namespace

// Must run before load_configuration, since it overwrites the text settings, with empty strings
// for options left out.
std::string parse_arguments(int argc, char **argv, RecordSettings &settings, std::string &config_file) {
  command_line::Parser parser{program, nullptr, summary};
  command_line::Text broker;
  command_line::Text topic_prefix;
  command_line::Text database;
  command_line::Text config;
  command_line::Text client_id;
  command_line::Text group;
  command_line::Text keep;
  parser.add({
      command_line::text_entry("broker", broker, "The broker: mqtt://HOST[:PORT], mqtts://HOST[:PORT] for TLS",
                               "URL"),
      command_line::text_entry("topic-prefix", topic_prefix, "The topics' prefix (configuration-event)", "P"),
      command_line::text_entry("database", database,
                               "sqlite:PATH or a PostgreSQL connection string (a SQLite file in the state "
                               "directory)",
                               "URI"),
      command_line::text_entry("config", config, "The configuration file: credentials, TLS files, defaults", "FILE"),
      command_line::text_entry("client-id", client_id,
                               "The persistent session's client id (configuration-event-record-HOSTNAME)", "ID"),
      command_line::text_entry("group", group, "Share the stream with the recorders of group NAME", "NAME"),
      command_line::text_entry("keep", keep, "Delete events received more than DAYS ago", "DAYS"),
  });
  const std::string problem = parser.parse(argc, argv);
  if (!problem.empty()) return problem;
  if (broker.given()) {
    const std::string wrong = mqtt::parse_broker(broker.str(), settings.broker);
    if (!wrong.empty()) return wrong;
  }
  if (keep.given() && !parse_days(keep.str(), settings.keep_days)) return "--keep wants a number of days, at least 1";
  settings.topic_prefix = topic_prefix.str();
  settings.database = database.str();
  config_file = config.str();
  settings.broker.client_id = client_id.str();
  settings.group = group.str();
  // With a configuration file the broker may still come from there, so load_configuration repeats
  // this check after reading it.
  if (settings.broker.host.empty() && config_file.empty()) return "--broker is required";
  return {};
}

// Precedence comes from the order: command line, then file, then defaults, each filling only gaps.
// The checks follow, so they cover values from all three.
bool load_configuration(const std::string &config_file, RecordSettings &settings, GError **error) {
  FileSettings found;
  if (!config_file.empty() && !read_configuration(config_file, settings, found, error)) return false;
  if (settings.broker.host.empty())
    return tools_common::invalid_setting(error, "no broker: give --broker or [record] broker");
  if (settings.topic_prefix.empty()) settings.topic_prefix = "configuration-event";
  if (settings.database.empty()) settings.database = default_database_uri();
  if (settings.broker.client_id.empty()) settings.broker.client_id = default_client_id();
  if (!mqtt::valid_topic(settings.topic_prefix))
    return tools_common::invalid_setting(error,
                                         "--topic-prefix must be a topic without '+', '#' or control characters");
  if (!settings.group.empty() && !one_level(settings.group))
    return tools_common::invalid_setting(error,
                                         "--group must be one topic level: no '/', '+', '#' or control characters");
  // MQTT sends the client id with a two-byte length, hence at most 65535 bytes.
  if (!g_utf8_validate(settings.broker.client_id.c_str(), -1, nullptr) || settings.broker.client_id.size() > 65535)
    return tools_common::invalid_setting(error, "--client-id must be UTF-8 text");
  // The broker keeps what this recorder has not acknowledged under its id.
  settings.broker.clean_session = false;
  // Ties the acknowledgements to the recorder's commit; without the hold, a message could be
  // acknowledged and then lost before it is stored.
  settings.broker.hold_acknowledgements = true;
  // Built only now because the filter needs the final prefix and group.
  settings.broker.subscriptions = {topic_filter(settings)};
  settings.broker.log_domain = G_LOG_DOMAIN;
  return true;
}

// Group "g" and prefix "configuration-event" give "$share/g/configuration-event/#". The broker
// delivers messages under their plain topics, without the "$share/g/" part, so ingest is given the
// prefix alone.
std::string topic_filter(const RecordSettings &settings) {
  const std::string filter = settings.topic_prefix + "/#";
  return settings.group.empty() ? filter : "$share/" + settings.group + "/" + filter;
}

}  // namespace record
