/* SPDX-License-Identifier: MIT */
// The page's files, read-only from one directory: a request path maps to
// a regular file inside it or to nothing. No listing, no dot files, no
// ".." (also percent-encoded), no symbolic link that leads out.
#ifndef CONFIGURATION_EVENT_VIEW_WEB_FILES_H
#define CONFIGURATION_EVENT_VIEW_WEB_FILES_H

#include <string>

namespace view {

class WebFiles {
 public:
  // dir must exist; root() is "" otherwise.
  explicit WebFiles(const std::string &dir);

  const std::string &root() const { return root_; }

  // The file a request path (as it came, percent-encoded) names, or "".
  // "/" is index.html.
  std::string resolve(const std::string &request_path) const;

 private:
  std::string root_;  // the real path, no symbolic links
};

// The Content-Type for a file's name, by its extension.
const char *content_type(const std::string &file);

}  // namespace view

#endif  // CONFIGURATION_EVENT_VIEW_WEB_FILES_H
