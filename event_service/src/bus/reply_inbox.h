// Replies to a connection's calls, taken off GDBus's worker thread by a
// filter and handed to the producer's thread in batches: one wake-up for
// every reply that came meanwhile, where a call's own callback would cost a
// task and a main loop source per reply.
#ifndef LOCAL_EVENT_SERVICE_BUS_REPLY_INBOX_H
#define LOCAL_EVENT_SERVICE_BUS_REPLY_INBOX_H

#include <gio/gio.h>

#include <memory>
#include <mutex>
#include <vector>

#include "../internal.h"

namespace les::bus {

struct MessageUnref {
  void operator()(GDBusMessage *message) const noexcept { g_object_unref(message); }
};
using MessagePtr = std::unique_ptr<GDBusMessage, MessageUnref>;
using Replies = std::vector<MessagePtr>;

class ReplyInbox : public std::enable_shared_from_this<ReplyInbox> {
 public:
  // Called on the context's thread while owner lives, with replies in the
  // order they arrived.
  using Handler = void (*)(void *owner, Replies replies);

  // Every method return and error arriving on connection goes to handler
  // from now on; the connection must carry no calls but the owner's.
  static std::shared_ptr<ReplyInbox> attach(GDBusConnection *connection, GMainContext *context,
                                            std::weak_ptr<void> owner, Handler handler);
  ReplyInbox(GMainContext *context, std::weak_ptr<void> owner, Handler handler);
  ~ReplyInbox();
  ReplyInbox(const ReplyInbox &) = delete;
  ReplyInbox &operator=(const ReplyInbox &) = delete;

  // What has come and not been handed on yet, taken now.
  Replies take();
  // No reply is taken any more; those not handed on yet are dropped.
  void detach();

 private:
  static GDBusMessage *filter(GDBusConnection *, GDBusMessage *message, gboolean incoming, gpointer data) noexcept;
  static gboolean hand_on(gpointer data) noexcept;
  void put(GDBusMessage *message);

  ContextPtr context_;
  std::weak_ptr<void> owner_;
  Handler handler_;
  GDBusConnection *connection_ = nullptr;  // while attached; the owner holds it
  guint filter_ = 0;
  std::mutex mutex_;  // guards what follows, shared with the worker thread
  Replies replies_;
  bool woken_ = false;
};

}  // namespace les::bus

#endif  // LOCAL_EVENT_SERVICE_BUS_REPLY_INBOX_H
