// The producer's side of the bus: a client of the event service daemon.
//
// Each declared, sent and undeclared completion becomes a call on the
// producer's own connection, and the daemon's reply completes it. Every
// completion takes a place in one FIFO; a reply fills its place and the
// FIFO hands completions on from the front while they are filled, so they
// keep the order of the calls whatever the bus does. Calls go out in FIFO
// order too, a window of them at a time, with no flush and no thread of
// our own; their replies come back in batches through a ReplyInbox.
//
// The link to the daemon is in one of four states. While the first
// connection is made, calls wait. While the daemon is there, they go out.
// While it is away (its name has no owner, or the connection is lost and
// being made again with backoff), they complete at once with why, so that
// nothing piles up; when it is back, every live declaration is declared
// again before anything that uses it goes out. Once the producer is freed,
// nothing is made again.
#include <gio/gio.h>

#include <algorithm>
#include <deque>
#include <set>
#include <unordered_map>

#include "../transport.h"
#include "connector.h"
#include "event_service_protocol.h"
#include "in_flight.h"
#include "messages.h"
#include "reply_inbox.h"

namespace les {
namespace {

using bus::VariantPtr;

// Calls awaiting a reply at once. The system bus lets a connection await at
// most 128 (max_replies_per_connection), and going over is an error from
// the bus, not a wait; this many keep the daemon busy all the same.
constexpr std::size_t window = 64;

constexpr const gchar *bus_name = "org.freedesktop.DBus";
constexpr const gchar *bus_path = "/org/freedesktop/DBus";

enum class Stage { done, queued, in_flight };

struct Slot {
  Completion completion;
  bus::PackedValues values;  // a send's, until it is handed on
  Stage stage;
};

// One of the producer's declarations as the daemon knows it.
struct Remote {
  enum class State {
    pending,  // its Declare is queued or awaited: what uses it waits
    known,    // the daemon's id is daemon_id
    away,     // not on the daemon now; declared again when the daemon is back
    refused,  // never will be: the daemon refused it, or D-Bus cannot carry it
  };
  State state = State::pending;
  guint32 daemon_id = 0;
  ErrorPtr reason;   // refused, or away with the daemon there: what its sends and undeclare complete with
  LayoutPtr layout;  // what is declared again
};

// Calls of the client's own, with no place in the FIFO.
struct Internal {
  enum class Kind { start_service, name_owner, redeclare };
  Kind kind;
  guint32 declaration_id;  // redeclare's
};
constexpr guint64 internal_ticket = G_MAXUINT64;

bool needs_call(const Completion &completion) {
  switch (completion.kind) {
    case LOCAL_EVENT_COMPLETION_DECLARED:
      return true;
    case LOCAL_EVENT_COMPLETION_SENT:
    case LOCAL_EVENT_COMPLETION_UNDECLARED:
      return !completion.error;
    default:
      return false;
  }
}

const gchar *member_of(LocalEventCompletionKind kind) {
  switch (kind) {
    case LOCAL_EVENT_COMPLETION_DECLARED:
      return EVENT_SERVICE_METHOD_DECLARE;
    case LOCAL_EVENT_COMPLETION_UNDECLARED:
      return EVENT_SERVICE_METHOD_UNDECLARE;
    default:
      return EVENT_SERVICE_METHOD_SEND;
  }
}

ErrorPtr copy(const ErrorPtr &error) { return ErrorPtr{g_error_copy(error.get())}; }

// Pushes a context as the thread's default for a scope, so that GDBus
// reports to it what is set up there.
class ContextScope {
 public:
  explicit ContextScope(GMainContext *context) : context_(context) { g_main_context_push_thread_default(context_); }
  ~ContextScope() { g_main_context_pop_thread_default(context_); }
  ContextScope(const ContextScope &) = delete;
  ContextScope &operator=(const ContextScope &) = delete;

