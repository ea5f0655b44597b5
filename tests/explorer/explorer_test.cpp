// SPDX-License-Identifier: MIT
// Random schedules of client calls and completion orders against a
// controlled producer, checked step by step against a small model of what
// the producer may see.
//
// EXPLORER_SEED replays one schedule (its seed is printed on failure),
// EXPLORER_SCHEDULES and EXPLORER_STEPS size the run.
#include "internal.h"
#include "local_event_service.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <deque>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define EXPLORER_LEAK_CHECK 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
// Both blocks may apply with one compiler; repeating a macro definition is allowed as long as the
// two are identical, so keep them the same.
#define EXPLORER_LEAK_CHECK 1
#endif
#if defined(EXPLORER_LEAK_CHECK)
#include <sanitizer/lsan_interface.h>
#endif

namespace {

using Values = std::vector<std::pair<std::string, std::string>>;

// What the environment can change. Without a seed the test starts from a fixed base, so plain runs
// repeat the same schedules.
struct Settings {
  std::optional<guint64> seed;
  int schedules = 500;
  int steps = 250;
};

// An unset variable gives the fallback, but a set one goes through atoi, so text without a leading
// number counts as 0.
int env_int(const char *name, int fallback) {
  const char *const text = std::getenv(name);
  return text != nullptr ? std::atoi(text) : fallback;
}

Settings settings_from_environment() {
  Settings settings;
  if (const char *const seed = std::getenv("EXPLORER_SEED")) settings.seed = std::strtoull(seed, nullptr, 10);
  // A given seed means a replay of that one schedule, so EXPLORER_SCHEDULES is ignored then.
  settings.schedules = settings.seed ? 1 : env_int("EXPLORER_SCHEDULES", settings.schedules);
  settings.steps = env_int("EXPLORER_STEPS", settings.steps);
  return settings;
}

// Escapes as g_strescape does with no exceptions: a newline becomes \n, the byte 0x01 becomes \001
// and the two bytes of é become \303\251. The model builds its change strings with it, and the log
// uses it to keep one step on one line.
std::string escape(const std::string &text) {
  gchar *const escaped = g_strescape(text.c_str(), nullptr);
  std::string result{escaped};
  g_free(escaped);
  return result;
}

// One send the client made, in the form the producer must see it. A direct
// send whose prepare failed leaves a placeholder that the failed prepare
// in the journal takes away.
struct Expected {
  // Compared as a sequence, so the order of the keys matters as much as their values.
  Values values;
  // Set once the client was told that the send failed. The entry may then leave the queue through
  // a failed prepare, but not through a send.
  bool prepare_failed = false;
};

// One life of a declaration key on a handle, from declare to undeclare.
struct Generation {
  // The position in generations_, which by_id_ and the handles store instead of pointers.
  std::size_t index = 0;
  int handle = 0;
  std::string key;
  // The producer has seen the declare. While this is false, id is 0 and the generation is not in
  // by_id_.
  bool handed_over = false;
  guint32 id = 0;
  bool withdrawal_requested = false;  // undeclare called, or the handle freed
  bool undeclared = false;            // the producer saw its undeclare
  std::deque<Expected> expected;
};

// The model of one client handle. Entries stay in handles_ after the client frees them, because
// the journal and held completions can still refer to them.
struct Handle {
  ConfigurationEvent *handle = nullptr;
  // Used to match journal entries by address, and set to null by forget_producer once a newer
  // producer has the same address.
  AsyncProducer *producer = nullptr;
  bool owned = false;
  bool free_requested = false;
  int producer_frees = 0;
  // No value and an empty string differ on the wire: with id 7, the configuration_data is "7"
  // without a change string and "7 " with an empty one.
  std::optional<std::string> change_string;
  std::map<std::string, std::vector<int>> generations;  // key -> indexes, oldest first
};

// Drives one schedule. Client calls update the model and then the library, while sync_journal
// replays what the producer saw and holds it against the model. Every random choice comes from
// rng_, so a seed and a step count repeat a schedule. Adding, removing or reordering a draw
// changes what existing seeds do. The object hands its own address to the subscription, hence no
// copies.
class Explorer {
 public:
  Explorer(guint64 seed, int steps) : rng_{seed}, steps_{steps} {}
  Explorer(const Explorer &) = delete;
  Explorer &operator=(const Explorer &) = delete;

  // Returns the first violation, or an empty string.
  std::string run() {
    set_up();
    for (int step = 0; step < steps_ && problem_.empty(); ++step) {
      act(0);
      check_step();
    }
    // Runs after a violation too, since it also releases the service, the control and the
    // producers.
    wind_down();
    return problem_;
  }
  const std::vector<std::string> &log() const { return log_; }

