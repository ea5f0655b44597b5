/* SPDX-License-Identifier: MIT */
// Following the event service daemon on a bus, on sd-bus: the owner of its
// name, that owner's declarations (GetManagedObjects, then the object
// manager's signals) and their events, trusted only from the current owner,
// on the path of a declaration it listed or announced, with its id. When
// the owner changes or goes, its declarations are withdrawn and the follower
// starts over; when the connection goes, it connects again with a backoff.
// Everything runs on the caller's GMainContext.
#ifndef CONFIGURATION_EVENT_FOLLOW_FOLLOWER_H
#define CONFIGURATION_EVENT_FOLLOW_FOLLOWER_H

#include "command_line.h"  // common/: the bus a command line chose
#include "declarations.h"

#include <glib.h>

#include <memory>
#include <string>

namespace follow {

class Listener {
 public:
  virtual void declared(const Declaration &declaration) = 0;
  virtual void withdrawn(const Declaration &declaration) = 0;
  // values: as the signal lists them (layout order).
  virtual void event(const Declaration &declaration, const Pairs &values) = 0;
  // The owner's declarations are all known (each time an owner listed them).
  virtual void following(const std::string &owner) = 0;
  // The name has no owner: so found on connecting (went_away false), or
  // the owner left.
  virtual void absent(bool went_away) = 0;
  // The connection is gone. retrying: the follower connects again by
  // itself; false only when the first connection never came up.
  virtual void disconnected(const std::string &reason, bool retrying) = 0;
  // A signal or reply the follower does not believe or cannot read.
  virtual void warning(const std::string &text) = 0;
  // The bus's policy refuses this user the service's declarations, and so
  // its events: nothing of it comes. why says so, and on the system bus how
  // to let the user in. Only the bus's own refusal counts, never an
  // owner's. The follower stays connected and asks again of a new owner.
  virtual void refused(const std::string &why) = 0;

 protected:
  ~Listener() = default;
};

class Follower {
 public:
  // The listener must outlive the follower; it may destroy the follower
  // only from disconnected().
  Follower(command_line::Bus bus, GMainContext *context, Listener &listener);
  // Removes its match rules from the bus, then closes its connection.
  ~Follower();
  Follower(const Follower &) = delete;
  Follower &operator=(const Follower &) = delete;

  // Connects; false, with why, when the bus cannot be reached at all.
  bool start(std::string &why);
  // This connection's unique name ("" before the bus gave it one).
  std::string unique_name() const;

  struct State;  // for the callbacks

 private:
  std::unique_ptr<State> state_;
};

}  // namespace follow

#endif  // CONFIGURATION_EVENT_FOLLOW_FOLLOWER_H