 private:
  GMainContext *context_;
};

}  // namespace

struct Transport : std::enable_shared_from_this<Transport> {
 public:
  explicit Transport(std::string bus)
      : bus_(std::move(bus)), context_(g_main_context_ref_thread_default()), timeout_ms_(bus::bus_timeout_ms()) {}
  ~Transport() { stop(); }
  Transport(const Transport &) = delete;
  Transport &operator=(const Transport &) = delete;

  void start() { dial(); }

  void pass(Completion completion, Onward onward) {
    onward_ = onward;
    // The freed completion never waits for a connection still being made.
    if (completion.kind == LOCAL_EVENT_COMPLETION_FREED && link_ == Link::connecting) {
      stop_connecting();
      go_away(bus::disconnected(bus_, "the producer was freed before its connection was made"));
    }
    const Stage stage = needs_call(completion) ? Stage::queued : Stage::done;
    if (completion.kind == LOCAL_EVENT_COMPLETION_DECLARED) {
      Remote &remote = remotes_[completion.declaration_id];
      remote = Remote{};
      remote.layout = completion.layout;
    }
    // Sends may wait here by the hundred thousand: their values, packed.
    bus::PackedValues values{completion.values};
    Values{}.swap(completion.values);
    slots_.push_back(Slot{std::move(completion), std::move(values), stage});
    issue();
    drain();
  }

  bool busy() const { return !slots_.empty(); }

  void close() {
    if (link_ != Link::closed) away_reason_ = bus::disconnected(bus_, "the producer was freed");
    link_ = Link::closed;
    stop();
  }

  bool disconnect() {
    if (link_ == Link::closed) return false;
    lost(bus::disconnected(bus_, "the connection was closed"));
    return true;
  }

 private:
  enum class Link {
    connecting,  // the first connection: calls wait
    present,     // the daemon owns its name: calls go out
    away,        // no daemon, or no connection: calls fail at once with away_reason_
    closed,      // the producer was freed
  };

  // ---- Connecting -------------------------------------------------------

  void dial() {
    dialing_.reset(g_cancellable_new());
    bus::open_connection(bus_, dialing_.get(), weak_from_this(), on_connected);
    arm_attempt_timer();
  }

  // Bounds an attempt, from dialling to knowing whether the daemon is there.
  void arm_attempt_timer() {
    attempt_timer_.reset(g_timeout_source_new(timeout_ms_));
    g_source_set_callback(attempt_timer_.get(), on_attempt_timer, this, nullptr);
    g_source_attach(attempt_timer_.get(), context_.get());
  }

  static gboolean on_attempt_timer(gpointer self) noexcept {
    auto &transport = *static_cast<Transport *>(self);
    const auto keep = transport.shared_from_this();
    transport.attempt_timer_.reset();
    transport.attempt_timed_out();
    return G_SOURCE_REMOVE;
  }

  void attempt_timed_out() {
    const bool dialing = static_cast<bool>(dialing_);
    stop_connecting();
    ErrorPtr reason = bus::timed_out(bus_, dialing ? "the connection" : "the owner of " EVENT_SERVICE_BUS_NAME,
                                     timeout_ms_);
    if (link_ == Link::connecting) {
      g_warning("%s", reason->message);
      away_logged_ = true;
      go_away(std::move(reason));
    }
    // Connected already, the name's owner will still be reported.
    if (!connection_) schedule_retry();
  }

  void stop_connecting() {
    attempt_timer_.reset();
    if (!dialing_) return;
    g_cancellable_cancel(dialing_.get());
    dialing_.reset();
  }

  static void on_connected(void *self, GCancellable *attempt, bus::ConnectionPtr connection,
                           const std::string &address, const GError *error) {
    auto &transport = *static_cast<Transport *>(self);
    const auto keep = transport.shared_from_this();
    if (attempt != transport.dialing_.get()) {
      if (connection) g_dbus_connection_close(connection.get(), nullptr, nullptr, nullptr);
      return;
    }
    transport.dialing_.reset();
    transport.bus_ = address;
    transport.connected(std::move(connection), error);
  }

