/* SPDX-License-Identifier: MIT */
// The two backends behind open_store().
#ifndef CONFIGURATION_EVENT_RECORD_BACKENDS_H
#define CONFIGURATION_EVENT_RECORD_BACKENDS_H

#include "store.h"

#include <chrono>
#include <memory>
#include <optional>
#include <string>

namespace record {

// The longest a reader's statement may run, like PostgreSQL readers'
// statement_timeout.
inline constexpr std::chrono::milliseconds reader_query_bound{5000};

// name: the URI as it may be shown. read_bound: the readers' bound, none
// when nullopt (the store's test passes a shorter one).
std::unique_ptr<Store> open_sqlite_store(const std::string &path, const std::string &name, Access access,
                                         GError **error,
                                         std::optional<std::chrono::milliseconds> read_bound = reader_query_bound);
std::unique_ptr<Store> open_postgres_store(const std::string &conninfo, const std::string &name, Access access,
                                           GError **error, ReadBound bound = ReadBound::bounded);

// shown: the URI with the passwords that its text patterns find masked.
// Returns it if libpq's own reading of the URI finds no secret left in it;
// else the options libpq read, every secret one (password, sslpassword,
// ...) masked; a URI libpq cannot read is not shown at all.
std::string redacted_postgres_uri(const std::string &uri, const std::string &shown);

}  // namespace record

#endif  // CONFIGURATION_EVENT_RECORD_BACKENDS_H
