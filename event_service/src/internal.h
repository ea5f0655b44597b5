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

// Where a layout's string starts in its text, or no_text.
using TextAt = guint32;
inline constexpr TextAt no_text = G_MAXUINT32;

struct KeyLayout {
  TextAt name = no_text;
  bool fixed = false;
  TextAt value = no_text;
  TextAt name_space = no_text;
  TextAt key_nice_name = no_text;
  TextAt value_nice_name = no_text;
};

struct TagLayout {
  std::size_t key;  // index in Layout::keys
  TextAt text;
};

// Every string of a layout lives in its one text, each ending in NUL, and
// keys and tags refer to it: a service keeps a layout per declaration, and
// this way it is four allocations, not a few for every key.
struct Layout {
  std::string text;
  std::vector<KeyLayout> keys;
  std::vector<TagLayout> tags;  // in the order they were added

  TextAt add(const gchar *string);
  const gchar *at(TextAt where) const { return where == no_text ? nullptr : text.c_str() + where; }
  const KeyLayout *find(const gchar *key) const;
  KeyLayout *find(const gchar *key);
  std::vector<const gchar *> tags_of(std::size_t key) const;
};
using LayoutPtr = std::shared_ptr<const Layout>;

// One accepted declaration operation, kept for the journal; its strings
// are in the declaration's layout text.
struct Op {
  LocalEventDeclarationOpKind kind;
  TextAt key;
  TextAt first;
  TextAt second;
  guint number;
};

// Per-event values in the order they were first set.
using Values = std::vector<std::pair<std::string, std::string>>;

void publish(LocalEventService *service, guint32 declaration_id, const Layout &layout,
             const Values &values);

struct Completion {
  LocalEventCompletionKind kind = LOCAL_EVENT_COMPLETION_READY;
  std::shared_ptr<AsyncProducer> producer;
  guint32 declaration_id = 0;
  guint64 serial = 0;  // identifies a held completion while indexes shift
  AsyncProducerReadyCallback on_plain = nullptr;  // ready and freed share a type
  AsyncProducerDeclaredCallback on_declared = nullptr;
  AsyncProducerUndeclaredCallback on_undeclared = nullptr;
  AsyncProducerSentCallback on_sent = nullptr;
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
  les::Layout layout;
  std::vector<les::Op> ops;
};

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

struct Declared {
  LayoutPtr layout;
  bool preparable = false;  // set once on_declared has been delivered
};

// A producer's declarations by id. A GHashTable grows by moving its flat
// arrays only; a node-based map relinks every node, and with the nodes
// spread over a heap of many declarations that made declaring grow faster
// than linearly.
class DeclaredTable {
 public:
  DeclaredTable() noexcept;
  DeclaredTable(const DeclaredTable &) = delete;
  DeclaredTable &operator=(const DeclaredTable &) = delete;
  ~DeclaredTable();

  Declared *find(guint32 id) const noexcept;
  // id must not be in the table yet.
  Declared &add(guint32 id, LayoutPtr layout);
  bool remove(guint32 id) noexcept;
  void clear() noexcept;

 private:
  GHashTable *table_;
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
    std::string op_text;  // the declaration's layout text, which its ops point into
    std::vector<les::Op> ops;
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
