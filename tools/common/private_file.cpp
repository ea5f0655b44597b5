// SPDX-License-Identifier: MIT
#include "private_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace tools_common {
namespace {

// Reads configuration files and vets key files, refusing those whose mode lets others read or
// anyone but the owner write. A configuration file is opened, checked through its descriptor, read
// whole and then parsed as a GKeyFile; a key file is only checked by path, not read. Failures
// return false with the GError set.
bool check_private(const std::string &path, const struct stat &status, const char *what, GError **error) {
  // Reading by the group is allowed: 0640 passes, while 0644 fails on S_IROTH and 0660 on S_IWGRP.
  if ((status.st_mode & (S_IROTH | S_IWOTH | S_IWGRP)) == 0) return true;
  g_set_error(error, G_FILE_ERROR, G_FILE_ERROR_PERM,
              "refusing the %s %s: it is mode %04o; others must not read it and only its owner may write it "
              "(chmod o-rwx,g-w)",
              what, path.c_str(), static_cast<unsigned>(status.st_mode & 07777));
  return false;
}

bool read_all(int fd, const std::string &path, std::string &text, GError **error) {
  char buffer[4096];
  ssize_t got = 0;
  while ((got = read(fd, buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<std::size_t>(got));
  if (got == 0) return true;
  // Saved at once, since later calls may change errno before the message is built.
  const int code = errno;
  g_set_error(error, G_FILE_ERROR, g_file_error_from_errno(code), "cannot read %s: %s", path.c_str(), g_strerror(code));
  return false;
}

}  // namespace

bool read_private_file(const std::string &path, std::string &text, GError **error) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) {
    const int code = errno;
    g_set_error(error, G_FILE_ERROR, g_file_error_from_errno(code), "cannot open the configuration file %s: %s",
                path.c_str(), g_strerror(code));
    return false;
  }
  struct stat status {};
  // The check uses the open descriptor, so the mode belongs to the very file that is read, even if
  // the path is replaced in between.
  bool read_ok = fstat(fd, &status) == 0 && S_ISREG(status.st_mode);
  if (!read_ok)
    g_set_error(error, G_FILE_ERROR, G_FILE_ERROR_INVAL, "the configuration file %s is not a regular file",
                path.c_str());
  else
    read_ok = check_private(path, status, "configuration file", error) && read_all(fd, path, text, error);
  // Each outcome after a successful open passes here, so the descriptor is closed on failure too.
  close(fd);
  return read_ok;
}

bool load_private_key_file(const std::string &path, GKeyFile *file, GError **error) {
  std::string text;
  if (!read_private_file(path, text, error)) return false;
  GError *raw = nullptr;
  if (g_key_file_load_from_data(file, text.data(), text.size(), G_KEY_FILE_NONE, &raw)) return true;
  // GLib's own message does not know the path, so a new error is built around it; raw stays ours
  // and is freed after its text is copied.
  g_set_error(error, G_KEY_FILE_ERROR, raw->code, "%s: %s", path.c_str(), raw->message);
  g_error_free(raw);
  return false;
}

std::string key_file_string(GKeyFile *file, const char *group, const char *key) {
  // The error is not asked for: a missing group or key gives NULL and so "", the same as a key set
  // to nothing.
  gchar *const value = g_key_file_get_string(file, group, key, nullptr);
  std::string text = value != nullptr ? value : "";
  g_free(value);
  return text;
}

bool invalid_setting(GError **error, const std::string &message) {
  // The "%s" keeps a percent sign inside message from being read as a format.
  g_set_error(error, G_KEY_FILE_ERROR, G_KEY_FILE_ERROR_INVALID_VALUE, "%s", message.c_str());
  return false;
}

bool check_key_file(const std::string &path, GError **error) {
  struct stat status {};
  // stat follows symbolic links, so the mode judged is the target's, not the link's.
  if (stat(path.c_str(), &status) != 0) {
    const int code = errno;
    g_set_error(error, G_FILE_ERROR, g_file_error_from_errno(code), "cannot use the key file %s: %s", path.c_str(),
                g_strerror(code));
    return false;
  }
  return check_private(path, status, "key file", error);
}

}  // namespace tools_common
