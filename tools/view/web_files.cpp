// SPDX-License-Identifier: MIT
#include "web_files.h"

#include <glib.h>

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <string_view>

namespace view {
namespace {

// Maps a request path to a regular file under one directory and picks a content type from the
// file's name. The constructor resolves the directory once; resolve() then cleans the path as
// text, resolves links on disk and compares the result with that stored root. An empty string
// means refusal or failure at each stage.
struct Free {
  void operator()(char *text) const noexcept { std::free(text); }
};

std::string real_path(const std::string &path) {
  // With a null buffer realpath allocates the result, so it must be released with free, not
  // delete.
  const std::unique_ptr<char, Free> resolved{realpath(path.c_str(), nullptr)};
  return resolved ? resolved.get() : "";
}

// The decoded path's segments joined again, or "" when one is refused.
// An encoded "/" or NUL is refused by the decoding itself.
std::string clean_relative(const std::string &request_path) {
  gchar *const decoded = g_uri_unescape_string(request_path.c_str(), "/");
  if (decoded == nullptr) return "";
  const std::string text = decoded;
  g_free(decoded);
  std::string relative;
  std::size_t start = 0;
  // Empty segments are dropped, so "/a//b/" becomes "a/b"; at the last segment end is text.size(),
  // and start then passes it and ends the loop.
  while (start <= text.size()) {
    const std::size_t end = std::min(text.find('/', start), text.size());
    const std::string_view segment{text.data() + start, end - start};
    if (!segment.empty()) {
      // Testing after decoding means "%2e%2e" is caught like "..".
      if (segment.front() == '.' || segment.find('\\') != std::string_view::npos) return "";
      if (!relative.empty()) relative += '/';
      relative += segment;
    }
    start = end + 1;
  }
  return relative;
}

bool regular_file(const std::string &path) {
  struct stat status {};
  return stat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode);
}

}  // namespace

WebFiles::WebFiles(const std::string &dir) : root_(real_path(dir)) {}

std::string WebFiles::resolve(const std::string &request_path) const {
  if (root_.empty() || request_path.empty() || request_path.front() != '/') return "";
  const std::string relative = request_path == "/" ? "index.html" : clean_relative(request_path);
  if (relative.empty()) return "";
  const std::string file = real_path(root_ + "/" + relative);
  // The added slash keeps a root of /srv/www from matching /srv/www-old/x; an empty file, from a
  // failed lookup, also fails this comparison.
  if (file.compare(0, root_.size() + 1, root_ + "/") != 0 || !regular_file(file)) return "";
  return file;
}

const char *content_type(const std::string &file) {
  struct Type {
    const char *extension;
    const char *type;
  };
  static constexpr Type types[] = {
      {".html", "text/html; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".json", "application/json"},
      {".map", "application/json"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".ico", "image/x-icon"},
      {".txt", "text/plain; charset=utf-8"},
      {".woff2", "font/woff2"},
      {".webmanifest", "application/manifest+json"},
  };
  // Only the ending counts, case-sensitively: "app.js.map" gets the .map type.
  for (const Type &type : types)
    if (g_str_has_suffix(file.c_str(), type.extension)) return type.type;
  return "application/octet-stream";
}

}  // namespace view
