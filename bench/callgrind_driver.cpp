// Runs one operation a given number of times after a warm-up, for counting
// instructions per operation under callgrind: usage OPERATION COUNT, with
// OPERATION one of send, append, parse; or free or undeclare, which declare
// COUNT sources and then free the handle or undeclare each, for counting
// what those take as the number of declarations grows.
#include "bench.h"
#include "change_string_reference.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace configuration_event::bench {
namespace {

constexpr long warm_up = 1000;

}  // namespace

// Declares count sources, then undeclares each or frees the handle.
int declare_then(const char *operation, long count) {
  PrivateHandle handle;
  local_event_control_set_journal(handle.control(), FALSE);
  std::vector<std::string> objects;
  for (long i = 0; i < count; ++i) objects.push_back("object" + std::to_string(i));
  for (const std::string &object : objects) handle.declare(object.c_str());
  if (std::strcmp(operation, "undeclare") == 0)
    for (const std::string &object : objects) handle.undeclare(object.c_str());
  handle.free_handle();
  return EXIT_SUCCESS;
}

int run(const char *operation, long count) {
  if (std::strcmp(operation, "free") == 0 || std::strcmp(operation, "undeclare") == 0)
    return declare_then(operation, count);
  const PrivateHandle handle;
  handle.declare("eth0");
  const Pairs pairs = make_pairs(Shape::typical);
  const std::string text = write_pairs(pairs, reference_append_pair);
  for (long round = 0; round < warm_up + count; ++round) {
    if (round % 1024 == 0) local_event_control_clear_calls(handle.control());
    if (std::strcmp(operation, "send") == 0) {
      handle.build_change_string(pairs);
      handle.send("eth0", "eth0");
    } else if (std::strcmp(operation, "append") == 0) {
      handle.build_change_string(pairs);
    } else if (std::strcmp(operation, "parse") == 0) {
      g_hash_table_unref(configuration_event_get_hashtable_from_change_string(text.c_str()));
    } else {
      std::fprintf(stderr, "unknown operation %s\n", operation);
      return EXIT_FAILURE;
    }
  }
  return EXIT_SUCCESS;
}

}  // namespace configuration_event::bench

int main(int argc, char **argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s send|append|parse|free|undeclare COUNT\n", argv[0]);
    return EXIT_FAILURE;
  }
  return configuration_event::bench::run(argv[1], std::atol(argv[2]));
}