  void connected(bus::ConnectionPtr connection, const GError *error) {
    if (!connection) {
      attempt_timer_.reset();
      ErrorPtr reason = bus::no_service(bus_, std::string{"cannot connect: "} + error->message);
      if (link_ == Link::connecting) {
        g_warning("%s", reason->message);
        away_logged_ = true;
        go_away(std::move(reason));
      }
      schedule_retry();
      return;
    }
    connection_ = std::move(connection);
    logged_.clear();
    closed_handler_ = g_signal_connect(connection_.get(), "closed", G_CALLBACK(on_closed), this);
    inbox_ = bus::ReplyInbox::attach(connection_.get(), context_.get(), weak_from_this(), on_replies);
    watch_owner();
  }

  // The daemon is there while its name has an owner. A direct request to
  // start it lets the bus activate it, as a call to the name would.
  void watch_owner() {
    const ContextScope scope{context_.get()};
    owner_watch_ = g_dbus_connection_signal_subscribe(
        connection_.get(), bus_name, bus_name, "NameOwnerChanged", bus_path, EVENT_SERVICE_BUS_NAME,
        G_DBUS_SIGNAL_FLAGS_NONE, on_owner_changed, std::make_unique<Weak>(weak_from_this()).release(), release_weak);
    call_bus(Internal{Internal::Kind::start_service, 0}, "StartServiceByName",
             g_variant_new("(su)", EVENT_SERVICE_BUS_NAME, 0U));
  }

  using Weak = std::weak_ptr<Transport>;
  static void release_weak(gpointer weak) noexcept { const std::unique_ptr<Weak> owned{static_cast<Weak *>(weak)}; }

  // GDBus may still report a signal of a connection it has been told to forget.
  static void on_owner_changed(GDBusConnection *connection, const gchar *, const gchar *, const gchar *,
                               const gchar *, GVariant *parameters, gpointer weak) noexcept {
    const std::shared_ptr<Transport> transport = static_cast<Weak *>(weak)->lock();
    if (!transport || connection != transport->connection_.get()) return;
    const gchar *old_owner = nullptr;
    const gchar *new_owner = nullptr;
    g_variant_get(parameters, "(&s&s&s)", nullptr, &old_owner, &new_owner);
    if (*old_owner != '\0') transport->owner_left("it left the bus");
    if (*new_owner != '\0') transport->owner_came();
  }

  void owner_came() {
    if (link_ == Link::present || link_ == Link::closed || !connection_) return;
    attempt_timer_.reset();
    // Only a daemon that answers ends the backoff: a bus that takes the
    // connection and drops it again is not tried ever faster.
    backoff_.reset();
    link_ = Link::present;
    std::size_t again = 0;
    for (auto &[id, remote] : remotes_) {
      if (remote.state != Remote::State::away) continue;
      remote.state = Remote::State::pending;
      remote.reason.reset();
      redeclares_.push_back(id);
      ++again;
    }
    if (std::exchange(away_logged_, false)) {
      g_message("event service back on bus %s; %zu declarations declared again", bus_.c_str(), again);
    }
    issue();
    drain();
  }

  void owner_left(const gchar *why) {
    attempt_timer_.reset();
    if (link_ == Link::closed) return;
    ErrorPtr reason = bus::no_service(bus_, why);
    // Away already, and said so: now for this reason.
    if (link_ == Link::away) {
      away_reason_ = std::move(reason);
      return;
    }
    g_warning("%s; its operations fail until it is back", reason->message);
    away_logged_ = true;
    go_away(std::move(reason));
  }

  static void on_closed(GDBusConnection *, gboolean, GError *error, gpointer self) noexcept {
    auto &transport = *static_cast<Transport *>(self);
    transport.lost(bus::disconnected(
        transport.bus_, error != nullptr ? error->message : "the bus closed the connection"));
  }

