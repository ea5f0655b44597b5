/* SPDX-License-Identifier: MIT */
// The connections that call the service, by unique bus name, and where
// each stands: unknown (never seen, or the bus would not tell its uid),
// awaiting its credentials with the calls it made meanwhile, in order, or
// known with its credentials. A peer that leaves is forgotten; an answer
// that comes for it afterwards finds nothing. Plain data: the bus surface
// asks for the credentials and runs the calls.
//
// Only the calls waiting for credentials are counted; a known peer's calls
// run as they come. At most Limits::pending_calls wait per peer: one more
// is refused.
#ifndef CONFIGURATION_EVENTD_PEERS_H
#define CONFIGURATION_EVENTD_PEERS_H

#include "registry.h"

#include <cstddef>
#include <deque>
#include <string>
#include <unordered_map>
#include <utility>

namespace eventd {

// What to do with a call that arrives.
enum class Admission {
  run,    // the peer is known: run it now
  queued,  // it waits behind the peer's others for the credentials
  ask,    // it waits, and the peer's credentials are to be asked for
  full,   // the peer has as many waiting as it may: refuse it
};

// The refusal of a call over the limit of calls waiting.
Outcome too_many_waiting(std::size_t limit);

// Call: what a waiting call is kept as (the bus surface's message).
template <class Call>
class Peers {
 public:
  explicit Peers(std::size_t waiting_limit) : waiting_limit_{waiting_limit} {}

  // A call of name arrives; queued and ask take it from call.
  Admission admit(const std::string &name, Call &call) {
    auto found = peers_.find(name);
    if (found != peers_.end() && found->second.known) return Admission::run;
    const bool first = found == peers_.end();
    if (first) found = peers_.emplace(name, Peer{}).first;
    std::deque<Call> &waiting = found->second.waiting;
    if (waiting.size() >= waiting_limit_) return Admission::full;
    waiting.push_back(std::move(call));
    return first ? Admission::ask : Admission::queued;
  }

  // The known peer's credentials, or nullptr.
  const Credentials *known(const std::string &name) const {
    const auto found = peers_.find(name);
    return found != peers_.end() && found->second.known ? &found->second.credentials : nullptr;
  }
  bool awaiting(const std::string &name) const {
    const auto found = peers_.find(name);
    return found != peers_.end() && !found->second.known;
  }

  // Its credentials came: the peer is known. Its waiting calls, in order.
  std::deque<Call> arrived(const std::string &name, Credentials credentials) {
    const auto found = peers_.find(name);
    if (found == peers_.end() || found->second.known) return {};
    found->second.known = true;
    found->second.credentials = credentials;
    return std::move(found->second.waiting);
  }

  // The bus did not tell them: the peer is unknown again, asked anew at
  // its next call. Its waiting calls, in order, to refuse.
  std::deque<Call> refused(const std::string &name) { return forget(name); }

  // The peer left the bus. Its waiting calls, in order.
  std::deque<Call> left(const std::string &name) { return forget(name); }

  // Every call still waiting, at shut-down; every peer is forgotten.
  std::deque<Call> clear() {
    std::deque<Call> all;
    for (auto &[name, peer] : peers_)
      for (Call &call : peer.waiting) all.push_back(std::move(call));
    peers_.clear();
    return all;
  }

 private:
  struct Peer {
    bool known = false;
    Credentials credentials;
    std::deque<Call> waiting;  // until known
  };

  std::deque<Call> forget(const std::string &name) {
    const auto found = peers_.find(name);
    if (found == peers_.end()) return {};
    std::deque<Call> waiting = std::move(found->second.waiting);
    peers_.erase(found);
    return waiting;
  }

  std::size_t waiting_limit_;
  std::unordered_map<std::string, Peer> peers_;
};

}  // namespace eventd

#endif  // CONFIGURATION_EVENTD_PEERS_H