 private:
  // ---- Set-up and wind-down ------------------------------------------------

  void set_up() {
    service_ = local_event_service_new();
    control_ = local_event_control_new(LOCAL_EVENT_DELIVERY_HELD);
    arg_.service = service_;
    arg_.control = control_;
    // receive gets this pointer for as long as the subscription lasts, so wind_down unsubscribes
    // before the explorer goes away.
    subscription_ = local_event_service_subscribe(service_, &Explorer::receive, this);
    const int shared_producers = pick(3);
    for (int i = 0; i < shared_producers; ++i)
      shared_.push_back(async_producer_new(&arg_, [](AsyncProducer *, gpointer) {}, nullptr, nullptr));
    // Delivers what creating the shared producers left held, before any handle uses them. An owned
    // producer made by new_handle gets no such release, so its handle can be used while its
    // completions are still held.
    local_event_control_release_all(control_);
    const int handles = 1 + pick(4);
    for (int i = 0; i < handles; ++i) new_handle();
  }

  void wind_down() {
    // free_requested is read anew for each handle, because freeing one can run receivers that free
    // another.
    for (std::size_t i = 0; i < handles_.size(); ++i)
      if (!handles_[i].free_requested) client_free(static_cast<int>(i));
    // Delivery goes back to held, and the loop below repeats because releasing completions can
    // make the library issue calls whose completions are held in turn.
    local_event_control_set_delivery(control_, LOCAL_EVENT_DELIVERY_HELD);
    while (local_event_control_held_count(control_) > 0) local_event_control_release_all(control_);
    sync_journal();
    if (problem_.empty()) check_end();
    // Comes after the last sync_journal on purpose: on_free_call treats the free of a shared
    // producer as a violation, and these frees are the explorer's own.
    for (AsyncProducer *producer : shared_) async_producer_free(producer, [](AsyncProducer *, gpointer) {}, nullptr);
    local_event_control_release_all(control_);
    local_event_service_unsubscribe(service_, subscription_);
    local_event_control_free(control_);
    local_event_service_unref(service_);
  }

  void new_handle() {
    Handle model;
    // With no shared producer to choose, the handle has to own one; otherwise it is an even
    // chance.
    model.owned = shared_.empty() || pick(2) == 0;
    const int index = static_cast<int>(handles_.size());
    note("new handle " + std::to_string(index) + (model.owned ? " owned" : " shared"));
    if (model.owned) {
      // Reads the journal while its addresses still mean the earlier producers. After the creation
      // below, an unread entry could be taken for one of the new producer.
      sync_journal();
      model.handle = configuration_event_new(&arg_, nullptr);
      model.producer = reinterpret_cast<AsyncProducer *>(model.handle->producer);
      forget_producer(model.producer);
    } else {
      model.producer = shared_[pick(static_cast<int>(shared_.size()))];
      model.handle = configuration_event_new(nullptr, model.producer);
    }
    // This can move all handles in memory. It does no harm because new handles are made in set_up
    // or in a top-level producer move, and not while a client call holds a reference to one.
    handles_.push_back(std::move(model));
  }

  // A new producer may get the address of one freed earlier; the journal
  // identifies producers by address only.
  void forget_producer(AsyncProducer *producer) {
    // Clears both places that look producers up by address, so that an old handle or an old
    // declaration identifier cannot match calls of the new producer.
    for (Handle &earlier : handles_)
      if (earlier.producer == producer) earlier.producer = nullptr;
    for (auto entry = by_id_.begin(); entry != by_id_.end();)
      entry = entry->first.first == producer ? by_id_.erase(entry) : std::next(entry);
  }

  // ---- Steps ---------------------------------------------------------------

  int pick(int bound) { return static_cast<int>(rng_() % static_cast<guint64>(bound)); }

  // Indented by nesting depth, so steps taken inside a receiver stand below the step that caused
  // them.
  void note(const std::string &line) { log_.push_back(std::string(2 * depth_, ' ') + line); }

  // The first violation is kept, as later ones may just follow from it. A recorded problem also
  // stops sync_journal and the step loop.
  void fail(const std::string &what) {
    if (problem_.empty()) problem_ = what;
  }

  std::vector<int> live_handles() const {
    std::vector<int> live;
    for (std::size_t i = 0; i < handles_.size(); ++i)
      if (!handles_[i].free_requested) live.push_back(static_cast<int>(i));
    return live;
  }

  // Handle 2 gets h2s0, h2s1 or h2s2. Three names per handle make repeated declares and undeclares
  // of one key frequent, and the number lets on_declare_call find the handle again.
  std::string random_service(int handle) { return "h" + std::to_string(handle) + "s" + std::to_string(pick(3)); }

