// The daemon on the wire: the service object with its object manager, one
// object per declaration, the method handlers, the peers' credentials and
// their departures. All state lives in the registry; this unit only turns
// messages into registry calls and registry answers into messages.
//
// Sends are the hot path: a filter on GDBus's message thread answers a Send
// there, without the hop to the main context, when nothing else of that
// peer is waiting on the main context (so a peer's calls keep their order).
// Everything else is handled on the main context. One lock guards the
// registry and the count of each peer's calls waiting there; it is held
// while the messages that follow from a change are queued, so that the
// order of signals on the wire is the order of the changes.
//
// A peer's calls waiting there (credentials awaited included) are bounded
// by Limits::pending_calls: one more is refused on the message thread, and
// its refusal may overtake the answers to the calls before it. Calls to the
// other interfaces that want no reply are dropped there, as they could
// only make one; those that want one are bounded by the bus's own limit of
// replies a connection may await.
//
// Calls to a path, interface or property that is not there, and Properties
// calls with a wrong signature, get the standard error on the message
// thread too (GDBus would answer most with UnknownMethod or InvalidArgs);
// they never count as waiting, a declaration is looked up as the call
// arrives, and the error may overtake the answers to the peer's calls
// before it.
#ifndef CONFIGURATION_EVENTD_BUS_SURFACE_H
#define CONFIGURATION_EVENTD_BUS_SURFACE_H

#include "registry.h"

#include <gio/gio.h>

#include <deque>
#include <mutex>
#include <memory>
#include <string>
#include <unordered_map>

namespace eventd {

struct ObjectUnref {
  void operator()(gpointer object) const noexcept { g_object_unref(object); }
};
struct NodeInfoUnref {
  void operator()(GDBusNodeInfo *info) const noexcept { g_dbus_node_info_unref(info); }
};
using NodeInfoRef = std::unique_ptr<GDBusNodeInfo, NodeInfoUnref>;
using InvocationRef = std::unique_ptr<GDBusMethodInvocation, ObjectUnref>;

class BusSurface {
 public:
  // Registers the service object on connection; nullptr and *error set when
  // that fails.
  static std::unique_ptr<BusSurface> create(GDBusConnection *connection, const Limits &limits, GError **error);
  ~BusSurface();
  BusSurface(const BusSurface &) = delete;
  BusSurface &operator=(const BusSurface &) = delete;

  // Answers every call still waiting and unregisters every object; the
  // surface may be destroyed once no credentials are awaited.
  void shut_down();
  bool idle() const { return credentials_awaited_ == 0 && !filter_held_; }

 private:
  // What a call's path names.
  enum class Target {
    service,      // the service object
    declaration,  // a live declaration's object
    missing,      // under declarations/, not a live declaration
    node,         // anything else: a node of the tree at most
    unchecked,    // shut down: GDBus answers
  };

  // A peer whose credentials are on their way; its calls wait, in order.
  struct Arrival {
    std::deque<InvocationRef> calls;
  };

  BusSurface(GDBusConnection *connection, const Limits &limits);
  bool register_service(GError **error);

  static void on_method_call(GDBusConnection *, const gchar *sender, const gchar *path, const gchar *interface,
                             const gchar *method, GVariant *parameters, GDBusMethodInvocation *invocation,
                             gpointer self);
  static GVariant *on_get_property(GDBusConnection *, const gchar *sender, const gchar *path,
                                   const gchar *interface, const gchar *property, GError **error, gpointer self);
  static void on_name_owner_changed(GDBusConnection *, const gchar *sender, const gchar *path,
                                    const gchar *interface, const gchar *signal, GVariant *parameters,
                                    gpointer self);
  static void on_credentials(GObject *source, GAsyncResult *result, gpointer pending);
  static GDBusMessage *on_message(GDBusConnection *, GDBusMessage *message, gboolean incoming, gpointer self);

  GDBusMessage *filter(GDBusMessage *message);
  Target target(const gchar *path);
  GDBusInterfaceInfo *interface_of(Target target, const gchar *interface) const;
  GDBusMessage *misdirected(GDBusMessage *call);
  GDBusMessage *misdirected_properties(GDBusMessage *call, Target to);
  GDBusMessage *declaration_properties(GDBusMessage *call, const gchar *property);
  void send_in_place(GDBusMessage *call);
  void answer_in_place(GDBusMessage *call, const Outcome &outcome);
  // Emits the event of a Send; a refusal when it may not.
  Outcome emit_event(const gchar *sender, GVariant *parameters);
  void finished(const gchar *peer);

  void accept(InvocationRef invocation);
  void await_credentials(const std::string &peer);
  void credentials_arrived(const std::string &peer, GVariant *reply, const GError *error);
  void handle(GDBusMethodInvocation *invocation);
  void handle_service(GDBusMethodInvocation *invocation);
  void handle_object_manager(GDBusMethodInvocation *invocation);
  void declare(GDBusMethodInvocation *invocation);
  void undeclare(GDBusMethodInvocation *invocation);
  void send(GDBusMethodInvocation *invocation);
  void peer_left(const std::string &peer);

  bool export_declaration(const Declaration &declaration, GError **error);
  void withdraw(const Declaration &declaration);
  GVariant *properties(const Declaration &declaration) const;
  GVariant *managed_objects() const;

  GDBusConnection *connection_;  // strong
  NodeInfoRef service_info_;
  NodeInfoRef manager_info_;
  GDBusInterfaceInfo *declaration_interface_;  // inside service_info_
  guint service_registration_ = 0;
  guint manager_registration_ = 0;
  guint name_owner_subscription_ = 0;
  GCancellable *cancellable_;  // strong; cancels credential requests at shut-down
  unsigned credentials_awaited_ = 0;
  guint filter_ = 0;
  bool filter_held_ = false;  // until GDBus lets go of the filter's data
  bool shut_down_ = false;    // under lock_
  std::mutex lock_;
  Registry registry_;                                  // under lock_
  std::unordered_map<std::string, unsigned> waiting_;  // under lock_: calls per peer on the main context
  std::unordered_map<std::string, Arrival> arrivals_;
  std::unordered_map<DeclarationId, guint> registrations_;
};

}  // namespace eventd

#endif  // CONFIGURATION_EVENTD_BUS_SURFACE_H
