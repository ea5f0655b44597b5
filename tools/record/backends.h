// The two backends behind open_store().
#ifndef CONFIGURATION_EVENT_RECORD_BACKENDS_H
#define CONFIGURATION_EVENT_RECORD_BACKENDS_H

#include "store.h"

#include <memory>
#include <string>

namespace record {

// name: the URI as it may be shown.
std::unique_ptr<Store> open_sqlite_store(const std::string &path, const std::string &name, Access access,
                                         GError **error);
std::unique_ptr<Store> open_postgres_store(const std::string &conninfo, const std::string &name, Access access,
                                           GError **error);

}  // namespace record

#endif  // CONFIGURATION_EVENT_RECORD_BACKENDS_H
