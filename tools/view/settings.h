/* SPDX-License-Identifier: MIT */
// The view's settings: its command line, over the configuration file (a
// GKeyFile, private like the bridge's) that the service reads alone:
//
//   [view]
//   broker=mqtts://HOST:PORT   listen=ADDRESS:PORT   topic-prefix=P
//   web-dir=DIR   max-clients=N   certificate=FILE   key=FILE
//   origins=https://NAME:PORT;...   (pages elsewhere that may use the relay)
//   database=URI   (the recorder's, read-only: the page's history)
//   [broker]
//   ca-file=PATH   cert-file=PATH   key-file=PATH
//
// A listening address that is not loopback needs [view] certificate and key.
#ifndef CONFIGURATION_EVENT_VIEW_SETTINGS_H
#define CONFIGURATION_EVENT_VIEW_SETTINGS_H

#include "broker_url.h"    // tools/common
#include "command_line.h"  // common/

#include <glib.h>

#include <string>
#include <vector>

namespace view {

struct Settings {
  tools_common::BrokerUrl broker;
  std::string broker_url;
  std::string ca_file;  // "" with mqtts://: the system's CAs
  std::string client_cert_file;
  std::string client_key_file;
  std::string listen;  // ADDRESS:PORT
  std::string listen_host;
  int listen_port = 0;  // 0: any free port
  bool listen_loopback = true;
  std::string topic_prefix;
  std::string web_dir;
  guint max_clients = 0;
  std::string certificate_file;  // with key_file: HTTPS and WSS
  std::string key_file;
  // Besides the view's own address (and localhost's, on loopback): the
  // origins of pages that may open the relay, as browsers send them.
  std::vector<std::string> origins;
  // The recorder's database, read-only; "" for none (no history API).
  std::string database;
};

inline constexpr guint default_max_clients = 64;

inline constexpr const char *program = "configuration-event view";

// argv holds the arguments after "view". Returns an empty message on
// success, else what is wrong, for a usage error; prints the help and
// exits on --help.
std::string parse_arguments(int argc, char **argv, Settings &settings, std::string &config_file);

// Fills in what the command line left open from the configuration file
// ("" for none) and the defaults, and checks the whole.
bool load_configuration(const std::string &config_file, Settings &settings, GError **error);

}  // namespace view

#endif  // CONFIGURATION_EVENT_VIEW_SETTINGS_H