  // The connection is gone: everything awaited fails, and a new one is made.
  void lost(ErrorPtr reason) {
    const auto keep = shared_from_this();
    stop_connecting();
    g_warning("%s; connecting again", reason->message);
    away_logged_ = true;
    go_away(std::move(reason));
    drop_connection();
    schedule_retry();
  }

  void schedule_retry() {
    if (link_ == Link::closed) return;
    retry_timer_.reset(g_timeout_source_new(backoff_.next_ms()));
    g_source_set_callback(retry_timer_.get(), on_retry, this, nullptr);
    g_source_attach(retry_timer_.get(), context_.get());
  }

  static gboolean on_retry(gpointer self) noexcept {
    auto &transport = *static_cast<Transport *>(self);
    const auto keep = transport.shared_from_this();
    transport.retry_timer_.reset();
    transport.dial();
    return G_SOURCE_REMOVE;
  }

  // From now on every call fails with reason, and so do those in flight
  // but for the replies that came before; the daemon forgets every
  // declaration.
  void go_away(ErrorPtr reason) {
    const auto keep = shared_from_this();
    if (inbox_) answer(inbox_->take(), false);
    if (link_ != Link::closed) link_ = Link::away;
    away_reason_ = std::move(reason);
    for (auto &[id, remote] : remotes_) {
      if (remote.state == Remote::State::known) remote.state = Remote::State::away;
    }
    for (const guint32 id : redeclares_) remotes_[id].state = Remote::State::away;
    redeclares_.clear();
    while (const auto serial = in_flight_.any()) {
      const guint64 ticket = *in_flight_.take(*serial);
      if (ticket == internal_ticket) {
        const Internal internal = take_internal(*serial);
        if (internal.kind == Internal::Kind::redeclare) remotes_[internal.declaration_id].state = Remote::State::away;
      } else {
        fail_slot(ticket, copy(away_reason_), false);
      }
    }
    issue();
    drain();
  }

  // Everything in flight has been failed already but for the client's own
  // calls, which mean nothing on another connection.
  void drop_connection() {
    if (!connection_) return;
    while (const auto serial = in_flight_.any()) in_flight_.take(*serial);
    internal_.clear();
    timer_.reset();
    inbox_->detach();
    inbox_.reset();
    g_signal_handler_disconnect(connection_.get(), closed_handler_);
    g_dbus_connection_signal_unsubscribe(connection_.get(), owner_watch_);
    owner_watch_ = 0;
    g_dbus_connection_close(connection_.get(), nullptr, nullptr, nullptr);
    connection_.reset();
  }

  void stop() {
    stop_connecting();
    retry_timer_.reset();
    drop_connection();
  }

  // ---- Calls ------------------------------------------------------------

  Slot &at(guint64 ticket) { return slots_[ticket - front_ticket_]; }
  guint64 end_ticket() const { return front_ticket_ + slots_.size(); }

  // Starts the queued calls in order while the window has room, declarations
  // made again first.
  void issue() {
    while (link_ == Link::present && !redeclares_.empty() && in_flight_.size() < window) {
      const guint32 id = redeclares_.front();
      redeclares_.pop_front();
      redeclare(id);
    }
    while (next_issue_ < end_ticket() && in_flight_.size() < window) {
      if (at(next_issue_).stage == Stage::queued && !start(next_issue_)) return;
      ++next_issue_;
    }
  }

  // false: this call, and so every one behind it, must wait.
  bool start(guint64 ticket) {
    if (link_ == Link::connecting) return false;
    Completion &completion = at(ticket).completion;
    if (completion.kind == LOCAL_EVENT_COMPLETION_DECLARED) {
      declare(ticket);
      return true;
    }
    const auto it = remotes_.find(completion.declaration_id);
    if (it == remotes_.end()) {
      settle(ticket, make_error(LOCAL_EVENT_SERVICE_ERROR_UNKNOWN_DECLARATION, "Not declared on the bus"));
      return true;
    }
    // Before the daemon has given the declaration its id, what uses it waits.
    if (link_ == Link::present && it->second.state == Remote::State::pending) return false;
    use(ticket, it->second);
    if (completion.kind == LOCAL_EVENT_COMPLETION_UNDECLARED) remotes_.erase(it);
    return true;
  }

