/* SPDX-License-Identifier: MIT */
// The handle and record types shared by the library's units.
//
// Lifetime rules, in one place:
// - A record is reference counted. Each holder owns one reference: the
//   handle's table, the queue of records waiting for readiness, and every
//   producer callback in flight whose user data is the record (declared,
//   undeclared). A raw record pointer handed to the producer is always an
//   owned reference, adopted again by the callback that receives it. A send
//   in flight points to its record without a reference: the record stays in
//   the table until every send is reported (sends_outstanding()).
// - A record's declaration object is built when the record is handed to the
//   producer, so that records waiting for readiness hold none, and freed by
//   on_declared, whenever that arrives.
// - Withdrawing a record (its undeclare is issued) drops its queued events;
//   it is never handed over, flushed or sent to afterwards.
// - Every entry point and callback holds a HandleScope. The handle is only
//   released when the outermost scope closes and the teardown is complete,
//   so a completion that arrives inside a producer call never frees the
//   handle under the code that made the call.
#ifndef CONFIGURATION_EVENT_INTERNAL_H
#define CONFIGURATION_EVENT_INTERNAL_H

#include "configuration_event.h"
#include "producer/producer.h"

#include <deque>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace configuration_event {

struct ErrorDeleter {
  void operator()(GError *error) const noexcept { g_error_free(error); }
};
using ErrorPtr = std::unique_ptr<GError, ErrorDeleter>;

// The client's handler of failed sends with its closure; letting go of it
// tells the client through its destroy notify.
class SendFailedHandler {
 public:
  SendFailedHandler() noexcept = default;
  SendFailedHandler(ConfigurationEventSendFailed function, gpointer user_data, GDestroyNotify destroy) noexcept
      : function_{function}, user_data_{user_data}, destroy_{destroy} {}
  SendFailedHandler(SendFailedHandler &&other) noexcept
      : function_{std::exchange(other.function_, nullptr)},
        user_data_{std::exchange(other.user_data_, nullptr)},
        destroy_{std::exchange(other.destroy_, nullptr)} {}
  SendFailedHandler &operator=(SendFailedHandler &&other) noexcept {
    SendFailedHandler old{std::move(*this)};
    function_ = std::exchange(other.function_, nullptr);
    user_data_ = std::exchange(other.user_data_, nullptr);
    destroy_ = std::exchange(other.destroy_, nullptr);
    return *this;
  }
  SendFailedHandler(const SendFailedHandler &) = delete;
  SendFailedHandler &operator=(const SendFailedHandler &) = delete;
  ~SendFailedHandler() {
    if (destroy_ != nullptr) destroy_(user_data_);
  }

  explicit operator bool() const noexcept { return function_ != nullptr; }
  void call(ConfigurationEvent *handle, const gchar *service, const gchar *object, const gchar *interface,
            const gchar *id, const GError *error) const {
    function_(handle, service, object, interface, id, error, user_data_);
  }

 private:
  ConfigurationEventSendFailed function_ = nullptr;
  gpointer user_data_ = nullptr;
  GDestroyNotify destroy_ = nullptr;
};

struct GStringDeleter {
  void operator()(GString *text) const noexcept { g_string_free(text, TRUE); }
};
using GStringPtr = std::unique_ptr<GString, GStringDeleter>;

// A send made before its declaration was confirmed.
struct QueuedEvent {
  std::string id;
  std::optional<std::string> changes;  // empty when the handle held no change string
  int type;
};

struct ConfigurationEventDeclaration;

// An owned reference to a record; see the lifetime rules above.
class RecordRef {
 public:
  RecordRef() noexcept = default;
  // The record and its key are one block.
  static RecordRef create(ConfigurationEvent *owner, const std::string &key = {});
  // Takes over a reference that was handed out with release().
  static RecordRef adopt(ConfigurationEventDeclaration *record) noexcept { return RecordRef{record}; }
  // Adds a reference to a record the caller can reach through another one.
  static RecordRef acquire(ConfigurationEventDeclaration &record) noexcept;
  ConfigurationEventDeclaration *release() noexcept;

  RecordRef(RecordRef &&other) noexcept : record_{other.release()} {}
  RecordRef &operator=(RecordRef &&other) = delete;
  RecordRef(const RecordRef &) = delete;
  RecordRef &operator=(const RecordRef &) = delete;
  ~RecordRef();

