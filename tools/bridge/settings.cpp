// SPDX-License-Identifier: MIT
#include "settings.h"

#include "broker_config.h"  // tools/mqtt
#include "outbox.h"
#include "owned.h"
#include "private_file.h"  // tools/common

#include <unistd.h>

#include <cstdlib>

namespace bridge {
namespace {

using mqtt::parse_broker;
using mqtt::valid_topic;

// Gathers the bridge's settings in two steps: parse_arguments reads the command line, then
// load_configuration fills the gaps from the configuration file and the defaults. They must run in
// that order on the same Settings, because an empty or unflagged value is how the second step
// knows that the command line gave none. Identity is checked once its last source has been read:
// right after the arguments without a file, otherwise while reading the file. Problems travel as
// text, empty meaning none, until the file readers turn them into a GError.
constexpr const char *summary =
    "Follows the event service on a D-Bus bus and publishes each event to\n"
    "P/ID/SERVICE/OBJECT/INTERFACE/events (QoS 1, JSON), each declaration's\n"
    "layout, retained, to .../layout, each source's entries, retained, to\n"
    ".../state, \"online\" or \"offline\" to P/ID/status, and the device's version,\n"
    "host and times to P/ID/device. Events wait in an outbox on disk while the\n"
    "broker is away. Credentials, TLS files and the outbox come from the\n"
    "configuration file; see docs/bridge.md. --broker and --device-id are\n"
    "required unless the configuration file gives them.";

// What must be known before anything starts: the broker, the device id and
// the prefix, from the command line or else the configuration file (where,
// when it is not empty, is named in the message).
std::string identity_problem(const Settings &settings, const std::string &where) {
  // The option is always named, the configuration key only when a file was read, so the message
  // offers just the places that apply.
  const auto missing = [&where](const std::string &option, const char *key) {
    if (where.empty()) return option + " is required";
    return option + " is required (or [bridge] " + key + " in the configuration file)";
  };
  if (settings.broker.host.empty()) return missing("--broker", "broker");
  if (settings.device_id.empty()) return missing("--device-id", "device-id");
  // The id becomes one level between the prefix and names such as status, so a slash in it would
  // shift the levels after it.
  if (settings.device_id.find_first_of("/+#") != std::string::npos || !valid_topic(settings.device_id))
    return "--device-id must be one topic level: no '/', '+', '#' or control characters";
  if (!valid_topic(settings.topic_prefix))
    return "--topic-prefix must be a topic without '+', '#' or control characters";
  return {};
}

// [bridge] broker, device-id and topic-prefix, where the command line gave none.
bool read_identity(GKeyFile *file, const std::string &path, Settings &settings, GError **error) {
  // An empty host means that --broker was not given. An empty value in the file is not reported
  // here but left to identity_problem, which says that the broker is missing.
  if (settings.broker.host.empty()) {
    const std::string url = tools_common::key_file_string(file, "bridge", "broker");
    const std::string problem = url.empty() ? std::string{} : parse_broker(url, settings.broker);
    if (!problem.empty()) return tools_common::invalid_setting(error, path + ": [bridge] broker: " + problem);
  }
  if (settings.device_id.empty()) settings.device_id = tools_common::key_file_string(file, "bridge", "device-id");
  // Goes by the flag and not by emptiness, so a prefix from the command line wins and one that
  // neither side sets keeps the value it already has.
  if (!settings.topic_prefix_given && g_key_file_has_key(file, "bridge", "topic-prefix", nullptr))
    settings.topic_prefix = tools_common::key_file_string(file, "bridge", "topic-prefix");
  // Runs after the merge, so it judges the final values, including those that came from the
  // command line.
  const std::string problem = identity_problem(settings, path);
  return problem.empty() || tools_common::invalid_setting(error, path + ": " + problem);
}

// A key that is absent leaves its setting untouched. raw can serve both reads because the first
// returns as soon as it is set, and GLib needs it null at the start of a call.
bool read_state_settings(GKeyFile *file, const std::string &path, Settings &settings, GError **error) {
  GError *raw = nullptr;
  if (g_key_file_has_key(file, "state", "publish", nullptr)) {
    settings.publish_state = g_key_file_get_boolean(file, "state", "publish", &raw);
    if (raw != nullptr) {
      g_error_free(raw);
      return tools_common::invalid_setting(error, path + ": [state] publish must be true or false");
    }
  }
  if (g_key_file_has_key(file, "state", "max-entries", nullptr)) {
    const guint64 entries = g_key_file_get_uint64(file, "state", "max-entries", &raw);
    // raw covers text that is not a number; the range test then admits 1 to 2147483647, so 0 is
    // refused here and does not mean unlimited.
    if (raw != nullptr || entries < 1 || entries > G_MAXINT32) {
      if (raw != nullptr) g_error_free(raw);
      return tools_common::invalid_setting(error,
                                           path + ": [state] max-entries must be a number of entries, at least 1");
    }
    settings.state_max_entries = static_cast<std::size_t>(entries);
  }
  return true;
}

bool read_configuration(const std::string &path, Settings &settings, GError **error) {
  const KeyFilePtr file{g_key_file_new()};
  if (!tools_common::load_private_key_file(path, file.get(), error)) return false;
  if (!read_identity(file.get(), path, settings, error)) return false;
  // --outbox has precedence over the file; if both are empty, load_configuration picks the
  // default.
  if (settings.outbox_dir.empty()) settings.outbox_dir = tools_common::key_file_string(file.get(), "outbox", "dir");
  if (g_key_file_has_key(file.get(), "outbox", "max-bytes", nullptr)) {
    GError *raw = nullptr;
    settings.outbox_max_bytes = g_key_file_get_uint64(file.get(), "outbox", "max-bytes", &raw);
    // There is no command-line option for the size, so the file's value is taken as it is: 4096
    // passes and 4095 is refused. This also keeps 0 free to mean not set in load_configuration.
    if (raw != nullptr || settings.outbox_max_bytes < 4096) {
      if (raw != nullptr) g_error_free(raw);
      return tools_common::invalid_setting(error,
                                           path + ": [outbox] max-bytes must be a number of bytes, at least 4096");
    }
  }
  // The groups are read left to right and the first failure stops the rest, so error is set at
  // most once.
  return read_state_settings(file.get(), path, settings, error) &&
         mqtt::read_broker_group(file.get(), path, settings.broker, error);
}

}  // namespace

// Root gets the system-wide directory, any other effective user one below their own state
// directory, so an unprivileged bridge needs no access to /var/lib.
std::string default_outbox_dir() {
  if (geteuid() == 0) return "/var/lib/configuration-event/bridge";
  const CharPtr path{g_build_filename(g_get_user_state_dir(), "configuration-event", "bridge", nullptr)};
  return path.get();
}

// Returns the text of the first problem, or an empty string. Each step runs only if those before
// it succeeded, so a later one cannot hide the first message.
std::string parse_arguments(int argc, char **argv, Settings &settings, std::string &config_file) {
  command_line::Parser parser{program, nullptr, summary};
  command_line::Text broker;
  command_line::Text device_id;
  command_line::Text topic_prefix;
  command_line::Text config;
  command_line::Text outbox;
  command_line::BusOptions bus;
  parser.add({command_line::text_entry("broker", broker,
                                       "The broker: mqtt://HOST[:PORT] (port 1883), mqtts://HOST[:PORT] for TLS "
                                       "(port 8883)",
                                       "URL"),
              command_line::text_entry("device-id", device_id, "The device's topic level: no '/', '+' or '#'", "ID"),
              command_line::text_entry("topic-prefix", topic_prefix,
                                       "The topics' prefix (configuration-event); no wildcards", "P"),
              command_line::text_entry("config", config,
                                       "The configuration file: credentials, TLS files, the outbox", "FILE"),
              command_line::text_entry("outbox", outbox, "Where events wait while the broker is away", "DIR")});
  parser.add(bus.entries("Follow"));
  std::string problem = parser.parse(argc, argv);
  if (problem.empty()) problem = bus.resolve(settings.bus);
  if (problem.empty() && broker.given()) problem = parse_broker(broker.str(), settings.broker);
  if (!problem.empty()) return problem;
  settings.device_id = device_id.str();
  settings.topic_prefix_given = topic_prefix.given();
  // Assigned only when given, so that the prefix already in settings stays as the default.
  if (topic_prefix.given()) settings.topic_prefix = topic_prefix.str();
  config_file = config.str();
  settings.outbox_dir = outbox.str();
  // A configuration file may name the broker and the device (a unit gives
  // --config alone); they are checked once it has been read.
  return config_file.empty() ? identity_problem(settings, "") : std::string{};
}

// Expects settings as parse_arguments left them. On false they may be partly filled in and should
// not be used.
bool load_configuration(const std::string &config_file, Settings &settings, GError **error) {
  if (!config_file.empty() && !read_configuration(config_file, settings, error)) return false;
  if (settings.outbox_dir.empty()) settings.outbox_dir = default_outbox_dir();
  if (settings.outbox_max_bytes == 0) settings.outbox_max_bytes = Outbox::default_max_bytes;
  BrokerSettings &broker = settings.broker;
  // Built last, because the device id and the prefix may have come from the file.
  broker.client_id = "configuration-event-bridge/" + settings.device_id;
  broker.log_domain = G_LOG_DOMAIN;
  // The broker publishes the will itself when the connection is lost without a proper disconnect.
  // With prefix configuration-event and id dev1 the topic is configuration-event/dev1/status.
  broker.will_topic = settings.topic_prefix + "/" + settings.device_id + "/status";
  broker.will_payload = "offline";
  return true;
}

}  // namespace bridge