  // One step: a client call on a live handle or a move of the producer.
  // Nested steps, from receivers, make client calls only.
  void act(int depth) {
    // Values from 60 up are producer moves, so a nested step draws below 60 and can make client
    // calls alone.
    const int choice = pick(depth == 0 ? 100 : 60);
    const auto live = live_handles();
    if (choice < 60 && !live.empty()) {
      client_call(live[static_cast<std::size_t>(pick(static_cast<int>(live.size())))]);
      return;
    }
    if (depth > 0) return;
    // At the top level this is also reached with a choice below 60 once no handle is live;
    // producer_move then takes its release branches.
    producer_move(choice);
  }

  void client_call(int handle) {
    // Out of 100 draws, 22 declare, 14 undeclare, 34 send, 10 initialize, 15 append and 5 free.
    // Frees are rare so that handles live long enough to build up state.
    const int choice = pick(100);
    const std::string service = random_service(handle);
    if (choice < 22)
      client_declare(handle, service);
    else if (choice < 36)
      client_undeclare(handle, service);
    else if (choice < 70)
      client_send(handle, service);
    else if (choice < 80)
      client_initialize(handle);
    else if (choice < 95)
      client_append(handle);
    else
      client_free(handle);
  }

  void producer_move(int choice) {
    const guint held = local_event_control_held_count(control_);
    // A random index lets completions arrive in an order other than that of their calls. With
    // nothing held, these choices fall through to the release-all branch.
    if (choice < 88 && held > 0) {
      const guint index = static_cast<guint>(pick(static_cast<int>(held)));
      note("release " + std::to_string(index) + " of " + std::to_string(held) + " (" +
           kind_name(local_event_control_held_kind(control_, index)) + ")");
      local_event_control_release(control_, index);
    } else if (choice < 90) {
      note("release all");
      local_event_control_release_all(control_);
    } else if (choice < 93) {
      synchronous_ = !synchronous_;
      note(synchronous_ ? "deliver synchronously" : "hold completions");
      local_event_control_set_delivery(control_, synchronous_ ? LOCAL_EVENT_DELIVERY_SYNCHRONOUS
                                                              : LOCAL_EVENT_DELIVERY_HELD);
    } else if (choice < 95) {
      note("fail next prepare");
      local_event_control_fail_prepares(control_, 1);
    } else if (choice < 97) {
      note("fail next send");
      local_event_control_fail_sends(control_, 1);
    } else if (choice < 99) {
      note("fail next undeclare");
      local_event_control_fail_undeclares(control_, 1);
    } else if (handles_.size() < 6) {
      // Reached for choice 99. The limit of six counts freed handles too, since their entries
      // remain.
      new_handle();
    }
  }

  static std::string kind_name(LocalEventCompletionKind kind) {
    // Indexed by the enumerator's value, so the names must keep the order of
    // LocalEventCompletionKind.
    static const char *const names[] = {"ready", "declared", "undeclared", "sent", "freed"};
    return names[kind];
  }

  // ---- Client calls and their model ------------------------------------------

  // The generation the library's table holds for key, if any.
  Generation *current(int handle, const std::string &key) {
    // Looks at the newest generation alone, as a key is declared anew after the previous one was
    // undeclared. A key counts as declared until the journal shows its undeclare, even if the
    // client has withdrawn it already. Callers therefore run sync_journal first.
    auto &indexes = handles_[static_cast<std::size_t>(handle)].generations[key];
    if (indexes.empty()) return nullptr;
    Generation &latest = generations_[static_cast<std::size_t>(indexes.back())];
    return latest.undeclared ? nullptr : &latest;
  }

  // The object and interface are "o" and "i" in all client calls, so the service alone tells keys
  // apart: h2s1 gives h2s1_o_i.
  static std::string key_of(const std::string &service) { return service + "_o_i"; }

  // Frees the error as well, so the caller must not touch its pointer afterwards. Returns -1 when
  // there was no error.
  static int error_code(GError *error) {
    const int code = error != nullptr ? error->code : -1;
    g_clear_error(&error);
    return code;
  }

  void client_declare(int handle, const std::string &service) {
    sync_journal();
    note("declare " + std::to_string(handle) + " " + service);
    Handle &model = handles_[static_cast<std::size_t>(handle)];
    const std::string key = key_of(service);
    const bool exists = current(handle, key) != nullptr;
    // The generation is added before the library call, because the declare may reach the producer,
    // and a nested step may read the journal, before that call returns.
    if (!exists) {
      Generation generation;
      generation.index = generations_.size();
      generation.handle = handle;
      generation.key = key;
      model.generations[key].push_back(static_cast<int>(generations_.size()));
      generations_.push_back(std::move(generation));
    }
    GError *error = nullptr;
    const bool accepted = configuration_event_declare(model.handle, service.c_str(), "o", "i", &error) != FALSE;
    const int code = error_code(error);
    // Accepting is right exactly when the key did not exist, so equal values are the violation. A
    // refusal must also carry the ALREADY_DECLARED code.
    if (accepted == exists || (!accepted && code != CONFIGURATION_EVENT_ERROR_ALREADY_DECLARED))
      fail("declare of " + key + (exists ? " that exists" : " that does not exist") + " gave " +
           (accepted ? "TRUE" : "error " + std::to_string(code)));
  }

