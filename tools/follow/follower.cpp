// SPDX-License-Identifier: MIT
// The bus routes to us only the owner's signals that the match rules
// select, but anyone may send us a signal directly, and sd-bus matches a
// rule's well-known sender against any unique name: every signal is
// checked here as well.
#include "follower.h"

#include "bus_reading.h"
#include "bus_source.h"
#include "event_service_protocol.h"
#include "user_account.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>
#include <vector>

namespace follow {
namespace {

using command_line::BusKind;
using les::bus::BusSource;
using les::bus::SdBusMessagePtr;
using les::bus::SdBusPtr;
using les::bus::SdBusSlotPtr;

// Used as destination and interface of the GetNameOwner call, and as the sender that owner changes
// and access refusals must carry to be believed.
constexpr const char *bus_driver = "org.freedesktop.DBus";
constexpr const char *bus_driver_path = "/org/freedesktop/DBus";
// Delays in milliseconds. Each time connect() fails in on_retry the delay doubles up to the last
// value: 100, 200, 400, 800, 1600, 3200, 5000, 5000. An answer to GetNameOwner sets it back to the
// first.
constexpr guint first_retry_ms = 100;
constexpr guint last_retry_ms = 5000;

constexpr const char *owner_changes_rule =
    "type='signal',sender='org.freedesktop.DBus',path='/org/freedesktop/DBus',"
    "interface='org.freedesktop.DBus',member='NameOwnerChanged',arg0='" EVENT_SERVICE_BUS_NAME "'";
// No member is named, so both InterfacesAdded and InterfacesRemoved match; dispatch() tells them
// apart.
constexpr const char *objects_rule = "type='signal',sender='" EVENT_SERVICE_BUS_NAME "',interface='"
    EVENT_SERVICE_OBJECT_MANAGER_INTERFACE "',path='" EVENT_SERVICE_PATH "'";

// A timeout on a context, removed when this goes.
class Timer {
 public:
  Timer() = default;
  ~Timer() { stop(); }
  Timer(const Timer &) = delete;
  Timer &operator=(const Timer &) = delete;

  // Stopping first keeps at most one timeout alive per Timer. The context takes its own reference
  // on attach, and source_ keeps the one from creation until stop().
  void start(GMainContext *context, guint ms, GSourceFunc function, gpointer data) {
    stop();
    source_ = g_timeout_source_new(ms);
    g_source_set_callback(source_, function, data, nullptr);
    g_source_attach(source_, context);
  }
  // After the callback has returned G_SOURCE_REMOVE, GLib has already destroyed the source, but
  // our reference keeps the pointer valid, and destroying it a second time does nothing.
  void stop() noexcept {
    if (source_ == nullptr) return;
    g_source_destroy(source_);
    g_source_unref(source_);
    source_ = nullptr;
  }

