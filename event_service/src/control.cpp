// SPDX-License-Identifier: MIT
// Test control: held or synchronous delivery, injected failures, the journal.
#include <algorithm>
#include <optional>

#include "internal.h"

namespace les {
namespace {

// Cuts the producers' links first, then drops the held completions: destroying one can free its
// producer, which by then no longer points at this control. Needs busy at 0, as a running release
// goes on reading the control.
void destroy_control(LocalEventControl *control) {
  std::unique_ptr<LocalEventControl> owned{control};
  // Producers outliving their control fall back to main-context delivery.
  for (AsyncProducer *producer : owned->producers) producer->control = nullptr;
  owned->producers.clear();
  owned->held.clear();
}

// Keeps the control alive while callbacks run; a free they ask for waits.
class Busy {
 public:
  explicit Busy(LocalEventControl *control) : control_(control) { ++control_->busy; }
  // Scopes nest, as when release_all calls release_serial; the count reaches 0 in the outermost
  // one, which carries out a free asked for in a callback. Code holding a Busy can read control
  // until its scope ends.
  ~Busy() {
    if (--control_->busy == 0 && control_->free_requested) destroy_control(control_);
  }
  Busy(const Busy &) = delete;
  Busy &operator=(const Busy &) = delete;

 private:
  LocalEventControl *control_;
};

// Whether held must be delivered before target. A test may release in any
// order it likes, except that a producer's freed completion is its last,
// also behind completions caused after it was asked.
bool must_precede(const Completion &held, const Completion &target) {
  // Kinds and producers are compared, not age: a freed completion of producer A waits for A's
  // other kinds wherever they stand in the list, and for nothing of producer B.
  return held.producer == target.producer && target.kind == LOCAL_EVENT_COMPLETION_FREED &&
         held.kind != LOCAL_EVENT_COMPLETION_FREED;
}

// The oldest held completion that target waits for. Only a freed one waits,
// and looking no further keeps releasing many held completions linear.
std::optional<std::size_t> first_prerequisite(const LocalEventControl &control,
                                              const Completion &target) {
  if (target.kind != LOCAL_EVENT_COMPLETION_FREED) return std::nullopt;
  for (std::size_t i = 0; i < control.held.size(); ++i) {
    if (must_precede(control.held[i], target)) return i;
  }
  return std::nullopt;
}

// Serials come from a counter, so at most one entry matches. A serial still finds its completion
// after callbacks have added or removed entries, where an index could point at another.
std::optional<std::size_t> held_index(const LocalEventControl &control, guint64 serial) {
  const auto &held = control.held;
  const auto it = std::find_if(held.begin(), held.end(),
                               [serial](const Completion &c) { return c.serial == serial; });
  if (it == held.end()) return std::nullopt;
  return static_cast<std::size_t>(it - held.begin());
}

// Takes the completion out before it is delivered or destroyed, so callbacks see a list without
// it. Entries behind it move down by one; index must be in range.
Completion take_held(LocalEventControl &control, std::size_t index) {
  Completion completion = std::move(control.held[index]);
  control.held.erase(control.held.begin() + static_cast<std::ptrdiff_t>(index));
  return completion;
}

// Delivers the held completion with this serial after those it waits for;
// returns how many were delivered.
guint release_serial(LocalEventControl *control, guint64 serial) {
  const Busy busy{control};
  guint delivered = 0;
  // A delivery may run callbacks that change the list, so both lookups start afresh each round.
  // Held as [sent A, freed A, sent B] with serials 1, 2, 3, a release of 2 finds freed A at index
  // 1 and its prerequisite at 0, delivers sent A, then finds freed A at 0 with nothing before it,
  // delivers that and returns 2.
  while (!control->free_requested) {
    const auto index = held_index(*control, serial);
    if (!index) break;
    const auto before = first_prerequisite(*control, control->held[*index]);
    deliver(take_held(*control, before.value_or(*index)));
    ++delivered;
    if (!before) break;
  }
  return delivered;
}

// For synchronous delivery: completion is not in the list and gets no serial. Others can still be
// held from before delivery was switched, so a freed completion first sends out those of its
// producer.
void deliver_now(LocalEventControl *control, Completion completion) {
  const Busy busy{control};
  for (;;) {
    const auto before = first_prerequisite(*control, completion);
    // A free asked for in a callback stops the held ones, yet the completion passed in is still
    // delivered below.
    if (!before || control->free_requested) break;
    deliver(take_held(*control, *before));
  }
  deliver(std::move(completion));
}

const Completion *held_at(const LocalEventControl *control, guint index) {
  if (control == nullptr || index >= control->held.size()) return nullptr;
  return &control->held[index];
}

// The views point into the entry's own strings and vectors, so values and op_views must be
// complete before this runs and stay unchanged after it.
void build_views(LocalEventControl::Entry &entry) {
  for (const auto &value : entry.values) {
    entry.value_views.push_back(LocalEventValue{value.first.c_str(), value.second.c_str()});
  }
  entry.call.ops = entry.op_views.data();
  entry.call.n_ops = entry.op_views.size();
  entry.call.values = entry.value_views.data();
  entry.call.n_values = entry.value_views.size();
}

std::string or_null(const gchar *text) { return text != nullptr ? text : "NULL"; }

// Writes one operation as a call: key "size" with first "0" and number 4 gives
// add_key_value(size,0,4). Which arguments appear depends on the kind; a value outside the
// enumerators ends as "unknown".
std::string describe_op(const LocalEventDeclarationOp &op) {
  const std::string key = or_null(op.key);
  const std::string number = std::to_string(op.number);
  switch (op.kind) {
    case LOCAL_EVENT_OP_NEW:
      return "new(" + number + ")";
    case LOCAL_EVENT_OP_ADD_KEY_VALUE:
      return "add_key_value(" + key + "," + or_null(op.first) + "," + number + ")";
    case LOCAL_EVENT_OP_ADD_KEY:
      return "add_key(" + key + "," + number + ")";
    case LOCAL_EVENT_OP_SET_NAME_SPACE:
      return "set_name_space(" + key + "," + or_null(op.first) + ")";
    case LOCAL_EVENT_OP_ADD_KEY_TAG:
      return "add_key_tag(" + key + "," + or_null(op.first) + ")";
    case LOCAL_EVENT_OP_SET_NICE_NAMES:
      return "set_nice_names(" + key + "," + or_null(op.first) + "," + or_null(op.second) + ")";
  }
  return "unknown";
}

std::string describe(const LocalEventCall &call) {
  const std::string id = " " + std::to_string(call.declaration_id);
  std::string line;
  switch (call.kind) {
    case LOCAL_EVENT_CALL_NEW:
      return "new";
    case LOCAL_EVENT_CALL_FREE:
      return "free";
    case LOCAL_EVENT_CALL_UNDECLARE:
      return "undeclare" + id;
    case LOCAL_EVENT_CALL_PREPARE:
      return "prepare" + id + (call.prepared ? "" : " refused");
    case LOCAL_EVENT_CALL_DECLARE:
      line = "declare" + id;
      for (gsize i = 0; i < call.n_ops; ++i) line += " " + describe_op(call.ops[i]);
      return line;
    case LOCAL_EVENT_CALL_SEND:
      line = "send" + id;
      for (gsize i = 0; i < call.n_values; ++i) {
        line += std::string{" "} + call.values[i].key + "=" + call.values[i].value;
      }
      return line;
  }
  return "unknown";
}

}  // namespace

void control_accept(LocalEventControl *control, Completion completion) {
  if (control->delivery == LOCAL_EVENT_DELIVERY_SYNCHRONOUS) {
    deliver_now(control, std::move(completion));
    return;
  }
  // Serials follow the order of arrival and stay with the completion, whatever its index becomes.
  completion.serial = control->next_serial++;
  control->held.push_back(std::move(completion));
}

// Keeps a bare pointer and no ownership, so a producer has to be detached before it goes away:
// destroy_control writes through every pointer still listed.
void control_attach(LocalEventControl *control, AsyncProducer *producer) {
  control->producers.push_back(producer);
}

void control_detach(LocalEventControl *control, AsyncProducer *producer) {
  auto &producers = control->producers;
  producers.erase(std::remove(producers.begin(), producers.end(), producer), producers.end());
}

// Spends one injected failure: a counter of 2 yields true, true, then false from there on, without
// wrapping below 0.
bool control_consume_failure(guint &counter) {
  if (counter == 0) return false;
  --counter;
  return true;
}

void control_record(LocalEventControl *control, const CallRecord &record) {
  if (!control->journaling) return;
  // Entries are allocated one by one, so the pointers build_views stores, and those
  // local_event_control_call gives out, stay valid as the journal grows.
  auto entry = std::make_unique<LocalEventControl::Entry>();
  entry->call.kind = record.kind;
  entry->call.producer = record.producer;
  entry->call.declaration_id = record.declaration_id;
  entry->call.prepared = record.prepared ? TRUE : FALSE;
  if (record.declaration != nullptr) {
    entry->layout = record.declaration->layout;
    entry->op_views = journal_ops(*record.declaration);
  }
  if (record.values != nullptr) entry->values = *record.values;
  build_views(*entry);
  control->journal.push_back(std::move(entry));
}

}  // namespace les