  void client_undeclare(int handle, const std::string &service) {
    sync_journal();
    note("undeclare " + std::to_string(handle) + " " + service);
    const std::string key = key_of(service);
    Generation *const generation = current(handle, key);
    // Marked before the call, since the producer's undeclare can be read from the journal by a
    // nested step while the call is still running.
    if (generation != nullptr) generation->withdrawal_requested = true;
    GError *error = nullptr;
    const bool accepted =
        configuration_event_undeclare(handles_[static_cast<std::size_t>(handle)].handle, service.c_str(), "o",
                                      "i", &error) != FALSE;
    const int code = error_code(error);
    if (accepted != (generation != nullptr) || (!accepted && code != CONFIGURATION_EVENT_ERROR_NOT_FOUND))
      fail("undeclare of " + key + " gave " + (accepted ? "TRUE" : "error " + std::to_string(code)));
  }

  // The values in the order the producer must get them. With id 7, type 1 and changes "k=a" in
  // quotes, they are type changed_entries, id 7, the changes, and as data the id, a space and the
  // changes. A type outside 0 to 3 leaves the type value out.
  static Values wire_values(const std::string &id, int type, const std::optional<std::string> &changes) {
    static const char *const types[] = {"added_entries", "changed_entries", "inactivated_entries",
                                        "invalidated_entries"};
    Values values;
    if (type >= 0 && type <= 3) values.emplace_back("type", types[type]);
    values.emplace_back("id", id);
    values.emplace_back("configuration_changes", changes.value_or(""));
    values.emplace_back("configuration_data", changes ? id + " " + *changes : id);
    return values;
  }

  void client_send(int handle, const std::string &service) {
    sync_journal();
    Handle &model = handles_[static_cast<std::size_t>(handle)];
    const std::string key = key_of(service);
    // Unique within a schedule, which lets mark_prepare_failed find the one entry that belongs to
    // a send.
    const std::string id = std::to_string(++sends_);
    // Gives -1 to 4, so the values just outside the four known types are tried as well.
    const int type = pick(6) - 1;
    note("send " + std::to_string(handle) + " " + service + " id=" + id + " type=" + std::to_string(type) +
         (model.change_string ? " changes=" + *model.change_string : ""));
    Generation *const generation = current(handle, key);
    // Pushed before the call: the event may reach the producer inside it,
    // before sends that code running meanwhile makes.
    if (generation != nullptr) generation->expected.push_back(Expected{wire_values(id, type, model.change_string)});
    const std::size_t generation_index = generation != nullptr ? index_of(*generation) : 0;
    // A send uses up the change string whatever its result. The model drops it before the call so
    // that an append made by a receiver meanwhile starts a new one.
    model.change_string.reset();
    GError *error = nullptr;
    const bool accepted = configuration_event_send(model.handle, service.c_str(), "o", "i", id.c_str(), type,
                                                   &error) != FALSE;
    const int code = error_code(error);
    if (generation == nullptr) {
      if (accepted || code != CONFIGURATION_EVENT_ERROR_NOT_FOUND)
        fail("send to " + key + ", which is not declared, gave " + (accepted ? "TRUE" : std::to_string(code)));
      return;
    }
    if (accepted) return;
    // For a declared key the one error allowed is a failed prepare; any other code is a violation.
    if (code != CONFIGURATION_EVENT_ERROR_FAILED) {
      fail("send to declared " + key + " gave error " + std::to_string(code));
      return;
    }
    mark_prepare_failed(generations_[generation_index], id);
  }

  static std::size_t index_of(const Generation &generation) { return generation.index; }

  // Finds nothing if a nested step has already read the failed prepare from the journal and
  // removed the entry, which is fine.
  void mark_prepare_failed(Generation &generation, const std::string &id) {
    for (Expected &expected : generation.expected) {
      for (const auto &value : expected.values)
        if (value.first == "id" && value.second == id) expected.prepare_failed = true;
    }
  }

