// SPDX-License-Identifier: MIT
#include "bus_source.h"

#include <poll.h>

#include <cstdint>

namespace les::bus {

struct BusSource::Source {
  GSource base;  // first: GLib allocates and frees the whole struct
  sd_bus *bus;
  gpointer fd_tag;
  GIOCondition condition;  // what fd_tag polls for now
  void *owner;
  Failed failed;
};

namespace {

using Source = BusSource::Source;

GIOCondition conditions_for(int events) {
  int condition = 0;
  if (events & POLLIN) condition |= G_IO_IN;
  if (events & POLLOUT) condition |= G_IO_OUT;
  return static_cast<GIOCondition>(condition);
}

// Milliseconds until sd-bus wants to run again: -1 for never, 0 for now.
gint timeout_ms(Source *source) {
  std::uint64_t due_us = 0;
  if (sd_bus_get_timeout(source->bus, &due_us) <= 0 || due_us == UINT64_MAX) return -1;
  const auto now_us = static_cast<std::uint64_t>(g_source_get_time(&source->base));
  if (due_us <= now_us) return 0;
  const std::uint64_t ms = (due_us - now_us + 999) / 1000;
  return ms > G_MAXINT ? G_MAXINT : static_cast<gint>(ms);
}

// A failed source polls nothing and never wakes again.
gboolean prepare(GSource *base, gint *timeout) noexcept {
  auto *source = reinterpret_cast<Source *>(base);
  if (!source->fd_tag) {
    *timeout = -1;
    return FALSE;
  }
  const int events = sd_bus_get_events(source->bus);
  const auto condition =
      static_cast<GIOCondition>((events < 0 ? G_IO_IN : conditions_for(events)) | G_IO_ERR | G_IO_HUP);
  // Modifying the fd wakes the context up: only on a change, or every
  // prepare would end the poll that follows it at once.
  if (condition != source->condition) {
    source->condition = condition;
    g_source_modify_unix_fd(base, source->fd_tag, condition);
  }
  *timeout = timeout_ms(source);
  return *timeout == 0;
}

gboolean check(GSource *base) noexcept {
  auto *source = reinterpret_cast<Source *>(base);
  return source->fd_tag && (g_source_query_unix_fd(base, source->fd_tag) != 0 || timeout_ms(source) == 0);
}

// The connection is unusable: stop polling its fd, then tell the owner,
// who may destroy the source.
void stop_polling(Source *source, int error) {
  g_source_remove_unix_fd(&source->base, source->fd_tag);
  source->fd_tag = nullptr;
  g_source_set_ready_time(&source->base, -1);
  source->failed(source->owner, error);
}

// Messages processed in one dispatch at most: a peer that writes as fast
// as they are read must not keep the context's other sources waiting.
constexpr int max_per_dispatch = 64;

// Until idle, for at most max_per_dispatch rounds (then again in the next
// iteration), or until the source is destroyed by a callback; the
// references keep both alive through a callback that drops their owner.
void process_until_idle(Source *source) {
  g_source_ref(&source->base);
  sd_bus *const bus = sd_bus_ref(source->bus);
  int r = 1;
  for (int round = 0; r > 0 && round < max_per_dispatch && !g_source_is_destroyed(&source->base); ++round)
    r = sd_bus_process(bus, nullptr);
  if (!g_source_is_destroyed(&source->base)) {
    if (r > 0) g_source_set_ready_time(&source->base, 0);
    if (r < 0) stop_polling(source, r);
  }
  sd_bus_unref(bus);
  g_source_unref(&source->base);
}

gboolean dispatch(GSource *base, GSourceFunc, gpointer) noexcept {
  auto *source = reinterpret_cast<Source *>(base);
  g_source_set_ready_time(base, -1);
  if (source->fd_tag) process_until_idle(source);
  return G_SOURCE_CONTINUE;
}

void finalize(GSource *base) noexcept { sd_bus_unref(reinterpret_cast<Source *>(base)->bus); }

const GSourceFuncs source_funcs = {prepare, check, dispatch, finalize, nullptr, nullptr};

Source *new_source(sd_bus *bus, GMainContext *context, void *owner, BusSource::Failed failed) {
  GSource *base = g_source_new(const_cast<GSourceFuncs *>(&source_funcs), sizeof(Source));
  auto *source = reinterpret_cast<Source *>(base);
  source->bus = sd_bus_ref(bus);
  source->condition = G_IO_IN;
  source->fd_tag = g_source_add_unix_fd(base, sd_bus_get_fd(bus), source->condition);
  source->owner = owner;
  source->failed = failed;
  g_source_set_name(base, "sd-bus connection");
  g_source_attach(base, context);
  return source;
}

}  // namespace

BusSource::BusSource(sd_bus *bus, GMainContext *context, void *owner, Failed failed)
    : source_{new_source(bus, context, owner, failed)} {}

BusSource::~BusSource() {
  g_source_destroy(&source_->base);
  g_source_unref(&source_->base);
}

void BusSource::process_now() {
  if (source_->fd_tag) process_until_idle(source_);
}

}  // namespace les::bus