  void declare(guint64 ticket) {
    const Completion &completion = at(ticket).completion;
    Remote &remote = remotes_[completion.declaration_id];
    ErrorPtr error;
    VariantPtr parameters = bus::declare_parameters(*completion.layout, error);
    if (!parameters) {
      refuse(completion.declaration_id, remote, std::move(error), "InvalidText");
      settle(ticket, nullptr);
      return;
    }
    if (link_ != Link::present) {
      remote.state = Remote::State::away;
      settle(ticket, nullptr);
      return;
    }
    call(ticket, std::move(parameters));
  }

  void redeclare(guint32 declaration_id) {
    Remote &remote = remotes_[declaration_id];
    ErrorPtr error;
    VariantPtr parameters = bus::declare_parameters(*remote.layout, error);
    if (!parameters) {  // declared once, so D-Bus can carry it
      refuse(declaration_id, remote, std::move(error), "InvalidText");
      return;
    }
    call_service(Internal{Internal::Kind::redeclare, declaration_id}, EVENT_SERVICE_METHOD_DECLARE,
                 std::move(parameters));
  }

  // A send or undeclare of a declaration the daemon has answered for.
  void use(guint64 ticket, const Remote &remote) {
    const bool own_reason = remote.reason && (remote.state == Remote::State::refused ||
                                              (link_ == Link::present && remote.state == Remote::State::away));
    ErrorPtr error = own_reason ? copy(remote.reason) : link_ != Link::present ? copy(away_reason_) : nullptr;
    VariantPtr parameters;
    if (!error && at(ticket).completion.kind == LOCAL_EVENT_COMPLETION_SENT) {
      parameters = bus::send_parameters(remote.daemon_id, at(ticket).values, error);
      if (error) log_once("InvalidText", *error);
    } else if (!error) {
      parameters = bus::undeclare_parameters(remote.daemon_id);
    }
    if (!parameters) {
      settle(ticket, std::move(error));
      return;
    }
    call(ticket, std::move(parameters));
  }

  // The serial a call went out with, or none with the error why not.
  std::optional<guint32> send(const gchar *destination, const gchar *path, const gchar *interface,
                              const gchar *member, GVariant *parameters, ErrorPtr &error) {
    if (!connection_) {
      error.reset(g_error_new_literal(G_IO_ERROR, G_IO_ERROR_CLOSED, "no connection"));
      return std::nullopt;
    }
    const bus::MessagePtr message{g_dbus_message_new_method_call(destination, path, interface, member)};
    g_dbus_message_set_body(message.get(), parameters);
    guint32 serial = 0;
    GError *raw = nullptr;
    const bool sent = g_dbus_connection_send_message(connection_.get(), message.get(), G_DBUS_SEND_MESSAGE_FLAGS_NONE,
                                                     &serial, &raw) != FALSE;
    error.reset(raw);
    if (!sent) return std::nullopt;
    return serial;
  }

  void await(guint32 serial, guint64 ticket) {
    in_flight_.add(serial, ticket, g_get_monotonic_time() + gint64{timeout_ms_} * 1000);
    if (!timer_) arm_timer();
  }

  void call(guint64 ticket, VariantPtr parameters) {
    Slot &slot = at(ticket);
    const gchar *const member = member_of(slot.completion.kind);
    ErrorPtr error;
    const auto serial = send(EVENT_SERVICE_BUS_NAME, EVENT_SERVICE_PATH, EVENT_SERVICE_INTERFACE, member,
                             parameters.get(), error);
    if (!serial) {
      fail_slot(ticket, bus::call_failure(*error, bus_, member).error, false);
      return;
    }
    slot.stage = Stage::in_flight;
    if (slot.completion.kind == LOCAL_EVENT_COMPLETION_DECLARED) {
      remotes_[slot.completion.declaration_id].state = Remote::State::pending;
    }
    await(*serial, ticket);
  }