  void client_initialize(int handle) {
    sync_journal();
    note("initialize change string " + std::to_string(handle));
    // Starts an empty string and discards what was appended before; it does not go back to having
    // none.
    handles_[static_cast<std::size_t>(handle)].change_string = std::string{};
    configuration_event_initialize_change_string(handles_[static_cast<std::size_t>(handle)].handle);
  }

  // Draws 0 to max_length bytes, not characters. From the alphabet in client_append, the two bytes
  // of é can come apart, so values that are not valid UTF-8 occur too.
  std::string random_text(const char *alphabet, int max_length) {
    const std::string letters{alphabet};
    std::string text;
    for (int length = pick(max_length + 1); length > 0; --length)
      text += letters[static_cast<std::size_t>(pick(static_cast<int>(letters.size())))];
    return text;
  }

  void client_append(int handle) {
    sync_journal();
    Handle &model = handles_[static_cast<std::size_t>(handle)];
    // The fixed first letter keeps the key from being empty, while the value may be.
    const std::string key = "k" + random_text("abcxyz019", 6);
    const std::string value = random_text("ab =\"\\\n\t\x01\xc3\xa9", 8);
    note("append " + std::to_string(handle) + " " + escape(key) + "=" + escape(value));
    // An append without an earlier initialize starts the string itself. value_or makes a copy
    // before emplace replaces the old text, so existing pairs are kept. Two pairs then read as
    // "ka=1" "kb=2", each in quotes and parted by one space.
    std::string &text = model.change_string.emplace(model.change_string.value_or(""));
    if (!text.empty()) text += ' ';
    text += "\"" + escape(key) + "=" + escape(value) + "\"";
    configuration_event_append_escaped_pair_to_change_string(model.handle, key.c_str(), value.c_str());
  }

  void client_free(int handle) {
    sync_journal();
    note("free " + std::to_string(handle));
    Handle &model = handles_[static_cast<std::size_t>(handle)];
    // The whole model is updated before the call: freeing withdraws the handle's declarations, and
    // receivers that run inside the call must no longer pick this handle as live.
    model.free_requested = true;
    for (auto &entry : model.generations)
      for (const int index : entry.second) generations_[static_cast<std::size_t>(index)].withdrawal_requested = true;
    configuration_event_free(model.handle);
  }

  // Receivers get every event of the service, those of other handles too.
  static void receive(const LocalEventNotification *, gpointer self_pointer) {
    auto &self = *static_cast<Explorer *>(self_pointer);
    // About one event in three triggers a nested step. The depth limit of 2 ends the chain of
    // receivers that send to receivers.
    if (self.depth_ >= 2 || self.pick(3) != 0) return;
    ++self.depth_;
    self.note("in a receiver:");
    self.act(self.depth_);
    --self.depth_;
  }

  // ---- The journal against the model -------------------------------------------

  int handle_of_producer(AsyncProducer *producer) const {
    // Just owned producers have one handle to name. A shared producer gives -1, and so does an
    // address that is not in the model.
    for (std::size_t i = 0; i < handles_.size(); ++i)
      if (handles_[i].owned && handles_[i].producer == producer) return static_cast<int>(i);
    return -1;
  }

  // Identifiers are looked up together with the producer, because different producers may hand out
  // the same number.
  Generation *by_id(AsyncProducer *producer, guint32 id) {
    const auto found = by_id_.find({producer, id});
    return found == by_id_.end() ? nullptr : &generations_[found->second];
  }

  // Brings the model up to what the producer has seen so far, continuing where the last read
  // stopped. Each client call starts with it, so that its expectations rest on the current state.
  // It stops at the first violation.
  void sync_journal() {
    const guint count = local_event_control_call_count(control_);
    for (; journal_read_ < count && problem_.empty(); ++journal_read_) {
      const LocalEventCall &call = *local_event_control_call(control_, journal_read_);
      gchar *const line = local_event_control_describe_call(control_, journal_read_);
      const std::string described = std::string{"journal: "} + (call.kind == LOCAL_EVENT_CALL_DECLARE ? "declare" : line);
      g_free(line);
      note(described);
      on_call(call, described);
    }
  }

  void on_call(const LocalEventCall &call, const std::string &described) {
    switch (call.kind) {
      case LOCAL_EVENT_CALL_NEW:
        return;
      case LOCAL_EVENT_CALL_DECLARE:
        return on_declare_call(call);
      case LOCAL_EVENT_CALL_UNDECLARE:
        return on_undeclare_call(call, described);
      case LOCAL_EVENT_CALL_PREPARE:
        return on_prepare_call(call, described);
      case LOCAL_EVENT_CALL_SEND:
        return on_send_call(call, described);
      case LOCAL_EVENT_CALL_FREE:
        return on_free_call(call);
    }
  }

