// SPDX-License-Identifier: MIT
// The producer's side of the bus: a client of the event service daemon.
//
// Each declared, sent and undeclared completion becomes a call on the
// producer's own sd-bus connection, and the daemon's reply completes it.
// Every completion takes a place in one FIFO; a reply fills its place and
// the FIFO hands completions on from the front while they are filled, so
// they keep the order of the calls whatever the bus does. Calls go out in
// FIFO order too, a window of them at a time, with no thread of our own:
// the connection is driven from the producer's context by one BusSource,
// and one filter takes every reply.
//
// Sends waiting together go out as one SendBatch, once the daemon has shown
// it takes one; its reply names the events refused, each of which fails as
// its Send would have. A daemon that refuses batches gets Sends instead.
//
// The link to the daemon is in one of four states. While the first
// connection is made, calls wait. While the daemon is there, they go out.
// While it is away (its name has no owner, or the connection is lost and
// being made again with backoff), they complete at once with why, so that
// nothing piles up; when it is back, every live declaration is declared
// again before anything that uses it goes out. Once the producer is freed,
// nothing is made again.
#include <algorithm>
#include <cerrno>
#include <deque>
#include <set>
#include <unordered_map>
#include <vector>

#include "../transport.h"
#include "bus_source.h"
#include "connector.h"
#include "event_service_protocol.h"
#include "in_flight.h"
#include "messages.h"

namespace les {
namespace {

// Calls awaiting a reply at once. The system bus lets a connection await at
// most 128 (max_replies_per_connection), and going over is an error from
// the bus, not a wait; this many keep the daemon busy all the same.
constexpr std::size_t window = 64;

// What one SendBatch carries at most; a larger event goes alone.
constexpr std::size_t batch_max_events = EVENT_SERVICE_BATCH_MAX_EVENTS;
constexpr std::size_t batch_max_bytes = std::size_t{1} << 20;

constexpr const gchar *bus_name = "org.freedesktop.DBus";
constexpr const gchar *bus_path = "/org/freedesktop/DBus";
constexpr const gchar *owner_rule = "type='signal',sender='org.freedesktop.DBus',path='/org/freedesktop/DBus',"
                                    "interface='org.freedesktop.DBus',member='NameOwnerChanged',"
                                    "arg0='" EVENT_SERVICE_BUS_NAME "'";

enum class Stage { done, queued, in_flight };

struct Slot {
  Completion completion;
  bus::PackedValues values;  // a send's, until it is handed on
  Stage stage;
  bool alone = false;  // its batch was refused: it goes with Send, for its own answer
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
constexpr guint64 batch_ticket = G_MAXUINT64 - 1;

// Whether the daemon takes SendBatch, learnt from the first one's answer.
// While that is awaited nothing goes out behind it, so that a daemon that
// does not know the method sees the events again in their order.
enum class Batching { unknown, probing, yes, no };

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
    bus::Opened opened = bus::open_connection(bus_);
    bus_ = opened.address;
    arm_attempt_timer();
    if (!opened.bus) {
      cannot_connect(opened.error);
      return;
    }
    attach(std::move(opened.bus));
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
    const bool dialing = dialing_;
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

  // An attempt still authenticating is abandoned with its connection.
  void stop_connecting() {
    attempt_timer_.reset();
    if (dialing_) drop_connection();
  }

  void cannot_connect(const std::string &why) {
    attempt_timer_.reset();
    ErrorPtr reason = bus::no_service(bus_, "cannot connect: " + why);
    if (link_ == Link::connecting) {
      g_warning("%s", reason->message);
      away_logged_ = true;
      go_away(std::move(reason));
    }
    schedule_retry();
  }

