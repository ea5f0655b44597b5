// SPDX-License-Identifier: MIT
#include "undecodable_messages.h"

#include <systemd/sd-bus.h>

#include <cstring>
#include <functional>
#include <memory>

namespace process_harness {

namespace {

// Builds three small bodies with sd-bus and sends each as a signal and as a method call over one
// connection. send_undecodable_messages connects and loops over the body writers; send_one creates
// the message, then has the writer append its arguments. sd-bus calls return a negative errno on
// failure, which skips the steps after it and comes back as text from failed, so the first failure
// ends the run.
struct BusUnref {
  void operator()(sd_bus *bus) const noexcept { sd_bus_flush_close_unref(bus); }
};
struct MessageUnref {
  void operator()(sd_bus_message *message) const noexcept { sd_bus_message_unref(message); }
};
using Bus = std::unique_ptr<sd_bus, BusUnref>;
using Message = std::unique_ptr<sd_bus_message, MessageUnref>;

using BodyWriter = std::function<int(sd_bus_message *)>;

// a(gy)v: ([(signature 'sssss', byte 1), (signature 'd', byte 1)], <uint16 4>)
int struct_array_then_variant(sd_bus_message *m) {
  int r = sd_bus_message_open_container(m, 'a', "(gy)");
  // A signature takes a length byte, its characters and a nul: 1 + 5 + 1 = 7. The byte makes 8, so
  // the next struct follows without padding.
  if (r >= 0) r = sd_bus_message_append(m, "(gy)", "sssss", 1);
  // Only 4 bytes (1 + 1 + 1 + 1), so the array's data is 8 + 4 = 12 bytes long.
  if (r >= 0) r = sd_bus_message_append(m, "(gy)", "d", 1);
  if (r >= 0) r = sd_bus_message_close_container(m);
  if (r >= 0) r = sd_bus_message_append(m, "v", "q", 4);
  return r;
}

// a{yy}v: ({1: 2}, <uint16 4>), an entry of 2 bytes
int dict_then_variant(sd_bus_message *m) {
  // The first 1 is the number of entries; 1 and 2 are the key and value.
  int r = sd_bus_message_append(m, "a{yy}", 1, 1, 2);
  if (r >= 0) r = sd_bus_message_append(m, "v", "q", 4);
  return r;
}

// a(gy)a(gy)s: two such arrays, then a string
int two_arrays_then_string(sd_bus_message *m) {
  int r = 0;
  // Each pass appends a(gy)v, variant included.
  for (int i = 0; i < 2 && r >= 0; ++i) r = struct_array_then_variant(m);
  if (r >= 0) r = sd_bus_message_append(m, "s", "after");
  return r;
}

std::string failed(const char *what, int r) { return std::string{what} + ": " + std::strerror(-r); }

std::string send_one(sd_bus *bus, const UndecodableTarget &target, bool as_signal, const BodyWriter &write) {
  sd_bus_message *raw = nullptr;
  int r = as_signal ? sd_bus_message_new_signal(bus, &raw, "/", "io.configuration_event.Test", "Undecodable")
                    : sd_bus_message_new_method_call(bus, &raw, target.destination.c_str(), target.path.c_str(),
                                                     target.interface.c_str(), target.member.c_str());
  const Message message{raw};
  if (r < 0) return failed("building a message", r);
  // Without a destination the signal would be a broadcast, delivered only to connections with a
  // matching rule.
  if (as_signal) r = sd_bus_message_set_destination(raw, target.destination.c_str());
  else r = sd_bus_message_set_expect_reply(raw, 0);
  if (r >= 0) r = write(raw);
  if (r < 0) return failed("writing the body", r);
  r = sd_bus_send(bus, raw, nullptr);
  return r < 0 ? failed("sending", r) : "";
}

}  // namespace

std::string send_undecodable_messages(const std::string &bus_address, const UndecodableTarget &target) {
  sd_bus *raw = nullptr;
  int r = sd_bus_new(&raw);
  const Bus bus{raw};
  if (r >= 0) r = sd_bus_set_address(raw, bus_address.c_str());
  // Makes sd_bus_start say Hello to the daemon, which a bus requires before it routes messages.
  if (r >= 0) r = sd_bus_set_bus_client(raw, 1);
  if (r >= 0) r = sd_bus_start(raw);
  if (r < 0) return failed("connecting to the bus", r);
  const BodyWriter bodies[] = {struct_array_then_variant, dict_then_variant, two_arrays_then_string};
  for (const auto &write : bodies) {
    for (const bool as_signal : {true, false}) {
      std::string why = send_one(raw, target, as_signal, write);
      if (!why.empty()) return why;
    }
  }
  // sd_bus_send may only queue a message. The deleter flushes too, but drops the result.
  r = sd_bus_flush(raw);
  return r < 0 ? failed("flushing", r) : "";
}

}  // namespace process_harness