  // The declaration's operations carry the service as a key with a value; without one the result
  // is empty and on_declare_call reports it.
  static std::string service_of(const LocalEventCall &call) {
    for (gsize i = 0; i < call.n_ops; ++i)
      if (call.ops[i].kind == LOCAL_EVENT_OP_ADD_KEY_VALUE && g_strcmp0(call.ops[i].key, "service") == 0)
        return call.ops[i].first;
    return {};
  }

  void on_declare_call(const LocalEventCall &call) {
    const std::string service = service_of(call);
    const int handle = std::atoi(service.c_str() + 1);
    if (service.empty() || handle < 0 || static_cast<std::size_t>(handle) >= handles_.size() ||
        handles_[static_cast<std::size_t>(handle)].producer != call.producer)
      return fail("declare of " + service + " on a producer of another handle");
    const std::string key = key_of(service);
    Generation *const generation = current(handle, key);
    if (generation == nullptr || generation->handed_over)
      return fail("declare of " + key + ", which the client did not declare");
    // A declaration that the client withdrew before the producer got it must not be handed over
    // any more.
    if (generation->withdrawal_requested) return fail("declare of " + key + " after the client withdrew it");
    if (call.declaration_id == 0) return fail("the producer refused the declaration of " + key);
    generation->handed_over = true;
    generation->id = call.declaration_id;
    // From here on, calls and completions that carry this identifier lead to the generation. The
    // entry outlives the undeclare, which lets sendable recognize a send that comes too late.
    by_id_[{call.producer, call.declaration_id}] = index_of(*generation);
  }

  // Finds a declaration that was withdrawn before the producer saw it. Its undeclare carries
  // identifier 0 and names no key, so any waiting one of the handle will do, and the first in key
  // order is taken.
  Generation *pending_withdrawn(int handle) {
    for (auto &entry : handles_[static_cast<std::size_t>(handle)].generations)
      for (const int index : entry.second) {
        Generation &generation = generations_[static_cast<std::size_t>(index)];
        if (!generation.handed_over && generation.withdrawal_requested && !generation.undeclared) return &generation;
      }
    return nullptr;
  }

  void on_undeclare_call(const LocalEventCall &call, const std::string &described) {
    Generation *generation = nullptr;
    if (call.declaration_id == 0) {
      // Identifier 0 tells nothing about the handle, so it has to follow from the producer, which
      // works for owned ones alone.
      const int handle = handle_of_producer(call.producer);
      generation = handle < 0 ? nullptr : pending_withdrawn(handle);
    } else {
      generation = by_id(call.producer, call.declaration_id);
    }
    if (generation == nullptr) return fail(described + ": no withdrawn declaration waits for it");
    if (generation->undeclared) return fail(described + ": a second undeclare of " + generation->key);
    if (!generation->withdrawal_requested) return fail(described + ": the client did not withdraw " + generation->key);
    // The library must hold the undeclare back until the sends of the whole handle are answered,
    // not just those of this declaration.
    if (held_for(generation->handle, LOCAL_EVENT_COMPLETION_SENT) > 0)
      return fail(described + ": sends of handle " + std::to_string(generation->handle) + " are still outstanding");
    generation->undeclared = true;
    generation->expected.clear();  // queued events of a withdrawn record are dropped
  }

  // The checks that prepare and send share. A returned generation has at least one expected event,
  // so callers may use front() at once.
  Generation *sendable(const LocalEventCall &call, const std::string &described) {
    Generation *const generation = by_id(call.producer, call.declaration_id);
    if (generation == nullptr) {
      fail(described + ": no declaration has this identifier");
      return nullptr;
    }
    if (generation->undeclared) {
      fail(described + ": after the undeclare of " + generation->key);
      return nullptr;
    }
    if (generation->expected.empty()) {
      fail(described + ": the client sent nothing more to " + generation->key);
      return nullptr;
    }
    return generation;
  }

  void on_prepare_call(const LocalEventCall &call, const std::string &described) {
    Generation *const generation = sendable(call, described);
    if (generation == nullptr) return;
    // A failed prepare uses up the oldest expected event, because no send follows it. A successful
    // one leaves the entry in place for on_send_call to compare and remove.
    if (!call.prepared) {
      generation->expected.pop_front();  // logged and dropped, or reported to the client
      return;
    }
    if (generation->expected.front().prepare_failed)
      fail(described + ": the client was told that this send failed");
  }