  // The connection is started; it is proved by the bus's first answer. The
  // match goes out before the request to start the service, so that no
  // change of owner after it is missed.
  void attach(bus::SdBusClosePtr connection) {
    connection_ = std::move(connection);
    dialing_ = true;
    batching_ = Batching::unknown;
    logged_.clear();
    sd_bus_slot *filter = nullptr;
    sd_bus_slot *watch = nullptr;
    int r = sd_bus_add_filter(connection_.get(), &filter, on_message, this);
    filter_.reset(filter);
    if (r >= 0) r = sd_bus_add_match_async(connection_.get(), &watch, owner_rule, on_owner_changed, nullptr, this);
    owner_watch_.reset(watch);
    if (r < 0) {
      drop_connection();
      cannot_connect(std::strerror(-r));
      return;
    }
    source_ = std::make_unique<bus::BusSource>(connection_.get(), context_.get(), this, on_failed);
    // A direct request to start the daemon lets the bus activate it, as a
    // call to the name would.
    call_bus(Internal{Internal::Kind::start_service, 0}, "StartServiceByName", "su", EVENT_SERVICE_BUS_NAME, 0U);
  }

  static int on_owner_changed(sd_bus_message *message, void *self, sd_bus_error *) noexcept {
    auto &transport = *static_cast<Transport *>(self);
    const auto keep = transport.shared_from_this();
    // sd-bus matches the sender by name, which lets a peer's unicast
    // NameOwnerChanged through: only the bus itself is believed.
    if (g_strcmp0(sd_bus_message_get_sender(message), bus_name) != 0) return 0;
    // The bus's own word proves the connection as its answer would: a loss
    // from now on fails what went out, even before the first answer.
    transport.dialing_ = false;
    const char *name = nullptr;
    const char *old_owner = nullptr;
    const char *new_owner = nullptr;
    if (sd_bus_message_read(message, "sss", &name, &old_owner, &new_owner) < 0) return 0;
    if (*old_owner != '\0') transport.owner_left("it left the bus");
    if (*new_owner != '\0') transport.owner_came();
    return 0;
  }

