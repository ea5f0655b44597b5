/* SPDX-License-Identifier: MIT */
// Helpers shared by the local event service tests.
#ifndef LOCAL_EVENT_SERVICE_TEST_SUPPORT_H
#define LOCAL_EVENT_SERVICE_TEST_SUPPORT_H

#include <local_event_service.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace les_test {

// unique_ptr calls its deleter only for a non-null pointer, so the release functions of these
// wrappers are not called with null.
struct DeclarationFree {
  void operator()(EventDeclaration *d) const { event_declaration_free(d); }
};
using DeclarationPtr = std::unique_ptr<EventDeclaration, DeclarationFree>;

struct EventFree {
  void operator()(Event *e) const { event_free(e); }
};
using EventPtr = std::unique_ptr<Event, EventFree>;

struct ControlFree {
  void operator()(LocalEventControl *c) const { local_event_control_free(c); }
};
using ControlPtr = std::unique_ptr<LocalEventControl, ControlFree>;

// The pointer owns one reference, not the service itself, which lives on while others hold
// references.
struct ServiceUnref {
  void operator()(LocalEventService *s) const { local_event_service_unref(s); }
};
using ServicePtr = std::unique_ptr<LocalEventService, ServiceUnref>;

// Strings allocated by GLib must go back through g_free, not delete.
struct CharFree {
  void operator()(gchar *p) const { g_free(p); }
};
using CharPtr = std::unique_ptr<gchar, CharFree>;

// A fixed key "topic" and the per-event keys "id" and "type".
inline DeclarationPtr simple_declaration() {
  DeclarationPtr d{event_declaration_new(EVENT_DECLARATION_LAYOUT_V1)};
  // A key added with a value is fixed for all events of the declaration; the two below are filled
  // in per event.
  event_declaration_add_key_value(d.get(), "topic", "Device", EVENT_VALUE_TYPE_STRING);
  event_declaration_add_key(d.get(), "id", EVENT_VALUE_TYPE_STRING);
  event_declaration_add_key(d.get(), "type", EVENT_VALUE_TYPE_STRING);
  return d;
}

// The text starts with a blank so that it can be appended directly: "sent 1" becomes "sent 1 error
// injected", and stays "sent 1" without an error.
inline std::string error_text(const GError *error) {
  if (error == nullptr) return "";
  // GLib error codes mean something only within their domain, so the domain is compared before the
  // code.
  if (error->domain != LOCAL_EVENT_SERVICE_ERROR) return " error foreign";
  switch (error->code) {
    case LOCAL_EVENT_SERVICE_ERROR_UNKNOWN_DECLARATION:
      return " error unknown";
    case LOCAL_EVENT_SERVICE_ERROR_INJECTED:
      return " error injected";
    case LOCAL_EVENT_SERVICE_ERROR_DISCONNECTED:
      return " error disconnected";
    default:
      return " error other";
  }
}

// Writes every callback as one short line, so a test compares whole sequences.
// Pass a Recorder as user_data.
struct Recorder {
  std::vector<std::string> log;

  // The cast is unchecked: user_data has to point to the Recorder itself, not to an object that
  // contains one.
  static Recorder &of(gpointer data) { return *static_cast<Recorder *>(data); }

  static void ready(AsyncProducer *, gpointer self) { of(self).log.push_back("ready"); }
  static void declared(AsyncProducer *, gpointer self, guint32 id) {
    of(self).log.push_back("declared " + std::to_string(id));
  }
  static void undeclared(AsyncProducer *, gpointer self, GError *error) {
    of(self).log.push_back("undeclared" + error_text(error));
    // The callback owns the error it is given, so it is freed here, after its text has been taken.
    if (error != nullptr) g_error_free(error);
  }
  static void sent(AsyncProducer *, guint32 id, gpointer self, GError *error) {
    of(self).log.push_back("sent " + std::to_string(id) + error_text(error));
    if (error != nullptr) g_error_free(error);
  }
  static void freed(AsyncProducer *, gpointer self) { of(self).log.push_back("freed"); }
  static void received(const LocalEventNotification *n, gpointer self) {
    of(self).log.push_back("received " + std::to_string(n->declaration_id));
  }

  // Taking empties the log, so the next comparison sees only what was recorded since.
  std::vector<std::string> take() { return std::exchange(log, {}); }
};

// Counts the criticals this library logs while it lives.
class CriticalCounter {
 public:
  // `count` names two functions; the handler type GLib expects selects the static one. GLib keeps
  // `this` as the handler's data.
  CriticalCounter()
      : handler_(g_log_set_handler("LocalEventService", G_LOG_LEVEL_CRITICAL, count, this)) {}
  // Without the removal, a later critical would be counted in a destroyed object.
  ~CriticalCounter() { g_log_remove_handler("LocalEventService", handler_); }
  // A copy would remove the same handler a second time, and GLib would still count into the
  // original.
  CriticalCounter(const CriticalCounter &) = delete;
  CriticalCounter &operator=(const CriticalCounter &) = delete;
  int count() const { return count_; }

 private:
  static void count(const gchar *, GLogLevelFlags, const gchar *, gpointer self) {
    ++static_cast<CriticalCounter *>(self)->count_;
  }
  guint handler_;
  int count_ = 0;
};

}  // namespace les_test

#endif  // LOCAL_EVENT_SERVICE_TEST_SUPPORT_H