  void on_send_call(const LocalEventCall &call, const std::string &described) {
    Generation *const generation = sendable(call, described);
    if (generation == nullptr) return;
    // Taken from the front, so events of one declaration must arrive in the order in which the
    // client sent them.
    const Expected expected = std::move(generation->expected.front());
    generation->expected.pop_front();
    Values values;
    for (gsize i = 0; i < call.n_values; ++i) values.emplace_back(call.values[i].key, call.values[i].value);
    // A match is not enough: an event that the client was told had failed must not go out either.
    if (values != expected.values || expected.prepare_failed) {
      std::string wanted;
      for (const auto &value : expected.values) wanted += " " + value.first + "=" + value.second;
      fail(described + ": expected" + wanted + (expected.prepare_failed ? " (reported failed)" : ""));
    }
  }

  void on_free_call(const LocalEventCall &call) {
    const int handle = handle_of_producer(call.producer);
    if (handle < 0) return fail("a shared producer was freed");
    Handle &model = handles_[static_cast<std::size_t>(handle)];
    // An owned producer may go once the client has freed its handle, and then one time, with no
    // send or undeclare unanswered and with all of the handle's declarations undeclared.
    if (!model.free_requested) return fail("producer of handle " + std::to_string(handle) + " freed unasked");
    if (++model.producer_frees > 1) return fail("producer of handle " + std::to_string(handle) + " freed twice");
    if (outstanding(handle) > 0) return fail("producer of handle " + std::to_string(handle) + " freed with completions outstanding");
    for (auto &entry : model.generations)
      for (const int index : entry.second)
        if (!generations_[static_cast<std::size_t>(index)].undeclared)
          return fail("producer of handle " + std::to_string(handle) + " freed before " + entry.first + " was undeclared");
  }

  // ---- Checks after every step ---------------------------------------------------

  // Held completions of a kind that belong to a handle.
  int held_for(int handle, LocalEventCompletionKind kind) {
    int count = 0;
    const Handle &model = handles_[static_cast<std::size_t>(handle)];
    for (guint i = 0; i < local_event_control_held_count(control_); ++i) {
      if (local_event_control_held_kind(control_, i) != kind) continue;
      AsyncProducer *const producer = local_event_control_held_producer(control_, i);
      const guint32 id = local_event_control_held_declaration_id(control_, i);
      const Generation *const generation = by_id(producer, id);
      // A known identifier leads to the handle even on a shared producer. An unknown one, such as
      // the 0 of a declaration that was not handed over, can be credited through an owned producer
      // alone.
      const bool ours = generation != nullptr ? generation->handle == handle
                                              : model.owned && producer == model.producer;
      if (ours) ++count;
    }
    return count;
  }

  int outstanding(int handle) {
    return held_for(handle, LOCAL_EVENT_COMPLETION_SENT) + held_for(handle, LOCAL_EVENT_COMPLETION_UNDECLARED);
  }

  // A handle whose release was asked for and that owes nothing may be gone.
  bool may_be_released(int handle) {
    // Guards check_step, which reads the library's own structure: after the release that memory
    // may be gone. For an owned producer the journal must show the free and its completion must
    // have been delivered; for a shared one it is enough that no send or undeclare is outstanding.
    const Handle &model = handles_[static_cast<std::size_t>(handle)];
    if (!model.free_requested) return false;
    if (model.owned) return model.producer_frees > 0 && held_for(handle, LOCAL_EVENT_COMPLETION_FREED) == 0;
    return outstanding(handle) == 0;
  }

  bool confirmation_held(const Generation &generation) {
    // Compares producer and identifier together, as several declarations can wait for their
    // confirmation at once.
    for (guint i = 0; i < local_event_control_held_count(control_); ++i)
      if (local_event_control_held_kind(control_, i) == LOCAL_EVENT_COMPLETION_DECLARED &&
          local_event_control_held_producer(control_, i) == handles_[static_cast<std::size_t>(generation.handle)].producer &&
          local_event_control_held_declaration_id(control_, i) == generation.id)
        return true;
    return false;
  }

  // Once confirmed, a declaration holds nothing back: queued events went
  // out with the confirmation and later ones go at once.
  void check_nothing_held_back() {
    for (const Generation &generation : generations_) {
      // Skipped are generations that the producer has not seen yet or has already undeclared, and
      // those with an empty queue.
      if (!generation.handed_over || generation.undeclared || generation.expected.empty()) continue;
      if (!confirmation_held(generation))
        return fail(generation.key + " of handle " + std::to_string(generation.handle) + " is confirmed but holds " +
                    std::to_string(generation.expected.size()) + " unsent events");
    }
  }

