/* SPDX-License-Identifier: MIT */
// Types shared by the translation units of the local event service.
#ifndef LOCAL_EVENT_SERVICE_INTERNAL_H
#define LOCAL_EVENT_SERVICE_INTERNAL_H

#include <atomic>
#include <deque>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "local_event_service.h"

namespace les {

struct ErrorFree {
  void operator()(GError *error) const noexcept { g_error_free(error); }
};
using ErrorPtr = std::unique_ptr<GError, ErrorFree>;

struct ContextUnref {
  void operator()(GMainContext *context) const noexcept { g_main_context_unref(context); }
};
using ContextPtr = std::unique_ptr<GMainContext, ContextUnref>;

struct SourceDestroy {
  void operator()(GSource *source) const noexcept {
    g_source_destroy(source);
    g_source_unref(source);
  }
};
using SourcePtr = std::unique_ptr<GSource, SourceDestroy>;

ErrorPtr make_error(LocalEventServiceError code, const std::string &message);

// Where a layout's string starts in its text, or no_text. With
// shared_text set, it is in its donor's text instead.
using TextAt = guint32;
inline constexpr TextAt no_text = G_MAXUINT32;
inline constexpr TextAt shared_text = TextAt{1} << 31;

struct KeyLayout {
  TextAt name = no_text;
  bool fixed = false;
  TextAt value = no_text;
  TextAt name_space = no_text;
  TextAt key_nice_name = no_text;
  TextAt value_nice_name = no_text;
};

struct TagLayout {
  guint32 key;  // index in Layout::keys
  TextAt text;
};

// A run of elements inside a layout's block. It finds them from where it
// lies itself, so the block can grow or be copied without fix-ups.
template <typename T>
class BlockRun {
 public:
  std::size_t size() const noexcept { return size_; }
  bool empty() const noexcept { return size_ == 0; }
  const T *begin() const noexcept {
    return reinterpret_cast<const T *>(reinterpret_cast<const char *>(this) + offset_);
  }
  const T *end() const noexcept { return begin() + size_; }
  const T &operator[](std::size_t index) const noexcept { return begin()[index]; }

 private:
  friend class LayoutWriter;
  guint32 offset_ = 0;  // from this run to its first element
  guint32 size_ = 0;
};

// A declaration's layout is one block: this header, then the keys, the tags
// and the text, in which every string of the layout ends in NUL. A service
// keeps one per declaration, and shares it with the declaration object that
// built it instead of copying it: the block never changes once shared, as a
// setter called on a shared one changes a copy of its own.
//
// Declarations are mostly alike, so a layout takes the strings it has in
// common with an earlier declared one, its donor, from the donor's text:
// the n-th string a declaration adds is looked for as the donor's n-th.
// A donor has no donor of its own.
class Layout {
 public:
  BlockRun<KeyLayout> keys;  // in the order they were added
  BlockRun<TagLayout> tags;  // in the order they were added

  Layout(const Layout &) = delete;
  Layout &operator=(const Layout &) = delete;

  const gchar *at(TextAt where) const noexcept {
    if (where == no_text) return nullptr;
    return (where & shared_text) != 0 ? donor_->text() + (where & ~shared_text) : text() + where;
  }
  const KeyLayout *find(const gchar *key) const noexcept;
  std::vector<const gchar *> tags_of(std::size_t key) const;

 private:
  friend class LayoutWriter;
  friend class LayoutPtr;
  friend class Donor;
  friend std::vector<LocalEventDeclarationOp> journal_ops(const EventDeclaration &declaration);
  Layout() = default;
  const gchar *text() const noexcept { return reinterpret_cast<const gchar *>(tags.end()); }
  static void destroy(Layout *layout) noexcept;

