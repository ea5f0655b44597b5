/* SPDX-License-Identifier: MIT */
// The calls awaiting a reply: which FIFO place each answers, and when each
// times out. Plain data, no I/O.
#ifndef LOCAL_EVENT_SERVICE_BUS_IN_FLIGHT_H
#define LOCAL_EVENT_SERVICE_BUS_IN_FLIGHT_H

#include <glib.h>

#include <deque>
#include <optional>
#include <unordered_map>
#include <utility>

namespace les::bus {

class InFlight {
 public:
  std::size_t size() const { return tickets_.size(); }

  // A call sent with serial (its cookie), answering the place ticket, due by deadline.
  // Calls are added in the order sent, with deadlines that do not go back.
  void add(guint64 serial, guint64 ticket, gint64 deadline) {
    tickets_.emplace(serial, ticket);
    deadlines_.emplace_back(serial, deadline);
  }

  // The ticket a reply to serial answers, if that call is still awaited.
  std::optional<guint64> take(guint64 serial) {
    const auto it = tickets_.find(serial);
    if (it == tickets_.end()) return std::nullopt;
    const guint64 ticket = it->second;
    tickets_.erase(it);
    return ticket;
  }

  // Any awaited call's serial.
  std::optional<guint64> any() const {
    if (tickets_.empty()) return std::nullopt;
    return tickets_.begin()->first;
  }

  // The earliest deadline of an awaited call.
  std::optional<gint64> next_deadline() {
    forget_answered();
    if (deadlines_.empty()) return std::nullopt;
    return deadlines_.front().second;
  }

  // The serial of an awaited call due by now; take() it to fail it.
  std::optional<guint64> take_expired(gint64 now) {
    forget_answered();
    if (deadlines_.empty() || deadlines_.front().second > now) return std::nullopt;
    return deadlines_.front().first;
  }

 private:
  // Answered calls linger in deadlines_ until they reach its front.
  void forget_answered() {
    while (!deadlines_.empty() && tickets_.count(deadlines_.front().first) == 0) deadlines_.pop_front();
  }

  std::unordered_map<guint64, guint64> tickets_;   // by serial
  std::deque<std::pair<guint64, gint64>> deadlines_;  // serial and deadline, oldest first
};

}  // namespace les::bus

#endif  // LOCAL_EVENT_SERVICE_BUS_IN_FLIGHT_H