LocalEventControl *local_event_control_new(LocalEventDelivery delivery) noexcept {
  return std::make_unique<LocalEventControl>(delivery).release();
}

void local_event_control_free(LocalEventControl *control) noexcept {
  if (control == nullptr) return;
  if (control->busy > 0) {
    // Callbacks are running on this control: the last Busy to end destroys it, and the release
    // loops stop at their next check.
    control->free_requested = true;
    return;
  }
  les::destroy_control(control);
}

void local_event_control_set_delivery(LocalEventControl *control,
                                      LocalEventDelivery delivery) noexcept {
  g_return_if_fail(control != nullptr);
  control->delivery = delivery;
}

guint local_event_control_held_count(const LocalEventControl *control) noexcept {
  g_return_val_if_fail(control != nullptr, 0);
  return static_cast<guint>(control->held.size());
}

// READY is also the answer for a bad index, so compare index with the held count first.
LocalEventCompletionKind local_event_control_held_kind(const LocalEventControl *control,
                                                       guint index) noexcept {
  const les::Completion *const held = les::held_at(control, index);
  return held != nullptr ? held->kind : LOCAL_EVENT_COMPLETION_READY;
}

AsyncProducer *local_event_control_held_producer(const LocalEventControl *control,
                                                 guint index) noexcept {
  const les::Completion *const held = les::held_at(control, index);
  return held != nullptr ? held->producer.get() : nullptr;
}