  ConfigurationEventDeclaration *operator->() const noexcept { return record_; }
  ConfigurationEventDeclaration &operator*() const noexcept { return *record_; }
  ConfigurationEventDeclaration *get() const noexcept { return record_; }

 private:
  explicit RecordRef(ConfigurationEventDeclaration *record) noexcept : record_{record} {}
  ConfigurationEventDeclaration *record_ = nullptr;
};

// The handle's records by declaration key. A GHashTable keeps hashes and
// keys in flat arrays, so that a lookup among many declarations misses the
// cache less often than in a node-based map. The table owns one reference
// to each record; it holds only the records' own keys, each of which leads
// to its record, so it keeps no array of values. It links the records in
// declare order: taking them all in that order walks memory the way it was
// allocated rather than in hash order, which halves the time a free of many
// declarations takes.
class DeclarationTable {
 public:
  DeclarationTable() noexcept;
  DeclarationTable(const DeclarationTable &) = delete;
  DeclarationTable &operator=(const DeclarationTable &) = delete;
  ~DeclarationTable();

  ConfigurationEventDeclaration *find(const std::string &key) const noexcept;
  // The record's key must not be in the table yet.
  void insert(RecordRef record) noexcept;
  // Removes the record under key and hands over the table's reference;
  // empty when there is none.
  RecordRef take(const std::string &key) noexcept;
  // In declare order.
  std::vector<RecordRef> take_all() noexcept;

 private:
  void unlink(ConfigurationEventDeclaration &record) noexcept;

  GHashTable *table_;
  ConfigurationEventDeclaration *oldest_ = nullptr;
  ConfigurationEventDeclaration *newest_ = nullptr;
};

// Sends waiting for their declaration's confirmation. Most records never
// queue, so the queue is made by the first one.
class QueuedEvents {
 public:
  bool empty() const noexcept { return !events_ || events_->empty(); }
  void push_back(QueuedEvent event);
  QueuedEvent pop_front() noexcept;
  void clear() noexcept { events_.reset(); }

 private:
  std::unique_ptr<std::deque<QueuedEvent>> events_;
};

// An event handed to the producer, or one that failed before it could be;
// the producer's sent callback gets it as its user data.
struct SendInFlight {
  ConfigurationEvent *handle = nullptr;
  // Alive until the send is reported: a withdrawal waits while any send is
  // in flight (sends_outstanding()).
  ConfigurationEventDeclaration *record = nullptr;
  std::string id;
  ErrorPtr error;
  bool completed = false;
  SendInFlight *next = nullptr;  // newer in flight, or the next spare
};

// The sends in flight, oldest first, so that failures are reported in the
// order the sends were handed over even when completions come in another.
// Entries are reused: once warmed up a send allocates nothing here.
class SendsInFlight {
 public:
  bool empty() const noexcept { return oldest_ == nullptr; }
  SendInFlight &start(ConfigurationEvent *handle, ConfigurationEventDeclaration &record, const gchar *id);
  // The oldest, when it has completed.
  SendInFlight *completed_oldest() const noexcept {
    return oldest_ != nullptr && oldest_->completed ? oldest_ : nullptr;
  }
  void retire_oldest() noexcept;

 private:
  std::vector<std::unique_ptr<SendInFlight>> entries_;
  SendInFlight *oldest_ = nullptr;
  SendInFlight *newest_ = nullptr;
  SendInFlight *spare_ = nullptr;
};

// A declared source. Its key follows it in the same block (RecordRef::create),
// and its fields are packed: a handle keeps one for each declaration.
struct ConfigurationEventDeclaration {
  guint32 declaration_id = 0;
  guint16 references = 1;  // a handful of holders at most
  bool declared : 1;
  bool handed_over : 1;
  // The producer may confirm inside the declare call, before the identifier
  // that the flush needs is stored; hand-over then completes the confirmation.
  bool hand_over_in_progress : 1;
  bool confirmed_during_hand_over : 1;
  bool withdrawn : 1;
  // Where the names end in the key, which joins them with '_'.
  guint32 service_length = 0;
  guint32 object_length = 0;
  ConfigurationEvent *owner = nullptr;  // cleared once its undeclare is acknowledged
  producer::DeclarationPtr declaration;
  QueuedEvents queued_events;
  // Neighbours in the handle's table, in declare order; only the table uses them.
  ConfigurationEventDeclaration *older = nullptr;
  ConfigurationEventDeclaration *newer = nullptr;

