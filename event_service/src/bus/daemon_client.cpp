// The producer's side of the bus: a client of the event service daemon.
//
// Each declared, sent and undeclared completion becomes a call on the
// producer's own connection, and the daemon's reply completes it. Every
// completion takes a place in one FIFO; a reply fills its place and the
// FIFO hands completions on from the front while they are filled, so they
// keep the order of the calls whatever the bus does. Calls go out in FIFO
// order too, a window of them at a time, with no flush and no thread of
// our own; their replies come back in batches through a ReplyInbox.
#include <gio/gio.h>

#include <algorithm>
#include <deque>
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
// How long a call may go unanswered, as GDBus's own default.
constexpr gint64 call_timeout_us = 25 * G_USEC_PER_SEC;

enum class Stage { done, queued, in_flight };

struct Slot {
  Completion completion;
  bus::PackedValues values;  // a send's, until it is handed on
  Stage stage;
};

// One of the producer's declarations as the daemon knows it.
struct Remote {
  enum class State { pending, known, refused };
  State state = State::pending;
  guint32 daemon_id = 0;
  ErrorPtr refusal;  // refused: what its sends and undeclare complete with
  LayoutPtr layout;  // what a new connection would declare again
};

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

}  // namespace

struct Transport : std::enable_shared_from_this<Transport> {
 public:
  explicit Transport(std::string bus) : bus_(std::move(bus)), context_(g_main_context_ref_thread_default()) {}
  ~Transport() { drop_connection(); }
  Transport(const Transport &) = delete;
  Transport &operator=(const Transport &) = delete;

  void start() { bus::open_connection(bus_, weak_from_this(), on_connected); }

  void pass(Completion completion, Onward onward) {
    onward_ = onward;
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
    if (link_ != Link::down) {
      link_ = Link::down;
      down_reason_ = bus::disconnected(bus_, "the producer was freed");
    }
    drop_connection();
  }

  bool disconnect() {
    go_down(bus::disconnected(bus_, "the connection was closed"));
    return true;
  }

 private:
  enum class Link { connecting, up, down };

  // ---- The connection ---------------------------------------------------

  static void on_connected(void *self, bus::ConnectionPtr connection, const std::string &address,
                           const GError *error) {
    auto &transport = *static_cast<Transport *>(self);
    transport.bus_ = address;
    transport.connected(std::move(connection), error);
  }

  void connected(bus::ConnectionPtr connection, const GError *error) {
    if (link_ == Link::down) {  // lost or freed while connecting
      if (connection) g_dbus_connection_close(connection.get(), nullptr, nullptr, nullptr);
      return;
    }
    if (!connection) {
      go_down(bus::no_service(bus_, error != nullptr ? error->message : "cannot connect"));
      return;
    }
    connection_ = std::move(connection);
    closed_handler_ = g_signal_connect(connection_.get(), "closed", G_CALLBACK(on_closed), this);
    inbox_ = bus::ReplyInbox::attach(connection_.get(), context_.get(), weak_from_this(), on_replies);
    link_ = Link::up;
    issue();
    drain();
  }

  static void on_closed(GDBusConnection *, gboolean, GError *error, gpointer self) noexcept {
    auto &transport = *static_cast<Transport *>(self);
    transport.go_down(bus::disconnected(
        transport.bus_, error != nullptr ? error->message : "the bus closed the connection"));
  }

  // From now on every call fails with reason, and so do those in flight
  // but for the replies that came before.
  void go_down(ErrorPtr reason) {
    if (link_ == Link::down) return;
    const auto keep = shared_from_this();
    g_warning("%s", reason->message);
    link_ = Link::down;
    down_reason_ = std::move(reason);
    if (inbox_) answer(inbox_->take());
    drop_connection();
    while (const auto serial = in_flight_.any()) fail_in_flight(*serial, copy(down_reason_));
    issue();
    drain();
  }

  void drop_connection() {
    if (!connection_) return;
    inbox_->detach();
    inbox_.reset();
    g_signal_handler_disconnect(connection_.get(), closed_handler_);
    g_dbus_connection_close(connection_.get(), nullptr, nullptr, nullptr);
    connection_.reset();
  }

  // ---- Calls ------------------------------------------------------------

  Slot &at(guint64 ticket) { return slots_[ticket - front_ticket_]; }
  guint64 end_ticket() const { return front_ticket_ + slots_.size(); }

  // Starts the queued calls in order while the window has room.
  void issue() {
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
    // An undeclare may come before the daemon has given the declaration its id.
    if (it->second.state == Remote::State::pending) return false;
    use(ticket, it->second);
    if (completion.kind == LOCAL_EVENT_COMPLETION_UNDECLARED) remotes_.erase(it);
    return true;
  }

  void declare(guint64 ticket) {
    const Completion &completion = at(ticket).completion;
    Remote &remote = remotes_[completion.declaration_id];
    ErrorPtr error = link_ == Link::down ? copy(down_reason_) : nullptr;
    VariantPtr parameters = error ? nullptr : bus::declare_parameters(*completion.layout, error);
    if (!parameters) {
      refuse(completion.declaration_id, remote, std::move(error));
      settle(ticket, nullptr);
      return;
    }
    call(ticket, std::move(parameters));
  }

