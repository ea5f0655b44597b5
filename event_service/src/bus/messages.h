/* SPDX-License-Identifier: MIT */
// What goes into the event service daemon's calls and what comes out of its
// replies: arguments appended from layouts and values, and D-Bus errors
// turned into the service's own.
#ifndef LOCAL_EVENT_SERVICE_BUS_MESSAGES_H
#define LOCAL_EVENT_SERVICE_BUS_MESSAGES_H

#include <systemd/sd-bus.h>

#include <cstring>
#include <string>

#include "../internal.h"

namespace les::bus {

// An event's values while its send waits in the producer: one text of
// "key\0value\0" pairs, where Values takes an allocation for the vector
// and for each long string. Values hold no NUL.
class PackedValues {
 public:
  PackedValues() = default;
  explicit PackedValues(const Values &values);
  Values unpack() const;
  // The text's size: what the event weighs in a message.
  std::size_t size() const { return text_.size(); }
  // f(key, value) for each pair in order, as C strings.
  template <typename F>
  void each(F &&f) const {
    for (std::size_t at = 0; at < text_.size();) {
      const gchar *const key = text_.c_str() + at;
      const gchar *const value = key + std::strlen(key) + 1;
      f(key, value);
      at = static_cast<std::size_t>(value - text_.c_str()) + std::strlen(value) + 1;
    }
  }

 private:
  std::string text_;
};

// An INVALID_TEXT error when a string is not UTF-8 (D-Bus could carry it
// only altered), else null.
ErrorPtr invalid_layout(const Layout &layout);
ErrorPtr invalid_values(const PackedValues &values);
// For a string that passed those and that sd-bus still refuses.
ErrorPtr uncarried_text();

// Declare's argument, a Send's or an event of SendBatch (u a{ss}); <0
// when sd-bus refuses a string.
int append_layout(sd_bus_message *message, const Layout &layout);
int append_event(sd_bus_message *message, guint32 daemon_id, const PackedValues &values);

// The daemon's id from a Declare reply; 0 for a malformed one.
guint32 declared_id(sd_bus_message *reply);

// Errors that name the bus and, where it matters, the service.
ErrorPtr no_service(const std::string &bus, const std::string &reason);
ErrorPtr disconnected(const std::string &bus, const std::string &reason);
// waiting_for: what did not come, e.g. "the connection" or "an answer to Send".
ErrorPtr timed_out(const std::string &bus, const std::string &waiting_for, guint timeout_ms);

// A failed call, as the service's own error and what the client makes of it.
struct CallFailure {
  ErrorPtr error;
  // The service is not there (the bus knows no owner of its name, or the
  // owner left without answering): the name's watch says so for all.
  bool absent = false;
  // The connection is gone: its closing says so for all.
  bool closed = false;
  std::string name;     // the D-Bus error's name, where there is one
  std::string message;  // the D-Bus error's own words
};
// What a failed call of member completes with; by_bus: the bus itself
// refused it (a limit, its policy), not the daemon.
CallFailure call_failure(const sd_bus_error &cause, const std::string &bus, const gchar *member, bool by_bus = false);
// A call that could not go out: the connection is closing.
CallFailure send_failure(int error, const std::string &bus);

}  // namespace les::bus

#endif  // LOCAL_EVENT_SERVICE_BUS_MESSAGES_H