  ConfigurationEventDeclaration() noexcept
      : declared{false},
        handed_over{false},
        hand_over_in_progress{false},
        confirmed_during_hand_over{false},
        withdrawn{false} {}

  // Its declaration key.
  const gchar *key() const noexcept { return reinterpret_cast<const gchar *>(this + 1); }
};

}  // namespace configuration_event

struct _ConfigurationEvent {
  configuration_event::producer::Producer *producer = nullptr;
  configuration_event::GStringPtr change_string;
  // A consumed change string's buffer, kept for the next one.
  configuration_event::GStringPtr spare_change_string;
  bool owns_producer = false;
  configuration_event::DeclarationTable declarations;
  bool producer_ready = false;
  std::deque<configuration_event::RecordRef> pending_declarations;
  std::vector<std::string> deferred_undeclares;
  bool free_requested = false;
  gint32 pending_sends = 0;
  gint32 pending_undeclares = 0;
  configuration_event::SendsInFlight sends_in_flight;
  configuration_event::SendFailedHandler send_failed;
  // Handlers replaced while one runs; let go of once it has returned.
  std::vector<configuration_event::SendFailedHandler> retired_handlers;
  bool reporting = false;

  // Teardown progress beyond the counters above.
  int open_scopes = 0;
  bool declarations_withdrawn = false;
  bool finishing = false;

  // Reused for every lookup so that the send path does not allocate.
  std::string key_buffer;
  std::string data_buffer;
  // A record's names, for building its declaration.
  std::string names_buffer;
  // A failed send's source names, for its report.
  std::string report_names;
};

namespace configuration_event {

// Keeps the handle alive for the duration of an entry point or callback and
// moves the teardown on when the outermost one ends.
class HandleScope {
 public:
  explicit HandleScope(ConfigurationEvent *handle) noexcept : handle_{handle} { ++handle_->open_scopes; }
  HandleScope(const HandleScope &) = delete;
  HandleScope &operator=(const HandleScope &) = delete;
  ~HandleScope();

 private:
  ConfigurationEvent *handle_;
};

// handle.cpp
// For the codes with a fixed message.
void set_error(GError **error, ConfigurationEventError code) noexcept;
// Sets the missing-parameters error when any of them is NULL.
bool parameters_given(std::initializer_list<const void *> parameters, GError **error) noexcept;
void advance_teardown(ConfigurationEvent *handle) noexcept;
void work_off_deferred_undeclares(ConfigurationEvent *handle) noexcept;
// A new error with the code's fixed message.
GError *new_error(ConfigurationEventError code) noexcept;
// Whether key was declared; its record leaves the table before the
// producer call, which may call back.
bool undeclare_record(ConfigurationEvent *handle, const std::string &key) noexcept;

// declarations.cpp
const std::string &declaration_key(ConfigurationEvent *handle, const gchar *service,
                                   const gchar *object, const gchar *interface);
ConfigurationEventDeclaration *find_declaration(ConfigurationEvent *handle, const std::string &key) noexcept;
void withdraw(ConfigurationEventDeclaration &record) noexcept;
// The service, object and interface of a record, as NUL-terminated parts
// of buffer.
struct SourceNames {
  const gchar *service;
  const gchar *object;
  const gchar *interface;
};
SourceNames split_names(std::string &buffer, const ConfigurationEventDeclaration &record) noexcept;

// change_string.cpp
void recycle_change_string(ConfigurationEvent *handle, GStringPtr text) noexcept;

// Whether sends are still to complete or to be reported; withdrawals wait
// for them.
bool sends_outstanding(const ConfigurationEvent *handle) noexcept;

// sending.cpp
void flush_queued_events(ConfigurationEventDeclaration &record) noexcept;
// Reports the record's queued events as failed; called before it is withdrawn.
void report_dropped_events(ConfigurationEventDeclaration &record) noexcept;
// Reports the completed failures at the front of the sends in flight.
void report_completed_sends(ConfigurationEvent *handle) noexcept;

// Producer callbacks, called from src/producer/ only.
void on_producer_ready(ConfigurationEvent *handle) noexcept;
void on_declared(ConfigurationEventDeclaration *record) noexcept;
void on_undeclared(ConfigurationEventDeclaration *record, GError *error) noexcept;
void on_event_sent(SendInFlight *send, GError *error) noexcept;
void on_producer_freed(ConfigurationEvent *handle) noexcept;

}  // namespace configuration_event

#endif  // CONFIGURATION_EVENT_INTERNAL_H