  // A send or undeclare of a declaration the daemon has answered for.
  void use(guint64 ticket, const Remote &remote) {
    ErrorPtr error = remote.state == Remote::State::refused ? copy(remote.refusal)
                     : link_ == Link::down                  ? copy(down_reason_)
                                                            : nullptr;
    VariantPtr parameters;
    if (!error && at(ticket).completion.kind == LOCAL_EVENT_COMPLETION_SENT) {
      parameters = bus::send_parameters(remote.daemon_id, at(ticket).values, error);
    } else if (!error) {
      parameters = bus::undeclare_parameters(remote.daemon_id);
    }
    if (!parameters) {
      settle(ticket, std::move(error));
      return;
    }
    call(ticket, std::move(parameters));
  }

  void call(guint64 ticket, VariantPtr parameters) {
    Slot &slot = at(ticket);
    const bus::MessagePtr message{g_dbus_message_new_method_call(
        EVENT_SERVICE_BUS_NAME, EVENT_SERVICE_PATH, EVENT_SERVICE_INTERFACE, member_of(slot.completion.kind))};
    g_dbus_message_set_body(message.get(), parameters.get());
    guint32 serial = 0;
    GError *raw = nullptr;
    const bool sent = g_dbus_connection_send_message(connection_.get(), message.get(), G_DBUS_SEND_MESSAGE_FLAGS_NONE,
                                                     &serial, &raw) != FALSE;
    const ErrorPtr error{raw};
    if (!sent) {
      settle(ticket, bus::call_error(*error, bus_, member_of(slot.completion.kind)));
      return;
    }
    slot.stage = Stage::in_flight;
    in_flight_.add(serial, ticket, g_get_monotonic_time() + call_timeout_us);
    if (!timer_) arm_timer();
  }

  static void on_replies(void *self, bus::Replies replies) {
    auto &transport = *static_cast<Transport *>(self);
    const auto keep = transport.shared_from_this();
    transport.answer(std::move(replies));
    transport.issue();
    transport.drain();
  }

  void answer(bus::Replies replies) {
    for (const bus::MessagePtr &reply : replies) answered(reply.get());
  }

  void answered(GDBusMessage *reply) {
    const auto taken = in_flight_.take(g_dbus_message_get_reply_serial(reply));
    if (!taken) return;  // failed already: timed out or lost with the connection
    const guint64 ticket = *taken;
    Completion &completion = at(ticket).completion;
    GError *raw = nullptr;
    const bool failed = g_dbus_message_to_gerror(reply, &raw) != FALSE;
    const ErrorPtr error{raw};
    const bool by_bus = g_strcmp0(g_dbus_message_get_sender(reply), "org.freedesktop.DBus") == 0;
    ErrorPtr failure = failed ? bus::call_error(*error, bus_, member_of(completion.kind), by_bus) : nullptr;
    if (completion.kind != LOCAL_EVENT_COMPLETION_DECLARED) {
      if (failure) note(*failure);
      settle(ticket, std::move(failure));
      return;
    }
    // Still there: whatever would withdraw it waits for this answer.
    Remote &remote = remotes_[completion.declaration_id];
    remote.daemon_id = failure ? 0 : bus::declared_id(g_dbus_message_get_body(reply));
    if (!failure && remote.daemon_id == 0) {
      failure = make_error(LOCAL_EVENT_SERVICE_ERROR_REFUSED, "Malformed reply to " EVENT_SERVICE_METHOD_DECLARE);
    }
    if (failure) {
      refuse(completion.declaration_id, remote, std::move(failure));
    } else {
      remote.state = Remote::State::known;
    }
    settle(ticket, nullptr);
  }

  // A call that will have no answer: settled as an answer with error would be.
  void fail_in_flight(guint32 serial, ErrorPtr error) {
    const guint64 ticket = *in_flight_.take(serial);
    Completion &completion = at(ticket).completion;
    if (completion.kind != LOCAL_EVENT_COMPLETION_DECLARED) {
      settle(ticket, std::move(error));
      return;
    }
    refuse(completion.declaration_id, remotes_[completion.declaration_id], std::move(error));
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
    const std::string why = "no answer within " + std::to_string(call_timeout_us / G_USEC_PER_SEC) + " s";
    while (const auto serial = in_flight_.take_expired(g_get_monotonic_time())) {
      fail_in_flight(*serial, bus::no_service(bus_, why));
    }
    arm_timer();
    issue();
    drain();
  }

  // The declared callback carries no error: its sends and undeclare will.
  static void refuse(guint32 declaration_id, Remote &remote, ErrorPtr reason) {
    g_warning("Declaration %u is not on the bus, its events fail: %s", declaration_id, reason->message);
    remote.state = Remote::State::refused;
    remote.refusal = std::move(reason);
  }

  // A lost connection has said why already; of the daemon's own refusals,
  // which can come by the thousand, the first says it for all.
  void note(const GError &failure) {
    if (link_ == Link::down || refusal_logged_) return;
    refusal_logged_ = true;
    g_warning("%s (later failures of calls are not logged)", failure.message);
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
  bus::ConnectionPtr connection_;
  std::shared_ptr<bus::ReplyInbox> inbox_;  // while connection_
  gulong closed_handler_ = 0;
  Link link_ = Link::connecting;
  ErrorPtr down_reason_;
  std::deque<Slot> slots_;
  guint64 front_ticket_ = 0;  // slots_.front()'s
  guint64 next_issue_ = 0;    // the first slot whose call has not started
  bus::InFlight in_flight_;
  SourcePtr timer_;  // for the oldest call in flight
  std::unordered_map<guint32, Remote> remotes_;  // by the producer's declaration id
  Onward onward_ = nullptr;
  bool draining_ = false;
  bool refusal_logged_ = false;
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
