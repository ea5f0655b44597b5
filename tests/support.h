/* SPDX-License-Identifier: MIT */
// Test support: a controlled producer of the local event service and small
// conveniences around it.
#ifndef CONFIGURATION_EVENT_TESTS_SUPPORT_H
#define CONFIGURATION_EVENT_TESTS_SUPPORT_H

#include "configuration_event.h"
#include "local_event_service.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace testing_support {

struct ErrorDeleter {
  void operator()(GError *error) const noexcept { g_error_free(error); }
};
using ErrorPtr = std::unique_ptr<GError, ErrorDeleter>;

// A control and, on request, a shared producer on a private service, so
// that no test sees another's events.
class Controlled {
 public:
  explicit Controlled(LocalEventDelivery delivery = LOCAL_EVENT_DELIVERY_HELD)
      : service_{local_event_service_new()}, control_{local_event_control_new(delivery)} {
    arg_.service = service_;
    arg_.control = control_;
    subscription_ = local_event_service_subscribe(service_, &Controlled::receive, this);
  }
  Controlled(const Controlled &) = delete;
  Controlled &operator=(const Controlled &) = delete;
  ~Controlled() {
    local_event_service_unsubscribe(service_, subscription_);
    local_event_control_free(control_);
    local_event_service_unref(service_);
  }

  gpointer creation_arg() { return &arg_; }
  LocalEventControl *control() const { return control_; }

  // A producer the test owns, made ready before it is returned.
  AsyncProducer *new_shared_producer() {
    AsyncProducer *const producer = async_producer_new(&arg_, ignore_ready, nullptr, nullptr);
    release_all();
    clear_calls();
    return producer;
  }
  void free_shared_producer(AsyncProducer *producer) {
    async_producer_free(producer, ignore_freed, nullptr);
    release_all();
  }

  std::vector<std::string> calls() const {
    std::vector<std::string> lines;
    for (guint i = 0; i < local_event_control_call_count(control_); ++i) {
      gchar *line = local_event_control_describe_call(control_, i);
      lines.emplace_back(line);
      g_free(line);
    }
    return lines;
  }
  std::vector<std::string> calls_of(const std::string &verb) const {
    std::vector<std::string> matching;
    for (const auto &line : calls())
      if (line.compare(0, verb.size() + 1, verb + " ") == 0 || line == verb) matching.push_back(line);
    return matching;
  }
  void clear_calls() { local_event_control_clear_calls(control_); }

  guint held() const { return local_event_control_held_count(control_); }
  LocalEventCompletionKind held_kind(guint index) const { return local_event_control_held_kind(control_, index); }
  // Index of the first held completion of a kind; fails the test when none.
  guint find_held(LocalEventCompletionKind kind) const {
    for (guint i = 0; i < held(); ++i)
      if (held_kind(i) == kind) return i;
    ADD_FAILURE() << "no held completion of kind " << kind;
    return G_MAXUINT;
  }
  void release(guint index) { EXPECT_TRUE(local_event_control_release(control_, index)); }
  void release_first(LocalEventCompletionKind kind) { release(find_held(kind)); }
  guint release_all() { return local_event_control_release_all(control_); }

  // What receivers got: one line per event, "key=value" for each per-event key set.
  const std::vector<std::string> &received() const { return received_; }
  std::function<void(const LocalEventNotification &)> on_receive;

 private:
  static void ignore_ready(AsyncProducer *, gpointer) {}
  static void ignore_freed(AsyncProducer *, gpointer) {}
  static void receive(const LocalEventNotification *notification, gpointer self_pointer) {
    auto *const self = static_cast<Controlled *>(self_pointer);
    std::string line;
    for (gsize i = 0; i < notification->n_items; ++i) {
      const LocalEventItem &item = notification->items[i];
      if (item.fixed || item.value == nullptr) continue;
      if (!line.empty()) line += ' ';
      line += std::string{item.key} + "=" + item.value;
    }
    self->received_.push_back(line);
    if (self->on_receive) self->on_receive(*notification);
  }

  LocalEventService *service_;
  LocalEventControl *control_;
  AsyncProducerCreationArg arg_{};
  guint subscription_ = 0;
  std::vector<std::string> received_;
};

}  // namespace testing_support

#endif  // CONFIGURATION_EVENT_TESTS_SUPPORT_H