  void check_step() {
    // Has to come first, since the checks below compare against a model that includes all calls of
    // this step.
    sync_journal();
    check_nothing_held_back();
    for (std::size_t i = 0; i < handles_.size() && problem_.empty(); ++i) {
      const int handle = static_cast<int>(i);
      // Without this the next line could read a handle that the library has already freed.
      if (may_be_released(handle)) continue;
      const ConfigurationEvent &state = *handles_[i].handle;
      const int sends = held_for(handle, LOCAL_EVENT_COMPLETION_SENT);
      const int undeclares = held_for(handle, LOCAL_EVENT_COMPLETION_UNDECLARED);
      // The library's counters decide when it may undeclare and free, so they must equal the
      // completions still held after every step, not just at the end.
      if (state.pending_sends != sends || state.pending_undeclares != undeclares)
        fail("handle " + std::to_string(handle) + " counts " + std::to_string(state.pending_sends) + " sends and " +
             std::to_string(state.pending_undeclares) + " undeclares outstanding; the producer owes " +
             std::to_string(sends) + " and " + std::to_string(undeclares));
    }
  }

  // Catches what was left undone, which the checks of single calls cannot see: a declaration
  // without an undeclare, or an owned producer that was not freed.
  void check_end() {
    for (const Generation &generation : generations_)
      if (!generation.undeclared) return fail(generation.key + " of handle " + std::to_string(generation.handle) + " was never undeclared");
    for (std::size_t i = 0; i < handles_.size(); ++i)
      if (handles_[i].owned && handles_[i].producer_frees != 1)
        return fail("producer of handle " + std::to_string(i) + " freed " + std::to_string(handles_[i].producer_frees) + " times");
  }

  // The standard fixes this engine's output, and pick reduces it with a plain modulo, so a seed
  // means the same schedule with any standard library. The distributions of <random> give no such
  // promise.
  std::mt19937_64 rng_;
  int steps_;
  LocalEventService *service_ = nullptr;
  LocalEventControl *control_ = nullptr;
  // A member because producers are created from its address throughout the schedule.
  AsyncProducerCreationArg arg_{};
  guint subscription_ = 0;
  std::vector<AsyncProducer *> shared_;
  std::vector<Handle> handles_;
  std::deque<Generation> generations_;  // stable while calls nest
  std::map<std::pair<AsyncProducer *, guint32>, std::size_t> by_id_;
  // The index of the first journal entry not yet read.
  guint journal_read_ = 0;
  bool synchronous_ = false;
  // How many receivers are running inside each other; 0 at the top level.
  int depth_ = 0;
  int sends_ = 0;
  std::vector<std::string> log_;
  std::string problem_;
};

// Leak checks cost more than a schedule, so they run once per batch.
bool leaked() {
#if defined(EXPLORER_LEAK_CHECK)
  // The recoverable variant reports leaks and returns instead of ending the process, so the test
  // can name the seeds concerned.
  return __lsan_do_recoverable_leak_check() != 0;
#else
  return false;
#endif
}

TEST(ExplorerTest, RandomSchedulesKeepTheProtocol) {
  // Flushes whose prepare fails log a warning; thousands of them are noise here.
  const guint quiet = g_log_set_handler(nullptr, G_LOG_LEVEL_WARNING, [](auto, auto, auto, auto) {}, nullptr);
  const Settings settings = settings_from_environment();
  const guint64 base = settings.seed.value_or(20240601);
  constexpr int batch = 25;
  long steps = 0;
  for (int schedule = 0; schedule < settings.schedules; ++schedule) {
    // Consecutive seeds: 500 schedules use base to base + 499, so each one can be replayed by
    // itself.
    const guint64 seed = base + static_cast<guint64>(schedule);
    // A new explorer for each schedule, so nothing carries over and a replay starts from the same
    // state.
    Explorer explorer{seed, settings.steps};
    const std::string problem = explorer.run();
    steps += settings.steps;
    if (!problem.empty()) {
      std::ostringstream steps_taken;
      for (const auto &line : explorer.log()) steps_taken << "  " << line << "\n";
      // The replay line gives the steps as well as the seed, because the step count decides when
      // the winding down begins.
      FAIL() << problem << "\nreplay with EXPLORER_SEED=" << seed << " EXPLORER_STEPS=" << settings.steps
             << "\nsteps:\n" << steps_taken.str();
    }
    // The second condition covers an incomplete last batch. With 60 schedules the check runs after
    // numbers 24, 49 and 59.
    if ((schedule + 1) % batch == 0 || schedule + 1 == settings.schedules) {
      // The integer division gives the first schedule of the batch: at schedule 59 it is 59 / 25 *
      // 25 = 50, so the message names base + 50 to base + 59.
      ASSERT_FALSE(leaked()) << "memory leaked in one of the schedules with seeds " << base + (schedule / batch) * batch
                             << " to " << seed << "; replay each with EXPLORER_SEED";
    }
  }
  g_log_remove_handler(nullptr, quiet);
  std::printf("explored %d schedules, %ld steps\n", settings.schedules, steps);
}

}  // namespace
