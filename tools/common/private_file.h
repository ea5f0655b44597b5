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

// The key file at path exists and is private.
bool check_key_file(const std::string &path, GError **error);

}  // namespace tools_common

#endif  // CONFIGURATION_EVENT_TOOLS_PRIVATE_FILE_H
