/* SPDX-License-Identifier: MIT */
// Files that hold secrets (a configuration file with a password, a TLS
// key) stay with their owner: the tools refuse one that others may read or
// anyone but its owner may write.
#ifndef CONFIGURATION_EVENT_TOOLS_PRIVATE_FILE_H
#define CONFIGURATION_EVENT_TOOLS_PRIVATE_FILE_H

#include <glib.h>

#include <string>

namespace tools_common {

// Reads the configuration file at path into text.
bool read_private_file(const std::string &path, std::string &text, GError **error);

// Reads the configuration file at path into file, a GKeyFile; errors
// name the path.
bool load_private_key_file(const std::string &path, GKeyFile *file, GError **error);

// A string setting, "" when the file has none.
std::string key_file_string(GKeyFile *file, const char *group, const char *key);

// Sets a G_KEY_FILE_ERROR_INVALID_VALUE of message; false.
bool invalid_setting(GError **error, const std::string &message);

// The key file at path exists and is private.
bool check_key_file(const std::string &path, GError **error);

}  // namespace tools_common

#endif  // CONFIGURATION_EVENT_TOOLS_PRIVATE_FILE_H
