// SPDX-License-Identifier: MIT
#include "backends.h"
#include "store.h"

#include <unistd.h>

#include <regex>

G_DEFINE_QUARK(record-store-error-quark, record_store_error)

namespace record {
namespace {

bool starts_with(const std::string &text, const char *prefix) { return text.rfind(prefix, 0) == 0; }

bool is_postgres(const std::string &uri) {
  return starts_with(uri, "postgresql://") || starts_with(uri, "postgres://") || uri.find('=') != std::string::npos;
}

}  // namespace

GQuark store_error_quark() { return record_store_error_quark(); }

std::unique_ptr<Store> open_store(const std::string &uri, Access access, GError **error, ReadBound bound) {
  const std::string name = redacted_uri(uri);
  if (starts_with(uri, "sqlite:"))
    return open_sqlite_store(uri.substr(7), name, access, error,
                             bound == ReadBound::bounded ? std::optional{reader_query_bound} : std::nullopt);
  if (is_postgres(uri)) return open_postgres_store(uri, name, access, error, bound);
  g_set_error(error, RECORD_STORE_ERROR, static_cast<int>(StoreError::invalid),
              "unknown database URI \"%s\": use sqlite:PATH or a PostgreSQL connection string "
              "(postgresql://HOST/DATABASE or \"host=HOST dbname=DATABASE\")",
              name.c_str());
  return nullptr;
}

std::string default_database_uri() {
  const std::string base = geteuid() == 0 ? "/var/lib" : g_get_user_state_dir();
  return "sqlite:" + base + "/configuration-event/record/events.sqlite";
}

std::string redacted_uri(const std::string &uri) {
  if (starts_with(uri, "sqlite:")) return uri;
  // postgresql://USER:PASSWORD@HOST, ?password=... or &password=..., and
  // password=... of the keyword form, quoted or not.
  static const std::regex user_info{R"(^(postgres(?:ql)?://[^:/?#@]*:)[^@/?#]*@)"};
  static const std::regex parameter{R"(([?&]password=)[^&#]*)"};
  static const std::regex keyword{R"((^|\s)(password\s*=\s*)('(?:[^'\\]|\\.)*'|\S*))"};
  // Anything else before an '@' may hold a password that is not encoded
  // as it should be ("u:p/w@host"): all of it masked.
  static const std::regex any_user_info{R"(^(postgres(?:ql)?://)[^@]*:[^@]*@)"};
  std::string redacted = std::regex_replace(uri, user_info, "$1***@");
  if (redacted.find("***@") == std::string::npos) redacted = std::regex_replace(redacted, any_user_info, "$1***@");
  redacted = std::regex_replace(redacted, parameter, "$1***");
  if (!starts_with(redacted, "postgres")) redacted = std::regex_replace(redacted, keyword, "$1$2***");
  return redacted_postgres_uri(uri, redacted);
}

}  // namespace record