 private:
  GSource *source_ = nullptr;
};

// One connection and what hangs on it; the slots go first, then the
// source, then the bus (flushed, so that the bus gets the RemoveMatch
// calls the match slots send as they go).
struct Connection {
  SdBusPtr bus;
  std::unique_ptr<BusSource> source;
  SdBusSlotPtr owner_changes;
  SdBusSlotPtr objects;
  SdBusSlotPtr events;
  // Resetting the slot of a pending call cancels it: its reply handler will not run any more.
  // start_listing() and become_absent() rely on this for listing_call.
  SdBusSlotPtr owner_call;
  SdBusSlotPtr listing_call;
};

// On success the caller owns *out. The address branch writes *out only once the bus has started;
// until then owned releases it on an early return.
int open_bus(const command_line::Bus &choice, sd_bus **out) {
  if (choice.kind == BusKind::session) return sd_bus_open_user(out);
  if (choice.kind == BusKind::system) return sd_bus_open_system(out);
  sd_bus *bus = nullptr;
  int r = sd_bus_new(&bus);
  if (r < 0) return r;
  SdBusPtr owned{bus};
  r = sd_bus_set_address(bus, choice.address.c_str());
  // Makes sd-bus say Hello and get a unique name; without it the address would be treated as a
  // direct peer connection with no bus driver to ask. Like the address, it has to be set before
  // the start.
  if (r >= 0) r = sd_bus_set_bus_client(bus, 1);
  if (r >= 0) r = sd_bus_start(bus);
  if (r < 0) return r;
  *out = owned.release();
  return 0;
}

// Which bus, for a user who did not choose it: the system bus is the default.
std::string bus_named(const command_line::Bus &choice) {
  switch (choice.kind) {
    case BusKind::system: return "the system bus";
    case BusKind::session: return "the session bus";
    case BusKind::address: break;
  }
  return "the bus at " + choice.address;
}

std::string describe(int error) {
  // These three codes all mean that the other end is gone, so they share one word. Other errors
  // are negative errno values and are negated for their text.
  if (error == -ENOTCONN || error == -ECONNRESET || error == -EPIPE) return "closed";
  return g_strerror(-error);
}

std::string describe(const sd_bus_error *error) {
  return std::string{error->name != nullptr ? error->name : "?"} + ": " +
         (error->message != nullptr ? error->message : "");
}

// Header fields such as sender or path may be null, and building a std::string from null is
// undefined. Comparisons here therefore see "" for a missing field.
std::string text(const char *maybe) { return maybe != nullptr ? maybe : ""; }

// Those whom the shipped bus policy lets in (io.configuration_event.EventService.conf).
constexpr const char *users_group = "configuration-event";

// The group advice holds only where the shipped policy is, on the system
// bus, and only for a user other than root, whom that policy lets in.
std::string refusal(const sd_bus_error *error, BusKind bus) {
  // The parenthesis opened here is closed by both returns below.
  const std::string refused = "user " + program_account::described() +
                              " may not receive the events of " EVENT_SERVICE_BUS_NAME
                              ": the bus refused it the declarations (";
  if (bus != BusKind::system || geteuid() == 0) return refused + describe(error) + ")";
  return refused + text(error->name) + "); only root and members of group " + users_group +
         " may. To let the user in: adduser " + program_account::login_name() + " " + users_group +
         " (it counts from the user's next login)";
}

// Until the bus says who owns the name, and while the owner's declarations
// are being listed, signals wait in arrival order: only then can they be
// checked.
enum class Phase { resolving, absent, listing, following };

}  // namespace

// The state the callbacks share. phase starts at resolving; the answer to GetNameOwner moves it to
// absent or listing, and the end of a listing to following. A change of owner leads to listing
// again, its loss to absent, and a lost connection back to resolving. Signals collect in held
// during resolving and listing and are dispatched or dropped when those phases end.
struct Follower::State {
  State(command_line::Bus chosen, GMainContext *main_context, Listener &to)
      : bus_choice(std::move(chosen)), context(main_context), listener(to) {}

  int connect();
  void forget_connection();
  void add_declaration(Declaration declaration);
  void withdraw_all();
  void start_listing(const std::string &new_owner);
  void become_absent(bool went_away);
  void dispatch(sd_bus_message *message);
  void dispatch_event(sd_bus_message *message);
  void dispatch_added(sd_bus_message *message);
  void dispatch_removed(sd_bus_message *message);
  void dispatch_held();
  void owner_changed(const std::string &new_owner);
  void listed(sd_bus_message *reply);
  void refuse(const sd_bus_error *error);
  void schedule_retry();

  static void on_failed(void *owner, int error);
  static gboolean on_retry(gpointer data) noexcept;
  static int on_match_installed(sd_bus_message *reply, void *data, sd_bus_error *) noexcept;
  static int on_owner_reply(sd_bus_message *reply, void *data, sd_bus_error *) noexcept;
  static int on_owner_changed(sd_bus_message *message, void *data, sd_bus_error *) noexcept;
  static int on_signal(sd_bus_message *message, void *data, sd_bus_error *) noexcept;
  static int on_listed(sd_bus_message *reply, void *data, sd_bus_error *) noexcept;

