/* SPDX-License-Identifier: MIT */
// The backends the store's tests run on, and what a test needs beside the
// store: a fresh database, and raw statements to set one up by hand.
#ifndef CONFIGURATION_EVENT_STORE_TEST_BACKENDS_H
#define CONFIGURATION_EVENT_STORE_TEST_BACKENDS_H

#include "process_harness.h"
#include "schema.h"

#include <string>
#include <vector>

namespace store_test {

enum class Backend { sqlite, postgres };

std::vector<Backend> backends();
std::string name(Backend backend);
const record::schema::Dialect &dialect(Backend backend);

// Once per suite: the servers the backends started.
void stop_servers();

// A URI of a database no other test uses ("" and why if none could be
// made); SQLite's file lives in dir.
std::string new_database(Backend backend, const process_harness::TempDir &dir, std::string *why);

// Runs sql on the database at uri; "" or why it failed.
std::string execute(Backend backend, const std::string &uri, const std::string &sql);

// An event row as the first schema has it (device "old", payload "{}").
std::string insert_first_schema_event(Backend backend);

}  // namespace store_test

#endif  // CONFIGURATION_EVENT_STORE_TEST_BACKENDS_H