  mutable gint refs_ = 1;  // atomic: holders may let go on any thread
  guint32 text_size_ = 0;  // of its own text
  const Layout *donor_ = nullptr;  // owns a reference
};

// A shared, read-only reference to a layout.
class LayoutPtr {
 public:
  LayoutPtr() noexcept = default;
  LayoutPtr(const LayoutPtr &other) noexcept : layout_{other.layout_} {
    if (layout_ != nullptr) g_atomic_int_inc(&layout_->refs_);
  }
  LayoutPtr(LayoutPtr &&other) noexcept : layout_{std::exchange(other.layout_, nullptr)} {}
  LayoutPtr &operator=(LayoutPtr other) noexcept {
    std::swap(layout_, other.layout_);
    return *this;
  }
  ~LayoutPtr() {
    if (layout_ != nullptr && g_atomic_int_dec_and_test(&layout_->refs_)) Layout::destroy(layout_);
  }

  const Layout &operator*() const noexcept { return *layout_; }
  const Layout *operator->() const noexcept { return layout_; }
  const Layout *get() const noexcept { return layout_; }
  explicit operator bool() const noexcept { return layout_ != nullptr; }

  // For containers that keep the reference as a plain pointer.
  const Layout *release() noexcept { return std::exchange(layout_, nullptr); }
  static LayoutPtr adopt(const Layout *layout) noexcept { return LayoutPtr{const_cast<Layout *>(layout)}; }
  // Adds a reference to one that a container holds.
  static LayoutPtr acquire(const Layout *layout) noexcept {
    if (layout != nullptr) g_atomic_int_inc(&layout->refs_);
    return adopt(layout);
  }

 private:
  friend class LayoutWriter;
  explicit LayoutPtr(Layout *layout) noexcept : layout_{layout} {}
  Layout *layout_ = nullptr;
};

// One accepted declaration operation, kept for the journal. The strings it
// gave are the next ones in the layout's own text, as each setter appends
// its own in order, or the donor's: an op holds only which key it set,
// which nice names it gave and which of its strings are the donor's.
struct Op {
  guint32 kind : 3;  // LocalEventDeclarationOpKind
  guint32 key_nice_name : 1;
  guint32 value_nice_name : 1;
  guint32 first_shared : 1;
  guint32 second_shared : 1;
  guint32 key : 25;  // index in Layout::keys
};
inline constexpr std::size_t max_keys = (std::size_t{1} << 25) - 1;

// Where a declaration being built looks for its strings in its donor.
class Donor {
 public:
  Donor() noexcept = default;
  // The root of the layout this thread declared last, if any.
  static Donor for_new_declaration();
  // Layouts declared from now on offer their strings to new declarations.
  static void offer(const LayoutPtr &declared);

  // The donor's string at where, or NULL past its text.
  const gchar *string_at(TextAt where) const noexcept {
    return layout_ && where < layout_->text_size_ ? layout_->text() + where : nullptr;
  }
  const LayoutPtr &layout() const noexcept { return layout_; }
  TextAt next = 0;  // where the donor's string for the next one added starts

 private:
  explicit Donor(LayoutPtr layout) noexcept : layout_{std::move(layout)} {}
  LayoutPtr layout_;
};

// Per-event values in the order they were first set.
using Values = std::vector<std::pair<std::string, std::string>>;

void publish(LocalEventService *service, guint32 declaration_id, const Layout &layout,
             const Values &values);

// Packed, as a producer may owe one for each of many declarations.
struct Completion {
  LocalEventCompletionKind kind = LOCAL_EVENT_COMPLETION_READY;
  guint32 declaration_id = 0;
  std::shared_ptr<AsyncProducer> producer;
  guint64 serial = 0;  // identifies a held completion while indexes shift
  union {  // only the one its kind calls is set
    AsyncProducerReadyCallback on_plain = nullptr;  // ready and freed share a type
    AsyncProducerDeclaredCallback on_declared;
    AsyncProducerUndeclaredCallback on_undeclared;
    AsyncProducerSentCallback on_sent;
  };
  gpointer user_data = nullptr;
  ErrorPtr error;
  LayoutPtr layout;  // SENT without error: what receivers get
  Values values;
};

void deliver(Completion completion);
// The producer's end: no call reaches it afterwards.
void retire(AsyncProducer &producer);

struct Transport;  // transport.h

// Control side of a completion: hold it or deliver it at once.
void control_accept(LocalEventControl *control, Completion completion);
void control_detach(LocalEventControl *control, AsyncProducer *producer);
void control_attach(LocalEventControl *control, AsyncProducer *producer);
bool control_consume_failure(guint &counter);

struct CallRecord {
  LocalEventCallKind kind;
  AsyncProducer *producer;
  guint32 declaration_id = 0;
  bool prepared = false;
  const EventDeclaration *declaration = nullptr;  // DECLARE: its ops
  const Values *values = nullptr;
};
void control_record(LocalEventControl *control, const CallRecord &record);

}  // namespace les

