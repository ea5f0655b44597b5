// Replies from GDBus's worker thread to the producer's, a batch a wake-up.
#include "reply_inbox.h"

namespace les::bus {
namespace {

using InboxRef = std::shared_ptr<ReplyInbox>;

void release(gpointer ref) noexcept { const std::unique_ptr<InboxRef> owned{static_cast<InboxRef *>(ref)}; }

}  // namespace

ReplyInbox::ReplyInbox(GMainContext *context, std::weak_ptr<void> owner, Handler handler)
    : context_(g_main_context_ref(context)), owner_(std::move(owner)), handler_(handler) {}

ReplyInbox::~ReplyInbox() = default;

std::shared_ptr<ReplyInbox> ReplyInbox::attach(GDBusConnection *connection, GMainContext *context,
                                               std::weak_ptr<void> owner, Handler handler) {
  auto inbox = std::make_shared<ReplyInbox>(context, std::move(owner), handler);
  // The filter may still run on the worker thread after it is removed: it
  // holds a reference of its own, dropped when GDBus says it is done.
  inbox->connection_ = connection;
  inbox->filter_ = g_dbus_connection_add_filter(connection, filter, std::make_unique<InboxRef>(inbox).release(),
                                                release);
  return inbox;
}

GDBusMessage *ReplyInbox::filter(GDBusConnection *, GDBusMessage *message, gboolean incoming,
                                 gpointer data) noexcept {
  const GDBusMessageType type = g_dbus_message_get_message_type(message);
  const bool reply = type == G_DBUS_MESSAGE_TYPE_METHOD_RETURN || type == G_DBUS_MESSAGE_TYPE_ERROR;
  if (!incoming || !reply) return message;
  (*static_cast<InboxRef *>(data))->put(message);
  return nullptr;  // taken over: GDBus has no call waiting for it
}

void ReplyInbox::put(GDBusMessage *message) {
  bool wake = false;
  {
    const std::lock_guard<std::mutex> lock{mutex_};
    replies_.emplace_back(message);
    wake = !std::exchange(woken_, true);
  }
  if (!wake) return;
  GSource *const source = g_idle_source_new();
  // Replies rank like the I/O they are.
  g_source_set_priority(source, G_PRIORITY_DEFAULT);
  g_source_set_name(source, "event service replies");
  g_source_set_callback(source, hand_on, std::make_unique<InboxRef>(shared_from_this()).release(), release);
  g_source_attach(source, context_.get());
  g_source_unref(source);
}

gboolean ReplyInbox::hand_on(gpointer data) noexcept {
  ReplyInbox &inbox = **static_cast<InboxRef *>(data);
  Replies replies = inbox.take();
  const std::shared_ptr<void> owner = inbox.owner_.lock();
  if (owner && !replies.empty()) inbox.handler_(owner.get(), std::move(replies));
  return G_SOURCE_REMOVE;
}

Replies ReplyInbox::take() {
  const std::lock_guard<std::mutex> lock{mutex_};
  woken_ = false;
  return std::exchange(replies_, {});
}

void ReplyInbox::detach() {
  if (filter_ != 0) g_dbus_connection_remove_filter(connection_, filter_);
  filter_ = 0;
  connection_ = nullptr;
  owner_.reset();
  take();
}

}  // namespace les::bus
