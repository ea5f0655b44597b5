// The producer's side of the bus: a client of the event service daemon.
//
// Each declared, sent and undeclared completion becomes a call on the
// producer's own connection, and the daemon's reply completes it. Every
// completion takes a place in one FIFO; a reply fills its place and the
// FIFO hands completions on from the front while they are filled, so they
// keep the order of the calls whatever the bus does. Calls go out in FIFO
// order too, a window of them at a time, with no flush and no thread.
#include <gio/gio.h>

#include <deque>
#include <unordered_map>

#include "../transport.h"
#include "event_service_protocol.h"
#include "messages.h"

namespace les {
namespace {

using bus::VariantPtr;

// Calls awaiting a reply at once. The system bus lets a connection await at
// most 128 (max_replies_per_connection), and going over is an error from
// the bus, not a wait; this many keep the daemon busy all the same.
constexpr std::size_t window = 64;

struct ObjectUnref {
  void operator()(gpointer object) const noexcept { g_object_unref(object); }
};
using ConnectionPtr = std::unique_ptr<GDBusConnection, ObjectUnref>;

struct CharFree {
  void operator()(gchar *text) const noexcept { g_free(text); }
};
using CharPtr = std::unique_ptr<gchar, CharFree>;

enum class Stage { done, queued, in_flight };

struct Slot {
  Completion completion;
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

constexpr auto connection_flags = static_cast<GDBusConnectionFlags>(
    G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT | G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION);

}  // namespace

struct Transport : std::enable_shared_from_this<Transport> {
 public:
  explicit Transport(std::string bus) : bus_(std::move(bus)) {}
  ~Transport() { drop_connection(); }
  Transport(const Transport &) = delete;
  Transport &operator=(const Transport &) = delete;

  void start() {
    if (bus_ != LOCAL_EVENT_SESSION_BUS) {
      open();
      return;
    }
    // Finding the session bus may mean starting one: not on the producer's thread.
    GTask *const task = g_task_new(nullptr, nullptr, on_resolved, hold(0));
    g_task_run_in_thread(task, resolve_session);
    g_object_unref(task);
  }