  void owner_came() {
    if (link_ == Link::present || link_ == Link::closed || !connection_) return;
    attempt_timer_.reset();
    // Only a daemon that answers ends the backoff: a bus that takes the
    // connection and drops it again is not tried ever faster.
    backoff_.reset();
    link_ = Link::present;
    batching_ = Batching::unknown;  // this daemon may not be the one before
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

  // The connection failed while sd-bus processed it (closed by the bus,
  // refused while authenticating); called outside any of its callbacks.
  static void on_failed(void *self, int error) {
    auto &transport = *static_cast<Transport *>(self);
    const auto keep = transport.shared_from_this();
    const std::string why = error == -ECONNRESET ? "the bus closed the connection" : std::strerror(-error);
    if (!transport.dialing_) {
      transport.lost(bus::disconnected(transport.bus_, why));
      return;
    }
    transport.drop_connection();
    transport.cannot_connect(why);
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
    if (link_ != Link::closed) link_ = Link::away;
    away_reason_ = std::move(reason);
    if (batching_ == Batching::probing) batching_ = Batching::unknown;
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
      } else if (ticket == batch_ticket) {
        for (const guint64 each : take_batch(*serial)) fail_slot(each, copy(away_reason_), false);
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
    batches_.clear();
    timer_.reset();
    owner_watch_.reset();
    filter_.reset();
    source_.reset();  // before the bus: it must never poll a closed fd
    connection_.reset();
    dialing_ = false;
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
    while (next_issue_ < end_ticket() && in_flight_.size() < window && batching_ != Batching::probing) {
      if (at(next_issue_).stage != Stage::queued) {
        ++next_issue_;
        continue;
      }
      const auto next = start(next_issue_);
      if (!next) return;
      next_issue_ = std::max(next_issue_, *next);
    }
  }

  // The ticket after what started, or none: this call, and so every one
  // behind it, must wait.
  std::optional<guint64> start(guint64 ticket) {
    if (link_ == Link::connecting) return std::nullopt;
    Completion &completion = at(ticket).completion;
    if (completion.kind == LOCAL_EVENT_COMPLETION_DECLARED) {
      declare(ticket);
      return ticket + 1;
    }
    const auto it = remotes_.find(completion.declaration_id);
    if (it == remotes_.end()) {
      settle(ticket, make_error(LOCAL_EVENT_SERVICE_ERROR_UNKNOWN_DECLARATION, "Not declared on the bus"));
      return ticket + 1;
    }
    // Before the daemon has given the declaration its id, what uses it waits.
    if (link_ == Link::present && it->second.state == Remote::State::pending) return std::nullopt;
    if (batchable(ticket)) {
      const std::vector<guint64> tickets = gather(ticket);
      if (tickets.size() > 1) {
        send_batch(tickets);
        return tickets.back() + 1;
      }
    }
    use(ticket, it->second);
    if (completion.kind == LOCAL_EVENT_COMPLETION_UNDECLARED) remotes_.erase(it);
    return ticket + 1;
  }

  // A send that may go in a SendBatch: queued, of a declaration the daemon
  // knows, not refused in a batch before, small enough.
  bool batchable(guint64 ticket) {
    const Slot &slot = at(ticket);
    if (slot.stage != Stage::queued || slot.alone || slot.completion.kind != LOCAL_EVENT_COMPLETION_SENT) return false;
    if (link_ != Link::present || batching_ == Batching::no || slot.values.size() > batch_max_bytes) return false;
    const auto it = remotes_.find(slot.completion.declaration_id);
    return it != remotes_.end() && it->second.state == Remote::State::known;
  }

  // The sends from ticket on that go in one batch, up to the first call
  // that is not such a send; completions between them need no call.
  std::vector<guint64> gather(guint64 ticket) {
    std::vector<guint64> tickets;
    std::size_t bytes = 0;
    for (guint64 next = ticket; next < end_ticket() && tickets.size() < batch_max_events; ++next) {
      if (at(next).stage == Stage::done) continue;
      if (!batchable(next) || bytes + at(next).values.size() > batch_max_bytes) break;
      bytes += at(next).values.size();
      tickets.push_back(next);
    }
    return tickets;
  }

  void send_batch(const std::vector<guint64> &tickets) {
    bus::SdBusMessagePtr message = service_call(EVENT_SERVICE_METHOD_SEND_BATCH);
    if (!message) {
      for (const guint64 ticket : tickets) fail_slot(ticket, bus::send_failure(-ENOTCONN, bus_).error, false);
      return;
    }
    std::vector<guint64> carried;
    carried.reserve(tickets.size());
    int r = sd_bus_message_open_container(message.get(), SD_BUS_TYPE_ARRAY, "(ua{ss})");
    for (const guint64 ticket : tickets) {
      if (r < 0) break;
      r = sd_bus_message_open_container(message.get(), SD_BUS_TYPE_STRUCT, "ua{ss}");
      if (r >= 0) r = bus::append_event(message.get(), remotes_[at(ticket).completion.declaration_id].daemon_id,
                                        at(ticket).values);
      if (r >= 0) r = sd_bus_message_close_container(message.get());
      carried.push_back(ticket);
    }
    if (r >= 0) r = sd_bus_message_close_container(message.get());
    // A string sd-bus refuses (not UTF-8) spoils the message: each goes
    // alone, for its own answer.
    if (r < 0) {
      send_alone(carried);
      return;
    }
    int error = 0;
    const auto serial = send(std::move(message), error);
    if (!serial) {
      for (const guint64 ticket : carried) fail_slot(ticket, bus::send_failure(error, bus_).error, false);
      return;
    }
    for (const guint64 ticket : carried) at(ticket).stage = Stage::in_flight;
    if (batching_ == Batching::unknown) batching_ = Batching::probing;
    batches_.emplace(*serial, std::move(carried));
    await(*serial, batch_ticket);
  }

  // Sends of a batch that did not go through, queued again to go one by one.
  void send_alone(const std::vector<guint64> &tickets) {
    for (const guint64 ticket : tickets) {
      Slot &slot = at(ticket);
      slot.stage = Stage::queued;
      slot.alone = true;
    }
    if (!tickets.empty()) next_issue_ = std::min(next_issue_, tickets.front());
  }

  void declare(guint64 ticket) {
    const Completion &completion = at(ticket).completion;
    Remote &remote = remotes_[completion.declaration_id];
    if (ErrorPtr error = bus::invalid_layout(*completion.layout)) {
      refuse(completion.declaration_id, remote, std::move(error), "InvalidText");
      settle(ticket, nullptr);
      return;
    }
    if (link_ != Link::present) {
      remote.state = Remote::State::away;
      settle(ticket, nullptr);
      return;
    }
    bus::SdBusMessagePtr message = service_call(EVENT_SERVICE_METHOD_DECLARE);
    if (message && bus::append_layout(message.get(), *completion.layout) < 0) {
      refuse(completion.declaration_id, remote, bus::uncarried_text(), "InvalidText");
      settle(ticket, nullptr);
      return;
    }
    call(ticket, std::move(message));
  }

  void redeclare(guint32 declaration_id) {
    Remote &remote = remotes_[declaration_id];
    bus::SdBusMessagePtr message = service_call(EVENT_SERVICE_METHOD_DECLARE);
    // Declared once, so D-Bus can carry it.
    if (message && bus::append_layout(message.get(), *remote.layout) < 0) message.reset();
    int error = message ? 0 : -ENOTCONN;
    const auto serial = message ? send(std::move(message), error) : std::nullopt;
    if (!serial) {
      failed_internal(Internal{Internal::Kind::redeclare, declaration_id}, bus::send_failure(error, bus_));
      return;
    }
    internal_.emplace(*serial, Internal{Internal::Kind::redeclare, declaration_id});
    await(*serial, internal_ticket);
  }

  // A send or undeclare of a declaration the daemon has answered for.
  void use(guint64 ticket, const Remote &remote) {
    const bool own_reason = remote.reason && (remote.state == Remote::State::refused ||
                                              (link_ == Link::present && remote.state == Remote::State::away));
    ErrorPtr error = own_reason ? copy(remote.reason) : link_ != Link::present ? copy(away_reason_) : nullptr;
    if (error) {
      settle(ticket, std::move(error));
      return;
    }
    const bool sent = at(ticket).completion.kind == LOCAL_EVENT_COMPLETION_SENT;
    bus::SdBusMessagePtr message = service_call(member_of(at(ticket).completion.kind));
    // sd-bus checks the text as it appends it; why it refused is looked for only then.
    const int r = !message ? 0
                  : sent   ? bus::append_event(message.get(), remote.daemon_id, at(ticket).values)
                           : sd_bus_message_append_basic(message.get(), SD_BUS_TYPE_UINT32, &remote.daemon_id);
    if (r < 0) {
      refuse_text(ticket);
      return;
    }
    call(ticket, std::move(message));
  }

  // A send whose text sd-bus would not append: nothing of it goes on the bus.
  void refuse_text(guint64 ticket) {
    ErrorPtr error = bus::invalid_values(at(ticket).values);
    if (!error) error = bus::uncarried_text();
    log_once("InvalidText", *error);
    settle(ticket, std::move(error));
  }

  // A call to member of the daemon, to append to; null without a connection.
  bus::SdBusMessagePtr service_call(const gchar *member) {
    return new_call(EVENT_SERVICE_BUS_NAME, EVENT_SERVICE_PATH, EVENT_SERVICE_INTERFACE, member);
  }

  bus::SdBusMessagePtr new_call(const gchar *destination, const gchar *path, const gchar *interface,
                                const gchar *member) {
    sd_bus_message *raw = nullptr;
    if (!connection_ || sd_bus_message_new_method_call(connection_.get(), &raw, destination, path, interface, member) < 0)
      return nullptr;
    return bus::SdBusMessagePtr{raw};
  }

  // The cookie a call went out with, or none with the error why not. It
  // goes with no callback of its own: the filter takes its reply.
  std::optional<guint64> send(bus::SdBusMessagePtr message, int &error) {
    std::uint64_t cookie = 0;
    error = sd_bus_send(connection_.get(), message.get(), &cookie);
    if (error < 0) return std::nullopt;
    return cookie;
  }

  void await(guint64 serial, guint64 ticket) {
    in_flight_.add(serial, ticket, g_get_monotonic_time() + gint64{timeout_ms_} * 1000);
    if (!timer_) arm_timer();
  }

  // message: null when there is no connection.
  void call(guint64 ticket, bus::SdBusMessagePtr message) {
    int error = message ? 0 : -ENOTCONN;
    const auto serial = message ? send(std::move(message), error) : std::nullopt;
    if (!serial) {
      fail_slot(ticket, bus::send_failure(error, bus_).error, false);
      return;
    }
    Slot &slot = at(ticket);
    slot.stage = Stage::in_flight;
    if (slot.completion.kind == LOCAL_EVENT_COMPLETION_DECLARED) {
      remotes_[slot.completion.declaration_id].state = Remote::State::pending;
    }
    await(*serial, ticket);
  }

  template <typename... Args>
  void call_bus(Internal internal, const gchar *member, const char *types, Args... args) {
    bus::SdBusMessagePtr message = new_call(bus_name, bus_path, bus_name, member);
    if (!message || sd_bus_message_append(message.get(), types, args...) < 0) return;
    int error = 0;
    const auto serial = send(std::move(message), error);
    if (!serial) return;  // the connection is closing, which says why
    internal_.emplace(*serial, internal);
    await(*serial, internal_ticket);
  }

  Internal take_internal(guint64 serial) {
    const auto it = internal_.find(serial);
    const Internal internal = it->second;
    internal_.erase(it);
    return internal;
  }

  std::vector<guint64> take_batch(guint64 serial) {
    const auto it = batches_.find(serial);
    std::vector<guint64> tickets = std::move(it->second);
    batches_.erase(it);
    return tickets;
  }

  // Every message the connection receives passes here first: the replies
  // to our calls stop here, the rest go on to the match.
  static int on_message(sd_bus_message *message, void *self, sd_bus_error *) noexcept {
    std::uint8_t type = 0;
    if (sd_bus_message_get_type(message, &type) < 0 ||
        (type != SD_BUS_MESSAGE_METHOD_RETURN && type != SD_BUS_MESSAGE_METHOD_ERROR))
      return 0;
    auto &transport = *static_cast<Transport *>(self);
    const auto keep = transport.shared_from_this();
    transport.answered(message);
    transport.issue();
    transport.drain();
    return 1;
  }

  void answered(sd_bus_message *reply) {
    std::uint64_t serial = 0;
    if (sd_bus_message_get_reply_cookie(reply, &serial) < 0) return;
    const auto taken = in_flight_.take(serial);
    if (!taken) return;  // failed already: timed out or lost with the link
    dialing_ = false;  // the bus answered: authenticated, Hello done
    const sd_bus_error *const error = sd_bus_message_get_error(reply);
    const bool by_bus = g_strcmp0(sd_bus_message_get_sender(reply), bus_name) == 0;
    if (*taken == internal_ticket) {
      answered_internal(take_internal(serial), reply, error, by_bus);
      return;
    }
    if (*taken == batch_ticket) {
      answered_batch(take_batch(serial), reply, error, by_bus);
      return;
    }
    const guint64 ticket = *taken;
    const Completion &completion = at(ticket).completion;
    bus::CallFailure failure;
    if (error != nullptr) failure = bus::call_failure(*error, bus_, member_of(completion.kind), by_bus);
    if (completion.kind != LOCAL_EVENT_COMPLETION_DECLARED) {
      if (failure.error && !failure.absent && !failure.closed) log_once(failure.name, *failure.error);
      settle(ticket, std::move(failure.error));
      return;
    }
    declared(completion.declaration_id, error != nullptr ? 0 : bus::declared_id(reply), std::move(failure));
    settle(ticket, nullptr);
  }

  // The daemon answers a batch as its Sends would have been answered: the
  // reply names each event it refused, the others were emitted. A batch
  // refused as a whole (an older daemon, a policy that names only Send) is
  // sent again one Send per event, and no batch goes on that connection
  // again; only the daemon leaving fails them all.
  void answered_batch(const std::vector<guint64> &tickets, sd_bus_message *reply, const sd_bus_error *error,
                      bool by_bus) {
    if (error == nullptr) {
      batching_ = Batching::yes;
      settle_batch(tickets, reply);
      return;
    }
    bus::CallFailure failure = bus::call_failure(*error, bus_, EVENT_SERVICE_METHOD_SEND_BATCH, by_bus);
    if (failure.absent || failure.closed) {
      if (batching_ == Batching::probing) batching_ = Batching::unknown;
      for (const guint64 ticket : tickets) settle(ticket, copy(failure.error));
      return;
    }
    batching_ = Batching::no;
    send_alone(tickets);
  }

  // Each event the reply names fails with what its Send would have got.
  void settle_batch(const std::vector<guint64> &tickets, sd_bus_message *reply) {
    std::vector<ErrorPtr> outcomes(tickets.size());
    int r = sd_bus_message_enter_container(reply, SD_BUS_TYPE_ARRAY, "(uss)");
    std::uint32_t index = 0;
    const char *name = nullptr;
    const char *message = nullptr;
    while (r > 0 && (r = sd_bus_message_read(reply, "(uss)", &index, &name, &message)) > 0) {
      if (index >= tickets.size()) continue;
      sd_bus_error cause{};  // borrowed text: nothing to free
      cause.name = name;
      cause.message = message;
      bus::CallFailure failure = bus::call_failure(cause, bus_, EVENT_SERVICE_METHOD_SEND);
      log_once(failure.name, *failure.error);
      outcomes[index] = std::move(failure.error);
    }
    if (r < 0) g_warning("cannot read the answer to a batch of sends: %s", g_strerror(-r));
    for (std::size_t i = 0; i < tickets.size(); ++i) settle(tickets[i], std::move(outcomes[i]));
  }

  void answered_internal(const Internal &internal, sd_bus_message *reply, const sd_bus_error *error, bool by_bus) {
    switch (internal.kind) {
      case Internal::Kind::start_service:
        // Started, running already or not startable: the owner says which.
        call_bus(Internal{Internal::Kind::name_owner, 0}, "GetNameOwner", "s", EVENT_SERVICE_BUS_NAME);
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
        declared(internal.declaration_id, error != nullptr ? 0 : bus::declared_id(reply), std::move(failure));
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
    // The daemon left, or the bus gave up on it: left out until the name's
    // owner is next back, as a Declare that timed out is. Sent again now, it
    // could be answered so for as long as the owner stays, holding every
    // call behind it.
    if (failure.absent || failure.closed) {
      remote.state = Remote::State::away;
      remote.reason = std::move(failure.error);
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
    if (timed_out) log_once("Timeout", *error);
    if (completion.kind != LOCAL_EVENT_COMPLETION_DECLARED) {
      settle(ticket, std::move(error));
      return;
    }
    Remote &remote = remotes_[completion.declaration_id];
    remote.state = Remote::State::away;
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
      if (ticket == internal_ticket) {
        expire_internal(take_internal(*serial));
      } else if (ticket == batch_ticket) {
        if (batching_ == Batching::probing) batching_ = Batching::unknown;
        for (const guint64 each : take_batch(*serial)) {
          fail_slot(each, bus::timed_out(bus_, "an answer to " EVENT_SERVICE_METHOD_SEND_BATCH, timeout_ms_), true);
        }
      } else {
        const Completion &completion = at(ticket).completion;
        fail_slot(ticket, bus::timed_out(bus_, std::string{"an answer to "} + member_of(completion.kind), timeout_ms_),
                  true);
      }
    }
    arm_timer();
    issue();
    drain();
  }

  void expire_internal(const Internal &internal) {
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
  bool dialing_ = false;  // connection_ is not yet proved by an answer from the bus
  SourcePtr attempt_timer_;  // from dialling until the daemon's presence is known
  SourcePtr retry_timer_;
  bus::Backoff backoff_;
  bus::SdBusClosePtr connection_;
  std::unique_ptr<bus::BusSource> source_;  // while connection_
  bus::SdBusSlotPtr filter_;       // while connection_
  bus::SdBusSlotPtr owner_watch_;  // while connection_
  Batching batching_ = Batching::unknown;
  bool away_logged_ = false;  // a warning said the daemon is away; its return is told too
  std::set<std::string> logged_;  // errors logged on this connection

  // The calls.
  std::deque<Slot> slots_;
  guint64 front_ticket_ = 0;  // slots_.front()'s
  guint64 next_issue_ = 0;    // no slot before it is queued
  bus::InFlight in_flight_;
  std::unordered_map<guint64, Internal> internal_;  // by serial, the client's own calls in flight
  std::unordered_map<guint64, std::vector<guint64>> batches_;  // by serial, the tickets each SendBatch carries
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