  const command_line::Bus bus_choice;
  GMainContext *const context;
  Listener &listener;
  Timer retry;
  guint retry_ms = first_retry_ms;
  // Set by the first answer to GetNameOwner and never cleared. on_failed() retries only if it is
  // set, so a first connection that never came up is reported as final.
  bool ever_up = false;
  // Null from the loss of a connection until connect() succeeds again.
  std::unique_ptr<Connection> connection;
  std::string failure;  // why we closed the connection ourselves
  std::string unique_name;
  Phase phase = Phase::resolving;
  // Empty while resolving and while absent, which makes sender_problem() reject whatever is
  // checked then.
  std::string owner;  // the name's owner's unique name while there is one
  DeclarationTable table;
  // Each entry holds its own reference to the message, in order of arrival.
  std::vector<SdBusMessagePtr> held;
};

// ---- the connection ----------------------------------------------------

int Follower::State::connect() {
  // Everything is built in fresh and moved into connection at the end, so an early return takes
  // down the slots, source and bus made so far and leaves the member untouched.
  sd_bus *raw = nullptr;
  int r = open_bus(bus_choice, &raw);
  if (r < 0) return r;
  auto fresh = std::make_unique<Connection>();
  fresh->bus.reset(raw);
  fresh->source = std::make_unique<BusSource>(raw, context, this, on_failed);
  struct Match {
    SdBusSlotPtr &slot;
    const char *rule;
    sd_bus_message_handler_t handler;
  };
  // The matches go out before the question, so that no change of owner
  // after the answer is missed.
  const Match matches[] = {{fresh->owner_changes, owner_changes_rule, on_owner_changed},
                           {fresh->objects, objects_rule, on_signal},
                           {fresh->events, EVENT_SERVICE_EVENT_MATCH_RULE, on_signal}};
  sd_bus_slot *slot = nullptr;
  for (const Match &match : matches) {
    // A negative result here means the request could not be queued. The bus's own refusal of a
    // rule comes later, to on_match_installed().
    r = sd_bus_add_match_async(raw, &slot, match.rule, match.handler, on_match_installed, this);
    if (r < 0) return r;
    match.slot.reset(slot);
  }
  // The answer decides the first phase: a name goes to start_listing(), an error to
  // become_absent().
  r = sd_bus_call_method_async(raw, &slot, bus_driver, bus_driver_path, bus_driver, "GetNameOwner",
                               on_owner_reply, this, "s", EVENT_SERVICE_BUS_NAME);
  if (r < 0) return r;
  fresh->owner_call.reset(slot);
  connection = std::move(fresh);
  phase = Phase::resolving;
  return 0;
}

// Leaves the table alone, because its declarations still have to be reported as withdrawn;
// on_failed() does that next. Held signals are dropped, as their senders' unique names belong to
// the lost connection.
void Follower::State::forget_connection() {
  connection.reset();
  held.clear();
  owner.clear();
  unique_name.clear();
  phase = Phase::resolving;
}

void Follower::State::schedule_retry() { retry.start(context, retry_ms, on_retry, this); }

void Follower::State::on_failed(void *data, int error) {
  auto &self = *static_cast<State *>(data);
  // The stored reason is taken out as it is used, so a later failure is not reported with an old
  // one.
  const std::string reason = self.failure.empty() ? describe(error) : std::exchange(self.failure, {});
  self.forget_connection();
  self.withdraw_all();
  const bool retrying = self.ever_up;
  // The timer is armed before the listener is called, since the state may not exist afterwards. If
  // the listener destroys the follower, the Timer's destructor cancels the retry.
  if (retrying) self.schedule_retry();
  self.listener.disconnected(reason, retrying);  // last: it may destroy us
}

// Success here means only that connecting has begun, so the delay is not reset yet;
// on_owner_reply() does that once the bus has answered.
gboolean Follower::State::on_retry(gpointer data) noexcept {
  auto &self = *static_cast<State *>(data);
  if (self.connect() < 0) {
    self.connection.reset();
    self.retry_ms = std::min(self.retry_ms * 2, last_retry_ms);
    self.schedule_retry();
  }
  // Applies to the source that just fired. Any new timeout from schedule_retry() is a separate
  // source and stays.
  return G_SOURCE_REMOVE;
}

int Follower::State::on_match_installed(sd_bus_message *reply, void *data, sd_bus_error *) noexcept {
  auto &self = *static_cast<State *>(data);
  if (!sd_bus_message_is_method_error(reply, nullptr)) return 0;
  // Without its matches the follower would miss what it follows.
  self.failure = "cannot add a match rule: " + describe(sd_bus_message_get_error(reply));
  // The reason is stored before closing, so that on_failed() reports it instead of a plain
  // "closed".
  sd_bus_close(sd_bus_message_get_bus(reply));
  return 0;
}

// ---- the service's owner -------------------------------------------------

int Follower::State::on_owner_reply(sd_bus_message *reply, void *data, sd_bus_error *) noexcept {
  // The first proof that the bus works: it sets ever_up, resets the delay and reads the unique
  // name before the listener hears about any owner.
  auto &self = *static_cast<State *>(data);
  sd_bus *const bus = sd_bus_message_get_bus(reply);
  // When a connection closes, sd-bus answers pending calls with an error. Read as an ordinary
  // reply, that would count as a name without an owner.
  if (sd_bus_is_open(bus) <= 0) return 0;  // failed with the connection
  self.connection->owner_call.reset();
  self.ever_up = true;
  self.retry_ms = first_retry_ms;
  const char *name = nullptr;
  if (sd_bus_get_unique_name(bus, &name) >= 0) self.unique_name = name;
  const char *new_owner = nullptr;
  // An error is the normal answer when nobody owns the name. Any other error, or a reply without a
  // string, is treated the same way, and a later NameOwnerChanged can still bring an owner.
  if (sd_bus_message_is_method_error(reply, nullptr) || sd_bus_message_read_basic(reply, 's', &new_owner) <= 0)
    self.become_absent(false);
  else
    self.start_listing(new_owner);
  return 0;
}

int Follower::State::on_owner_changed(sd_bus_message *message, void *data, sd_bus_error *) noexcept {
  auto &self = *static_cast<State *>(data);
  const std::string sender = text(sd_bus_message_get_sender(message));
  if (sender != bus_driver) {
    self.listener.warning("ignoring NameOwnerChanged from " + sender + ", which is not the bus");
    return 0;
  }
  // The answer to GetNameOwner, still to come, is newer.
  if (self.phase == Phase::resolving) return 0;
  const char *name = nullptr;
  const char *old_owner = nullptr;
  const char *new_owner = nullptr;
  // The strings point into the message, so they are copied before use.
  if (sd_bus_message_read(message, "sss", &name, &old_owner, &new_owner) <= 0) return 0;
  if (text(name) == EVENT_SERVICE_BUS_NAME) self.owner_changed(text(new_owner));
  return 0;
}

// Repeated news is ignored: an empty owner while already absent, or the name of the present owner.
// With ":1.5" as owner, ":1.9" starts a new listing, while another ":1.5" does nothing.
void Follower::State::owner_changed(const std::string &new_owner) {
  if (new_owner.empty()) {
    if (phase == Phase::listing || phase == Phase::following) become_absent(true);
  } else if (new_owner != owner) {
    start_listing(new_owner);
  }
}

void Follower::State::start_listing(const std::string &new_owner) {
  // A new owner without a vanishing in between: the old one's are gone.
  if (!owner.empty() && owner != new_owner) withdraw_all();
  // held is not cleared here. Signals the new owner sent early are still wanted, and those of the
  // old one fail the sender check in dispatch_held().
  owner = new_owner;
  phase = Phase::listing;
  // Cancels a listing still under way, so that a former owner's reply cannot be taken for this
  // one's.
  connection->listing_call.reset();
  sd_bus *const bus = connection->bus.get();
  sd_bus_message *raw = nullptr;
  // Asked of the unique name, so that the answer comes from this owner.
  int r = sd_bus_message_new_method_call(bus, &raw, owner.c_str(), EVENT_SERVICE_PATH,
                                         EVENT_SERVICE_OBJECT_MANAGER_INTERFACE, "GetManagedObjects");
  const SdBusMessagePtr call{raw};
  // Asks the bus not to start a service just to answer this call.
  if (r >= 0) r = sd_bus_message_set_auto_start(raw, 0);
  sd_bus_slot *slot = nullptr;
  // A timeout of 0 means sd-bus's default, so an owner that does not reply ends in on_listed()
  // with an error instead of holding signals forever.
  if (r >= 0) r = sd_bus_call_async(bus, &slot, raw, on_listed, this, 0);
  if (r >= 0) {
    connection->listing_call.reset(slot);
    return;
  }
  // The call could not be sent, so no reply will end the listing phase. Following starts with an
  // empty table, which InterfacesAdded can still fill.
  listener.warning("cannot list the declarations of " EVENT_SERVICE_BUS_NAME " (" + owner + "): " + describe(r));
  phase = Phase::following;
  dispatch_held();
  listener.following(owner);
}

int Follower::State::on_listed(sd_bus_message *reply, void *data, sd_bus_error *) noexcept {
  auto &self = *static_cast<State *>(data);
  // A connection that has closed is left to on_failed(); otherwise its loss would be reported as a
  // failed listing.
  if (sd_bus_is_open(sd_bus_message_get_bus(reply)) <= 0) return 0;
  self.connection->listing_call.reset();
  self.listed(reply);
  return 0;
}

void Follower::State::listed(sd_bus_message *reply) {
  ReadDeclarations read;
  // Null when the reply is not an error; sd_bus_error_has_name() is then false.
  const sd_bus_error *const error = sd_bus_message_get_error(reply);
  // The bus's policy, not the daemon: its signals will not reach us either.
  // Only the bus's own word: an owner of the name may send the same error.
  if (sd_bus_error_has_name(error, SD_BUS_ERROR_ACCESS_DENIED) &&
      text(sd_bus_message_get_sender(reply)) == bus_driver) {
    refuse(error);
    return;
  }
  int r = 0;
  if (error == nullptr && sd_bus_message_has_signature(reply, "a{oa{sa{sv}}}")) r = read_listing(reply, read);
  if (error != nullptr || r < 0)
    listener.warning("cannot list the declarations of " EVENT_SERVICE_BUS_NAME " (" + owner +
                     "): " + (error != nullptr ? describe(error) : describe(r)));
  for (const std::string &warning : read.warnings) listener.warning(warning);
  // The listener hears of declarations by ascending id, whatever order the reply had.
  sort_by_id(read.declarations);
  for (Declaration &declaration : read.declarations) add_declaration(std::move(declaration));
  // The table has to be filled before the held signals are dispatched, or events of listed
  // declarations would be ignored as unknown. A held InterfacesAdded for a declaration already
  // listed has the same path and id, and add() reports nothing. following() comes last, when both
  // sources are in.
  phase = Phase::following;
  dispatch_held();
  listener.following(owner);
}

void Follower::State::refuse(const sd_bus_error *error) {
  // Counts as following, not absent, so that owner_changed() still reports the owner's departure
  // and lists a new owner.
  phase = Phase::following;
  // With nothing listed, each held event would produce a warning about an unknown declaration; the
  // single refusal stands for them.
  held.clear();
  listener.refused(refusal(error, bus_choice.kind));
}

// Reached from the first answer with went_away false, and from a later change of owner with true.
// The pending listing is cancelled, so its reply cannot bring back an owner that left.
void Follower::State::become_absent(bool went_away) {
  if (connection) connection->listing_call.reset();
  owner.clear();
  withdraw_all();
  phase = Phase::absent;
  listener.absent(went_away);
  // owner is empty by now, so signals held until here are not delivered: each ends as a warning
  // that the name has no owner.
  dispatch_held();
}

// ---- declarations ----------------------------------------------------------

void Follower::State::add_declaration(Declaration declaration) {
  // Shared by the listing and InterfacesAdded. When a path gets a new id, the old declaration is
  // withdrawn before the new one is declared, so the listener never has two for one path.
  const DeclarationTable::Added added = table.add(std::move(declaration));
  if (added.replaced) listener.withdrawn(*added.replaced);
  if (added.declared != nullptr) listener.declared(*added.declared);
}

void Follower::State::withdraw_all() {
  // take_all() empties the table before the first call to the listener, and gives the declarations
  // in id order.
  for (const Declaration &declaration : table.take_all()) listener.withdrawn(declaration);
}

// ---- signals -------------------------------------------------------------

int Follower::State::on_signal(sd_bus_message *message, void *data, sd_bus_error *) noexcept {
  auto &self = *static_cast<State *>(data);
  // sd-bus drops its reference after this handler, so a message that waits needs one of its own.
  // While absent, signals go straight to dispatch(), which warns about them.
  if (self.phase == Phase::resolving || self.phase == Phase::listing)
    self.held.emplace_back(sd_bus_message_ref(message));
  else
    self.dispatch(message);
  return 0;
}

void Follower::State::dispatch_held() {
  // Taken into a local first, so held is already empty while its messages are handled.
  const std::vector<SdBusMessagePtr> waiting = std::exchange(held, {});
  for (const SdBusMessagePtr &message : waiting) dispatch(message.get());
}

// The one way to the listener for signals, whether held or fresh. The sender is checked before the
// body is read, against the owner at this moment and not the one at arrival.
void Follower::State::dispatch(sd_bus_message *message) {
  const std::string member = text(sd_bus_message_get_member(message));
  const std::string problem = sender_problem(owner, text(sd_bus_message_get_sender(message)), member,
                                             text(sd_bus_message_get_path(message)));
  if (!problem.empty()) {
    listener.warning(problem);
    return;
  }
  // The readers start at the message's current position, so it goes back to the beginning of the
  // body.
  if (sd_bus_message_rewind(message, 1) < 0) return;
  // Other members are dropped silently; the objects rule lets them through because it names none.
  if (member == EVENT_SERVICE_SIGNAL_EVENT) dispatch_event(message);
  else if (member == "InterfacesAdded") dispatch_added(message);
  else if (member == "InterfacesRemoved") dispatch_removed(message);
}

namespace {

// Checked before reading, so that the reader meets the types it expects. The signature is given
// bare and gets its parentheses here to match body_type(): a body of one string is reported as
// "(s) instead of (oas)".
bool has_signature(sd_bus_message *message, const char *signature, const char *member, Listener &listener) {
  if (sd_bus_message_has_signature(message, signature)) return true;
  listener.warning(std::string{"ignoring a malformed "} + member + ": " + body_type(message) + " instead of (" +
                   signature + ")");
  return false;
}

}  // namespace

void Follower::State::dispatch_event(sd_bus_message *message) {
  if (!has_signature(message, "u" EVENT_SERVICE_VALUES_TYPE, EVENT_SERVICE_SIGNAL_EVENT, listener)) return;
  std::uint32_t id = 0;
  Pairs values;
  if (read_event(message, id, values) < 0) return;
  // The sender is already known to be the owner; this ties the event to a declaration by path and
  // id. The declaration passed on lives in the table.
  const EventCheck check = check_event(table, text(sd_bus_message_get_path(message)), id);
  if (check.declaration == nullptr) listener.warning(check.problem);
  else listener.event(*check.declaration, values);
}

void Follower::State::dispatch_added(sd_bus_message *message) {
  if (!has_signature(message, "oa{sa{sv}}", "InterfacesAdded", listener)) return;
  ReadDeclarations read;
  if (read_added(message, read) < 0) return;
  // Entries that could not be used are reported first, then the readable ones go through
  // add_declaration().
  for (const std::string &warning : read.warnings) listener.warning(warning);
  for (Declaration &declaration : read.declarations) add_declaration(std::move(declaration));
}

void Follower::State::dispatch_removed(sd_bus_message *message) {
  if (!has_signature(message, "oas", "InterfacesRemoved", listener)) return;
  std::string path;
  bool declaration_removed = false;
  // The signal lists interfaces, and an object may lose some without ceasing to be a declaration;
  // only the loss of the declaration itself counts.
  if (read_removed(message, path, declaration_removed) < 0 || !declaration_removed) return;
  // An unknown path is ignored without a warning. remove() returns the declaration by value, so
  // the listener still gets it whole after it has left the table.
  if (std::optional<Declaration> removed = table.remove(path)) listener.withdrawn(*removed);
}

// ---- the follower ----------------------------------------------------------

Follower::Follower(command_line::Bus bus, GMainContext *context, Listener &listener)
    : state_(std::make_unique<State>(std::move(bus), context, listener)) {}

// Defined here because unique_ptr needs the complete State to destroy it.
Follower::~Follower() = default;

// True means that connecting has begun, not that the bus has answered. A failure after this
// reaches the listener through disconnected().
bool Follower::start(std::string &why) {
  const int r = state_->connect();
  if (r >= 0) return true;
  state_->connection.reset();
  why = bus_named(state_->bus_choice) + ": " + g_strerror(-r);
  return false;
}

// Filled when GetNameOwner is answered and emptied when the connection is lost, so it is ""
// between connections too.
std::string Follower::unique_name() const { return state_->unique_name; }

}  // namespace follow