  void pass(Completion completion, Onward onward) {
    onward_ = onward;
    const Stage stage = needs_call(completion) ? Stage::queued : Stage::done;
    if (completion.kind == LOCAL_EVENT_COMPLETION_DECLARED) {
      Remote &remote = remotes_[completion.declaration_id];
      remote = Remote{};
      remote.layout = completion.layout;
    }
    slots_.push_back(Slot{std::move(completion), stage});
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

  // A callback's hold on the transport while the bus owes it an answer.
  struct Pending {
    std::shared_ptr<Transport> transport;
    guint64 ticket;
  };

  Pending *hold(guint64 ticket) {
    return std::make_unique<Pending>(Pending{shared_from_this(), ticket}).release();
  }

  // ---- The connection ---------------------------------------------------

  static void resolve_session(GTask *task, gpointer, gpointer, GCancellable *) noexcept {
    GError *error = nullptr;
    gchar *const address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (address == nullptr) {
      g_task_return_error(task, error);
      return;
    }
    g_task_return_pointer(task, address, g_free);
  }

  static void on_resolved(GObject *, GAsyncResult *result, gpointer data) noexcept {
    const std::unique_ptr<Pending> pending{static_cast<Pending *>(data)};
    GError *raw = nullptr;
    const CharPtr address{static_cast<gchar *>(g_task_propagate_pointer(G_TASK(result), &raw))};
    const ErrorPtr error{raw};
    Transport &transport = *pending->transport;
    if (!address) {
      transport.connected(nullptr, error.get());
      return;
    }
    transport.bus_ = address.get();
    if (transport.link_ == Link::connecting) transport.open();
  }

  void open() {
    // Constructed from this thread, so that the connection reports to its context.
    g_dbus_connection_new_for_address(bus_.c_str(), connection_flags, nullptr, nullptr,
                                      on_connected, hold(0));
  }

  static void on_connected(GObject *, GAsyncResult *result, gpointer data) noexcept {
    const std::unique_ptr<Pending> pending{static_cast<Pending *>(data)};
    GError *raw = nullptr;
    ConnectionPtr connection{g_dbus_connection_new_for_address_finish(result, &raw)};
    const ErrorPtr error{raw};
    pending->transport->connected(std::move(connection), error.get());
  }

  void connected(ConnectionPtr connection, const GError *error) {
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
    link_ = Link::up;
    issue();
    drain();
  }

  static void on_closed(GDBusConnection *, gboolean, GError *error, gpointer self) noexcept {
    auto &transport = *static_cast<Transport *>(self);
    transport.go_down(bus::disconnected(
        transport.bus_, error != nullptr ? error->message : "the bus closed the connection"));
  }

  // From now on every call fails with reason; those in flight get their
  // answer from the closed connection.
  void go_down(ErrorPtr reason) {
    if (link_ == Link::down) return;
    const auto keep = shared_from_this();
    g_warning("%s", reason->message);
    link_ = Link::down;
    down_reason_ = std::move(reason);
    drop_connection();
    issue();
    drain();
  }

  void drop_connection() {
    if (!connection_) return;
    g_signal_handler_disconnect(connection_.get(), closed_handler_);
    g_dbus_connection_close(connection_.get(), nullptr, nullptr, nullptr);
    connection_.reset();
  }

  // ---- Calls ------------------------------------------------------------

  Slot &at(guint64 ticket) { return slots_[ticket - front_ticket_]; }
  guint64 end_ticket() const { return front_ticket_ + slots_.size(); }

  // Starts the queued calls in order while the window has room.
  void issue() {
    while (next_issue_ < end_ticket() && in_flight_ < window) {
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
    call(ticket, std::move(parameters), G_VARIANT_TYPE("(uo)"));
  }

  // A send or undeclare of a declaration the daemon has answered for.
  void use(guint64 ticket, const Remote &remote) {
    const Completion &completion = at(ticket).completion;
    if (remote.state == Remote::State::refused) return settle(ticket, copy(remote.refusal));
    if (link_ == Link::down) return settle(ticket, copy(down_reason_));
    ErrorPtr error;
    VariantPtr parameters = completion.kind == LOCAL_EVENT_COMPLETION_SENT
                                ? bus::send_parameters(remote.daemon_id, completion.values, error)
                                : bus::undeclare_parameters(remote.daemon_id);
    if (!parameters) return settle(ticket, std::move(error));
    call(ticket, std::move(parameters), G_VARIANT_TYPE_UNIT);
  }

  void call(guint64 ticket, VariantPtr parameters, const GVariantType *reply_type) {
    Slot &slot = at(ticket);
    slot.stage = Stage::in_flight;
    ++in_flight_;
    g_dbus_connection_call(connection_.get(), EVENT_SERVICE_BUS_NAME, EVENT_SERVICE_PATH,
                           EVENT_SERVICE_INTERFACE, member_of(slot.completion.kind), parameters.get(),
                           reply_type, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, on_reply, hold(ticket));
  }

  static void on_reply(GObject *connection, GAsyncResult *result, gpointer data) noexcept {
    const std::unique_ptr<Pending> pending{static_cast<Pending *>(data)};
    GError *raw = nullptr;
    const VariantPtr reply{g_dbus_connection_call_finish(G_DBUS_CONNECTION(connection), result, &raw)};
    const ErrorPtr error{raw};
    pending->transport->answered(pending->ticket, reply.get(), error.get());
  }

  void answered(guint64 ticket, GVariant *reply, const GError *error) {
    --in_flight_;
    Completion &completion = at(ticket).completion;
    ErrorPtr failure = error != nullptr ? bus::call_error(*error, bus_, member_of(completion.kind)) : nullptr;
    if (completion.kind != LOCAL_EVENT_COMPLETION_DECLARED) {
      settle(ticket, std::move(failure));
    } else {
      // Still there: whatever would withdraw it waits for this answer.
      Remote &remote = remotes_[completion.declaration_id];
      remote.daemon_id = failure ? 0 : bus::declared_id(reply);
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
    issue();
    drain();
  }

  // The declared callback carries no error: its sends and undeclare will.
  static void refuse(guint32 declaration_id, Remote &remote, ErrorPtr reason) {
    g_warning("Declaration %u is not on the bus, its events fail: %s", declaration_id, reason->message);
    remote.state = Remote::State::refused;
    remote.refusal = std::move(reason);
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
      slots_.pop_front();
      ++front_ticket_;
      if (next_issue_ < front_ticket_) next_issue_ = front_ticket_;
      onward_(std::move(next));
    }
    draining_ = false;
  }

  std::string bus_;  // the address, for connecting and for every message that names the bus
  ConnectionPtr connection_;
  gulong closed_handler_ = 0;
  Link link_ = Link::connecting;
  ErrorPtr down_reason_;
  std::deque<Slot> slots_;
  guint64 front_ticket_ = 0;  // slots_.front()'s
  guint64 next_issue_ = 0;    // the first slot whose call has not started
  std::size_t in_flight_ = 0;
  std::unordered_map<guint32, Remote> remotes_;  // by the producer's declaration id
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