  void call_service(Internal internal, const gchar *member, VariantPtr parameters) {
    ErrorPtr error;
    const auto serial = send(EVENT_SERVICE_BUS_NAME, EVENT_SERVICE_PATH, EVENT_SERVICE_INTERFACE, member,
                             parameters.get(), error);
    if (!serial) {
      failed_internal(internal, bus::call_failure(*error, bus_, member));
      return;
    }
    internal_.emplace(*serial, internal);
    await(*serial, internal_ticket);
  }

  // parameters: floating, sunk here.
  void call_bus(Internal internal, const gchar *member, GVariant *parameters) {
    const VariantPtr body{g_variant_ref_sink(parameters)};
    ErrorPtr error;
    const auto serial = send(bus_name, bus_path, bus_name, member, body.get(), error);
    if (!serial) return;  // the connection is closing, which says why
    internal_.emplace(*serial, internal);
    await(*serial, internal_ticket);
  }

  Internal take_internal(guint32 serial) {
    const auto it = internal_.find(serial);
    const Internal internal = it->second;
    internal_.erase(it);
    return internal;
  }

  static void on_replies(void *self, bus::Replies replies) {
    auto &transport = *static_cast<Transport *>(self);
    const auto keep = transport.shared_from_this();
    transport.answer(std::move(replies), true);
    transport.issue();
    transport.drain();
  }

  // own: also the client's own calls, which a link going away forgets.
  void answer(bus::Replies replies, bool own) {
    for (const bus::MessagePtr &reply : replies) answered(reply.get(), own);
  }

  void answered(GDBusMessage *reply, bool own) {
    const guint32 serial = g_dbus_message_get_reply_serial(reply);
    const auto taken = in_flight_.take(serial);
    if (!taken) return;  // failed already: timed out or lost with the link
    const bool is_internal = *taken == internal_ticket;
    const Internal internal = is_internal ? take_internal(serial) : Internal{};
    if (is_internal && !own) return;
    GError *raw = nullptr;
    const bool failed = g_dbus_message_to_gerror(reply, &raw) != FALSE;
    const ErrorPtr error{raw};
    const bool by_bus = g_strcmp0(g_dbus_message_get_sender(reply), bus_name) == 0;
    if (is_internal) {
      answered_internal(internal, reply, failed ? error.get() : nullptr, by_bus);
      return;
    }
    const guint64 ticket = *taken;
    Completion &completion = at(ticket).completion;
    bus::CallFailure failure;
    if (failed) failure = bus::call_failure(*error, bus_, member_of(completion.kind), by_bus);
    if (completion.kind != LOCAL_EVENT_COMPLETION_DECLARED) {
      if (failure.error && !failure.absent && !failure.closed) log_once(failure.name, *failure.error);
      settle(ticket, std::move(failure.error));
      return;
    }
    declared(completion.declaration_id, failed ? 0 : bus::declared_id(g_dbus_message_get_body(reply)),
             std::move(failure));
    settle(ticket, nullptr);
  }

  void answered_internal(const Internal &internal, GDBusMessage *reply, const GError *error, bool by_bus) {
    switch (internal.kind) {
      case Internal::Kind::start_service:
        // Started, running already or not startable: the owner says which.
        call_bus(Internal{Internal::Kind::name_owner, 0}, "GetNameOwner", g_variant_new("(s)", EVENT_SERVICE_BUS_NAME));
        return;
      case Internal::Kind::name_owner:
        if (error != nullptr) {
          owner_left("the name has no owner");
        } else {
          owner_came();
        }
        return;
      case Internal::Kind::redeclare: {
        bus::CallFailure failure;
        if (error != nullptr) failure = bus::call_failure(*error, bus_, EVENT_SERVICE_METHOD_DECLARE, by_bus);
        declared(internal.declaration_id, error != nullptr ? 0 : bus::declared_id(g_dbus_message_get_body(reply)),
                 std::move(failure));
        return;
      }
    }
  }

