// SPDX-License-Identifier: MIT
// Memory per declaration, as a new user meets it: a handle with an owned
// producer on the default service, N declarations made before the main loop
// runs. Pending is once the producer is ready and has been handed every
// declaration, none of them confirmed yet; settled is once the main loop has
// run every completion. Bytes are the heap in use (malloc's own headers and
// rounding included, as mallinfo2 counts them), blocks the allocations
// live. The same declarations given to a producer directly, each freed
// right after its declare, are the baseline: the difference is the
// library's. Each side runs in a process of its own. Exits non-zero when
// a declaration takes more than 1 KiB pending or 600 B settled.
// Usage: configuration_event_memory [N]   (default 100000)
#include "allocation_count.h"
#include "configuration_event.h"
#include "local_event_service.h"

#include <malloc.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace configuration_event::bench {
namespace {

constexpr double pending_aim = 1024;
constexpr double settled_aim = 600;

struct Usage {
  double bytes = 0;  // heap in use, malloc's own headers included
  long blocks = 0;
};

Usage heap_now() {
  const struct mallinfo2 info = mallinfo2();
  return {static_cast<double>(info.uordblks + info.hblkhd), allocation_count_live()};
}

long status_kib(const char *field) {
  FILE *const status = std::fopen("/proc/self/status", "r");
  if (status == nullptr) return 0;
  char line[256];
  long kib = 0;
  const std::size_t length = std::strlen(field);
  while (std::fgets(line, sizeof line, status) != nullptr)
    if (std::strncmp(line, field, length) == 0) kib = std::atol(line + length);
  std::fclose(status);
  return kib;
}

struct Figures {
  Usage pending;
  Usage settled;
  long peak_kib = 0;
  long settled_kib = 0;
};

Usage per_declaration(const Usage &after, const Usage &before, long count) {
  return {(after.bytes - before.bytes) / static_cast<double>(count),
          (after.blocks - before.blocks) / count};
}

void run_main_loop() {
  while (g_main_context_pending(nullptr)) g_main_context_iteration(nullptr, FALSE);
}

std::string object_name(long index) { return "object" + std::to_string(index); }

Figures through_library(long count) {
  ConfigurationEvent *const handle = configuration_event_new(nullptr, nullptr);
  const Usage before = heap_now();
  for (long i = 0; i < count; ++i)
    configuration_event_declare(handle, "bench", object_name(i).c_str(), "settings", nullptr);
  // The ready completion is the first: it hands every declaration over.
  g_main_context_iteration(nullptr, FALSE);
  Figures figures;
  figures.pending = per_declaration(heap_now(), before, count);
  run_main_loop();
  figures.settled = per_declaration(heap_now(), before, count);
  figures.peak_kib = status_kib("VmHWM:");
  figures.settled_kib = status_kib("VmRSS:");
  return figures;
}

// What the library declares for one source, made by hand.
EventDeclaration *source_declaration(const char *object) {
  EventDeclaration *const declaration = event_declaration_new(EVENT_DECLARATION_LAYOUT_V1);
  event_declaration_add_key_value(declaration, "topic0", "Device", EVENT_VALUE_TYPE_STRING);
  event_declaration_add_key_value(declaration, "topic1", "Configuration", EVENT_VALUE_TYPE_STRING);
  event_declaration_set_name_space(declaration, "topic0", "tns1");
  event_declaration_set_name_space(declaration, "topic1", "tnsvulp");
  event_declaration_add_key_tag(declaration, "topic1", "isApplicationData");
  event_declaration_add_key_value(declaration, "service", "bench", EVENT_VALUE_TYPE_STRING);
  event_declaration_add_key_value(declaration, "object", object, EVENT_VALUE_TYPE_STRING);
  event_declaration_add_key_value(declaration, "interface", "settings", EVENT_VALUE_TYPE_STRING);
  event_declaration_set_nice_names(declaration, "topic1", nullptr, "Configuration");
  event_declaration_set_nice_names(declaration, "service", "Service", nullptr);
  event_declaration_set_nice_names(declaration, "object", "Object", nullptr);
  event_declaration_set_nice_names(declaration, "interface", "Interface", nullptr);
  for (const char *key : {"id", "type", "configuration_changes", "configuration_data"})
    event_declaration_add_key(declaration, key, EVENT_VALUE_TYPE_STRING);
  event_declaration_set_nice_names(declaration, "id", "Id", nullptr);
  event_declaration_set_nice_names(declaration, "configuration_changes", "Configuration changes", nullptr);
  event_declaration_set_nice_names(declaration, "configuration_data", "Configuration data", nullptr);
  event_declaration_add_key_tag(declaration, "service", "onvif-source");
  event_declaration_add_key_tag(declaration, "configuration_data", "onvif-data");
  return declaration;
}

Figures producer_alone(long count) {
  const auto on_declared = [](AsyncProducer *, gpointer, guint32) {};
  AsyncProducer *const producer = async_producer_new(nullptr, nullptr, nullptr, nullptr);
  const Usage before = heap_now();
  for (long i = 0; i < count; ++i) {
    EventDeclaration *const declaration = source_declaration(object_name(i).c_str());
    async_producer_declare(producer, declaration, nullptr, on_declared, nullptr, nullptr);
    event_declaration_free(declaration);
  }
  Figures figures;
  figures.pending = per_declaration(heap_now(), before, count);
  run_main_loop();
  figures.settled = per_declaration(heap_now(), before, count);
  figures.peak_kib = status_kib("VmHWM:");
  figures.settled_kib = status_kib("VmRSS:");
  return figures;
}

// Runs side in a child process and reads back its figures.
Figures in_child(Figures (*side)(long), long count) {
  int pipe_ends[2];
  Figures figures;
  if (pipe(pipe_ends) != 0) return figures;
  const pid_t child = fork();
  if (child == 0) {
    const Figures measured = side(count);
    const bool written = write(pipe_ends[1], &measured, sizeof measured) == static_cast<ssize_t>(sizeof measured);
    _exit(written ? EXIT_SUCCESS : EXIT_FAILURE);
  }
  close(pipe_ends[1]);
  if (child < 0 || read(pipe_ends[0], &figures, sizeof figures) != static_cast<ssize_t>(sizeof figures))
    figures = Figures{};
  close(pipe_ends[0]);
  if (child > 0) waitpid(child, nullptr, 0);
  return figures;
}

void print_row(const char *name, const Usage &usage, double aim = 0) {
  std::printf("  %-34s %8.0f B %6ld", name, usage.bytes, usage.blocks);
  if (aim > 0) std::printf("   aim %4.0f B: %s", aim, usage.bytes <= aim ? "ok" : "ABOVE");
  std::printf("\n");
}

}  // namespace

