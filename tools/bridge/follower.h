// Following the event service daemon on a bus: its declarations, from
// GetManagedObjects and the object manager's signals, and the events of
// each, trusted only from the current owner of the service's name, on the
// path of a declaration that owner listed or announced, with its id.
#ifndef CONFIGURATION_EVENT_BRIDGE_FOLLOWER_H
#define CONFIGURATION_EVENT_BRIDGE_FOLLOWER_H

#include "owned.h"

#include <map>
#include <string>
#include <vector>

namespace bridge {

struct Declaration {
  guint32 id = 0;
  std::string owner;
  guint32 uid = 0;
  guint32 pid = 0;
  VariantPtr layout;  // a(ssbsssas)
  // The fixed values of "service", "object" and "interface" ("" if absent).
  std::string service;
  std::string object;
  std::string interface;
};

class FollowerListener {
 public:
  virtual void declared(const Declaration &declaration) = 0;
  virtual void withdrawn(const Declaration &declaration) = 0;
  // values: a{ss}, in layout order.
  virtual void event(const Declaration &declaration, GVariant *values) = 0;
  // The owner's declarations are all known (each time a new owner listed them).
  virtual void following() = 0;

 protected:
  ~FollowerListener() = default;
};

// Subscribes on construction, unsubscribes on destruction. The connection
// must outlive it; so must the listener.
class Follower {
 public:
  Follower(GDBusConnection *connection, FollowerListener &listener);
  ~Follower();
  Follower(const Follower &) = delete;
  Follower &operator=(const Follower &) = delete;

  // Adds the protocol's match rule for the events to the bus.
  static bool add_event_match(GDBusConnection *connection, GError **error);

 private:
  enum class Phase { resolving, absent, listing, following };
  struct Signal {
    std::string sender;
    std::string path;
    std::string member;
    VariantPtr parameters;
  };

  static void on_signal(GDBusConnection *, const gchar *sender, const gchar *path, const gchar *,
                        const gchar *member, GVariant *parameters, gpointer data) noexcept;
  static void on_appeared(GDBusConnection *, const gchar *, const gchar *owner, gpointer data) noexcept;
  static void on_vanished(GDBusConnection *, const gchar *, gpointer data) noexcept;
  static void on_listed(GObject *, GAsyncResult *result, gpointer data) noexcept;

  void dispatch(const Signal &signal);
  void dispatch_waiting();
  void add_object(const std::string &path, GVariant *interfaces);
  void add_listed(GVariant *objects);
  void add_declaration(const std::string &path, Declaration declaration);
  void remove_object(const std::string &path, GVariant *interfaces);
  void withdraw_all();
  void on_event(const Signal &signal);

  GDBusConnection *const connection_;
  FollowerListener &listener_;
  Phase phase_ = Phase::resolving;
  std::string owner_;
  std::map<std::string, Declaration> declarations_;  // by object path
  std::vector<Signal> waiting_;  // until the owner's declarations are known
  CancellablePtr listing_;
  unsigned calls_in_flight_ = 0;
  guint events_ = 0;
  guint objects_ = 0;
  guint watch_ = 0;
};

}  // namespace bridge

#endif  // CONFIGURATION_EVENT_BRIDGE_FOLLOWER_H