  // The answer to a declaration's Declare. Nothing withdraws it meanwhile:
  // an undeclare waits for this.
  void declared(guint32 declaration_id, guint32 daemon_id, bus::CallFailure failure) {
    Remote &remote = remotes_[declaration_id];
    if (!failure.error && daemon_id == 0) {
      failure.error = make_error(LOCAL_EVENT_SERVICE_ERROR_REFUSED, "Malformed reply to " EVENT_SERVICE_METHOD_DECLARE);
      failure.name = "Malformed";
    }
    if (!failure.error) {
      remote.state = Remote::State::known;
      remote.daemon_id = daemon_id;
      return;
    }
    // The daemon left: when the watch has not said so yet, it will; when it
    // has said it is back, this went to the one before.
    if (failure.absent || failure.closed) {
      remote.state = Remote::State::pending;
      redeclares_.push_back(declaration_id);
      return;
    }
    refuse(declaration_id, remote, std::move(failure.error), failure.name);
  }

  void failed_internal(const Internal &internal, bus::CallFailure failure) {
    if (internal.kind != Internal::Kind::redeclare) return;
    Remote &remote = remotes_[internal.declaration_id];
    remote.state = Remote::State::away;
    remote.reason = std::move(failure.error);
  }

  // A call that will have no answer: settled as an answer with error would
  // be. A declaration whose Declare got none is declared again once the
  // daemon is back.
  void fail_slot(guint64 ticket, ErrorPtr error, bool timed_out) {
    Completion &completion = at(ticket).completion;
    if (completion.kind != LOCAL_EVENT_COMPLETION_DECLARED) {
      if (timed_out) log_once("Timeout", *error);
      settle(ticket, std::move(error));
      return;
    }
    Remote &remote = remotes_[completion.declaration_id];
    remote.state = Remote::State::away;
    if (timed_out) log_once("Timeout", *error);
    remote.reason = std::move(error);
    settle(ticket, nullptr);
  }

  // One timer for the oldest call in flight; calls go out in order, all
  // with the same timeout, so it is the first to expire.
  void arm_timer() {
    const auto deadline = in_flight_.next_deadline();
    if (!deadline) return;
    const gint64 wait_us = std::max<gint64>(0, *deadline - g_get_monotonic_time());
    timer_.reset(g_timeout_source_new(static_cast<guint>(wait_us / 1000 + 1)));
    g_source_set_callback(timer_.get(), on_timer, this, nullptr);
    g_source_attach(timer_.get(), context_.get());
  }

  static gboolean on_timer(gpointer self) noexcept {
    auto &transport = *static_cast<Transport *>(self);
    const auto keep = transport.shared_from_this();
    transport.timer_.reset();
    transport.expire();
    return G_SOURCE_REMOVE;
  }

  void expire() {
    while (const auto serial = in_flight_.take_expired(g_get_monotonic_time())) {
      const guint64 ticket = *in_flight_.take(*serial);
      if (ticket != internal_ticket) {
        const Completion &completion = at(ticket).completion;
        fail_slot(ticket, bus::timed_out(bus_, std::string{"an answer to "} + member_of(completion.kind), timeout_ms_),
                  true);
        continue;
      }
      const Internal internal = take_internal(*serial);
      switch (internal.kind) {
        case Internal::Kind::start_service:  // a slow start: the owner will tell
          answered_internal(internal, nullptr, nullptr, false);
          break;
        case Internal::Kind::name_owner:  // the attempt's own timeout says it
          break;
        case Internal::Kind::redeclare: {
          bus::CallFailure failure;
          failure.error = bus::timed_out(bus_, "an answer to " EVENT_SERVICE_METHOD_DECLARE, timeout_ms_);
          log_once("Timeout", *failure.error);
          failed_internal(internal, std::move(failure));
          break;
        }
      }
    }
    arm_timer();
    issue();
    drain();
  }