int run(long count) {
  const Figures library = in_child(through_library, count);
  const Figures producer = in_child(producer_alone, count);
  const Usage own_pending{library.pending.bytes - producer.pending.bytes,
                          library.pending.blocks - producer.pending.blocks};
  const Usage own_settled{library.settled.bytes - producer.settled.bytes,
                          library.settled.blocks - producer.settled.blocks};
  std::printf("memory per declaration, %ld declarations   %8s %9s\n", count, "bytes", "blocks");
  print_row("pending, through the library", library.pending, pending_aim);
  print_row("pending, the producer alone", producer.pending);
  print_row("pending, the library's own", own_pending);
  print_row("settled, through the library", library.settled, settled_aim);
  print_row("settled, the producer alone", producer.settled);
  print_row("settled, the library's own", own_settled);
  std::printf("  peak RSS through the library       %8.1f MB\n", library.peak_kib / 1024.0);
  std::printf("  RSS once settled                   %8.1f MB\n", library.settled_kib / 1024.0);
  const bool within = library.pending.bytes > 0 && library.pending.bytes <= pending_aim &&
                      library.settled.bytes <= settled_aim;
  return within ? EXIT_SUCCESS : EXIT_FAILURE;
}

}  // namespace configuration_event::bench

int main(int argc, char **argv) {
  // GLib's slice allocator would hide allocations in its own slabs.
  setenv("G_SLICE", "always-malloc", 1);
  const long count = argc > 1 ? std::atol(argv[1]) : 100000;
  if (count <= 0) {
    std::fprintf(stderr, "usage: %s [COUNT]\n", argv[0]);
    return EXIT_FAILURE;
  }
  return configuration_event::bench::run(count);
}