struct _EventDeclaration {
  les::LayoutPtr layout;
  std::vector<les::Op> ops;
  les::Donor donor;
};

namespace les {
// A declaration's ops as the journal shows them; their strings point into
// its layout.
std::vector<LocalEventDeclarationOp> journal_ops(const EventDeclaration &declaration);
}  // namespace les

struct _Event {
  les::LayoutPtr layout;
  guint32 declaration_id = 0;
  guint64 producer_serial = 0;
  les::Values values;
};

struct _LocalEventService {
  struct Subscription {
    guint id;
    LocalEventReceiver receiver;
    gpointer user_data;
  };

  std::atomic<gint> refs{1};
  bool immortal = false;
  guint next_subscription = 1;
  std::vector<Subscription> subscriptions;
};

namespace les {

// A producer's declarations by id. A GHashTable grows by moving its flat
// arrays only; a node-based map relinks every node, and with the nodes
// spread over a heap of many declarations that made declaring grow faster
// than linearly. It holds each layout itself, with nothing around it: the
// few declarations whose on_declared is still to come are in a set of
// their own.
class DeclaredTable {
 public:
  DeclaredTable() noexcept;
  DeclaredTable(const DeclaredTable &) = delete;
  DeclaredTable &operator=(const DeclaredTable &) = delete;
  ~DeclaredTable();

  // The layout declared under id, or NULL.
  const Layout *find(guint32 id) const noexcept;
  // id must not be in the table yet.
  void add(guint32 id, LayoutPtr layout);
  // Events can be prepared for id once its on_declared has been delivered:
  // then its layout, otherwise none.
  LayoutPtr preparable(guint32 id) const noexcept;
  void mark_preparable(guint32 id) noexcept;
  bool remove(guint32 id) noexcept;
  void clear() noexcept;

 private:
  GHashTable *table_;
  GHashTable *unconfirmed_;
};

}  // namespace les

struct _AsyncProducer : std::enable_shared_from_this<_AsyncProducer> {
  _AsyncProducer(LocalEventService *service, LocalEventControl *control);
  ~_AsyncProducer();
  _AsyncProducer(const _AsyncProducer &) = delete;
  _AsyncProducer &operator=(const _AsyncProducer &) = delete;

  const guint64 serial;
  LocalEventService *const service;
  LocalEventControl *control;  // NULL: completions go through the main context
  les::ContextPtr context;
  les::SourcePtr source;
  std::deque<les::Completion> queue;
  les::DeclaredTable declarations;
  guint32 next_declaration = 1;
  std::shared_ptr<les::Transport> transport;  // NULL: in-process only
  bool closing = false;  // freed asked: still answers until its freed callback
};

struct _LocalEventControl {
  struct Entry {
    LocalEventCall call{};
    les::LayoutPtr layout;  // the declaration's, shared: its ops point into its text
    std::vector<LocalEventDeclarationOp> op_views;
    les::Values values;
    std::vector<LocalEventValue> value_views;
  };

  explicit _LocalEventControl(LocalEventDelivery mode) : delivery(mode) {}

  LocalEventDelivery delivery;
  std::deque<les::Completion> held;
  guint64 next_serial = 1;
  guint fail_prepares = 0;
  guint fail_sends = 0;
  guint fail_undeclares = 0;
  std::vector<std::unique_ptr<Entry>> journal;
  bool journaling = true;
  std::vector<AsyncProducer *> producers;
  int busy = 0;  // deliveries in progress; a free asked meanwhile waits for them
  bool free_requested = false;
};

#endif  // LOCAL_EVENT_SERVICE_INTERNAL_H