  // The declared callback carries no error: its sends and undeclare will.
  void refuse(guint32 declaration_id, Remote &remote, ErrorPtr reason, const std::string &name) {
    if (logged_.insert("Declare " + name).second) {
      g_warning("Declaration %u is not on the bus, its events fail: %s (logged once per connection and error)",
                declaration_id, reason->message);
    }
    remote.state = Remote::State::refused;
    remote.reason = std::move(reason);
  }

  // Refusals of single calls can come by the thousand: the first of each
  // D-Bus error on a connection says it for the rest.
  void log_once(const std::string &name, const GError &failure) {
    if (!logged_.insert(name).second) return;
    g_warning("%s (logged once per connection and error)", failure.message);
  }

  void settle(guint64 ticket, ErrorPtr error) {
    Slot &slot = at(ticket);
    slot.stage = Stage::done;
    if (error) slot.completion.error = std::move(error);
  }

  // Hands on, in order, every completion from the front that is done.
  // onward may re-enter pass(); the FIFO is re-read each round.
  void drain() {
    if (draining_) return;
    const auto keep = shared_from_this();
    draining_ = true;
    while (!slots_.empty() && slots_.front().stage == Stage::done) {
      Completion next = std::move(slots_.front().completion);
      if (next.kind == LOCAL_EVENT_COMPLETION_SENT && !next.error) next.values = slots_.front().values.unpack();
      slots_.pop_front();
      ++front_ticket_;
      if (next_issue_ < front_ticket_) next_issue_ = front_ticket_;
      onward_(std::move(next));
    }
    draining_ = false;
  }

  std::string bus_;  // the address, for connecting and for every message that names the bus
  ContextPtr context_;  // the producer's, where replies and timeouts are handled
  const guint timeout_ms_;  // for an attempt to connect, and for each call

  // The link.
  Link link_ = Link::connecting;
  ErrorPtr away_reason_;  // away or closed: what calls complete with
  bus::CancellablePtr dialing_;  // while a connection is being made
  SourcePtr attempt_timer_;  // from dialling until the daemon's presence is known
  SourcePtr retry_timer_;
  bus::Backoff backoff_;
  bus::ConnectionPtr connection_;
  std::shared_ptr<bus::ReplyInbox> inbox_;  // while connection_
  gulong closed_handler_ = 0;
  guint owner_watch_ = 0;
  bool away_logged_ = false;  // a warning said the daemon is away; its return is told too
  std::set<std::string> logged_;  // errors logged on this connection

  // The calls.
  std::deque<Slot> slots_;
  guint64 front_ticket_ = 0;  // slots_.front()'s
  guint64 next_issue_ = 0;    // the first slot whose call has not started
  bus::InFlight in_flight_;
  std::unordered_map<guint32, Internal> internal_;  // by serial, the client's own calls in flight
  SourcePtr timer_;  // for the oldest call in flight
  std::unordered_map<guint32, Remote> remotes_;  // by the producer's declaration id
  std::deque<guint32> redeclares_;  // declarations to declare again, once there is room
  Onward onward_ = nullptr;
  bool draining_ = false;
};

std::shared_ptr<Transport> connect_bus(const gchar *address) {
  auto transport = std::make_shared<Transport>(address);
  transport->start();
  return transport;
}

void transport_pass(Transport &transport, Completion completion, Onward onward) {
  transport.pass(std::move(completion), onward);
}
bool transport_busy(const Transport &transport) { return transport.busy(); }
void transport_close(Transport &transport) { transport.close(); }
bool transport_disconnect(Transport &transport) { return transport.disconnect(); }

}  // namespace les