guint32 local_event_control_held_declaration_id(const LocalEventControl *control,
                                                guint index) noexcept {
  const les::Completion *const held = les::held_at(control, index);
  return held != nullptr ? held->declaration_id : 0;
}

gboolean local_event_control_release(LocalEventControl *control, guint index) noexcept {
  if (les::held_at(control, index) == nullptr) return FALSE;
  // The index becomes a serial because callbacks may shift the list. If one of them frees the
  // control, it may be gone when this call returns, so nothing reads it afterwards.
  les::release_serial(control, control->held[index].serial);
  return TRUE;
}

guint local_event_control_release_all(LocalEventControl *control) noexcept {
  g_return_val_if_fail(control != nullptr, 0);
  const les::Busy busy{control};
  guint delivered = 0;
  // Runs until the list is empty, taking in completions that callbacks add. From [freed A, sent B,
  // sent A] the first round delivers sent A and freed A, the second sent B, and the total is 3.
  // The outer Busy keeps control readable between rounds, even after a callback has asked for its
  // free.
  while (!control->held.empty() && !control->free_requested) {
    delivered += les::release_serial(control, control->held.front().serial);
  }
  return delivered;
}

gboolean local_event_control_drop(LocalEventControl *control, guint index) noexcept {
  if (les::held_at(control, index) == nullptr) return FALSE;
  // Destroying it may free its producer, whose destructor touches the control.
  const les::Completion dropped = les::take_held(*control, index);
  // No callback runs for a dropped completion, but a freed one still has its producer retired
  // here, as deliver will not see it.
  if (dropped.kind == LOCAL_EVENT_COMPLETION_FREED) les::retire(*dropped.producer);
  return TRUE;
}

// Replaces what is left of an earlier count instead of adding to it; 0 ends the failures.
void local_event_control_fail_prepares(LocalEventControl *control, guint count) noexcept {
  g_return_if_fail(control != nullptr);
  control->fail_prepares = count;
}

void local_event_control_fail_sends(LocalEventControl *control, guint count) noexcept {
  g_return_if_fail(control != nullptr);
  control->fail_sends = count;
}

void local_event_control_fail_undeclares(LocalEventControl *control, guint count) noexcept {
  g_return_if_fail(control != nullptr);
  control->fail_undeclares = count;
}

guint local_event_control_call_count(const LocalEventControl *control) noexcept {
  g_return_val_if_fail(control != nullptr, 0);
  return static_cast<guint>(control->journal.size());
}

// The pointer is valid until the journal is cleared or the control destroyed; turning journaling
// off leaves the entry in place.
const LocalEventCall *local_event_control_call(const LocalEventControl *control,
                                               guint index) noexcept {
  if (control == nullptr || index >= control->journal.size()) return nullptr;
  return &control->journal[index]->call;
}

gchar *local_event_control_describe_call(const LocalEventControl *control, guint index) noexcept {
  const LocalEventCall *const call = local_event_control_call(control, index);
  if (call == nullptr) return nullptr;
  return g_strdup(les::describe(*call).c_str());
}

void local_event_control_clear_calls(LocalEventControl *control) noexcept {
  g_return_if_fail(control != nullptr);
  control->journal.clear();
}

void local_event_control_set_journal(LocalEventControl *control, gboolean journal) noexcept {
  g_return_if_fail(control != nullptr);
  control->journaling = journal != FALSE;
}
