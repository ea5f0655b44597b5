/* SPDX-License-Identifier: MIT */
// The daemon's state: who declared what. Plain data, no I/O, so that it can
// be tested on its own; the bus surface reads messages into the views this
// takes and turns its answers into messages.
//
// Every declaration belongs to one connection (by unique bus name), whose
// credentials the peer table knows before it may declare. The
// per-connection limits are checked in declare and compose and refused
// with Refusal::limit_exceeded: the number of a connection's declarations
// and their bytes, the size of a layout, of a value and of an event. So is
// the bytes of all declarations together: GetManagedObjects carries them
// in one message, which must stay below the bus's maximum. The calls a
// connection has waiting are counted by the peer table.
//
// A declaration keeps its layout as one block of text, every string ended
// by '\0', and per key the offsets of its name and fixed value: a typical
// layout costs a few hundred bytes, and the events' fixed keys point into
// it.
#ifndef CONFIGURATION_EVENTD_REGISTRY_H
#define CONFIGURATION_EVENTD_REGISTRY_H

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace eventd {

using DeclarationId = std::uint32_t;

// What the bus tells about a connection.
struct Credentials {
  std::uint32_t uid = 0;
  std::uint32_t pid = 0;  // 0: the bus does not know it
};

// Bounds that make a layout absurd rather than large; not per-peer limits.
struct LayoutBounds {
  std::size_t keys = 256;
  std::size_t tags_per_key = 64;
  std::size_t string_bytes = 4096;
};

// What one connection may have, and all of them together; each has a
// daemon option that changes it, named in the refusal's message. A value's
// and an event's sizes are bytes of text (an event's keys and values
// together, its fixed ones included); a layout's and a declaration's are
// bytes as a message carries them (layout_wire_bytes, declaration_bytes).
struct Limits {
  std::size_t declarations = 1024;
  std::size_t value_bytes = 64 * 1024;
  std::size_t event_bytes = 256 * 1024;
  std::size_t pending_calls = 128;  // counted by the peer table
  std::size_t layout_bytes = 512 * 1024;             // room for fixed values up to an event's size
  std::size_t declarations_bytes = 2 * 1024 * 1024;  // per connection: 1024 typical ones fit twice over
  std::size_t listing_bytes = 24 * 1024 * 1024;      // all connections: GetManagedObjects' reply
};

// The most listing_bytes may be: the system bus's largest message (32 MiB)
// with room for the reply's header.
inline constexpr std::size_t max_listing_bytes = 32 * 1024 * 1024 - 64 * 1024;

// What a declaration's entry in GetManagedObjects (and its InterfacesAdded)
// takes besides its layout and owner: its path, interface, property names
// and ids, with their framing. An upper bound.
inline constexpr std::size_t declaration_overhead_bytes = 512;

enum class Refusal {
  none,
  invalid_args,    // the call's arguments are wrong: message says how
  access_denied,   // another peer's declaration
  limit_exceeded,  // over a per-peer limit, or nothing left to give (ids)
  failed,          // the service could not carry it out (the bus went away)
};

// A refusal and its message; none costs no allocation.
struct Outcome {
  Refusal refusal = Refusal::none;
  std::string message;
  explicit operator bool() const noexcept { return refusal == Refusal::none; }
};

// One key of a layout as declared (a(ssbsssas)), viewing the caller's text.
struct LayoutKey {
  std::string_view name;
  std::string_view value;
  bool fixed = false;
  std::string_view name_space;
  std::string_view key_nice_name;
  std::string_view value_nice_name;
  std::vector<std::string_view> tags;
};
using Layout = std::vector<LayoutKey>;

// One key and value of an event; both '\0'-ended.
struct Entry {
  const char *key;
  const char *value;
};

// In Declaration::text each key has its name, value, name space, key nice
// name, value nice name and tags, in that order.
struct Key {
  std::uint32_t name = 0;  // offsets into Declaration::text
  std::uint32_t value = 0;
  std::uint16_t tags = 0;
  bool fixed = false;
};

struct Declaration {
  DeclarationId id = 0;
  std::string owner;  // unique bus name
  Credentials credentials;
  std::string text;  // name, value, name space, key nice name, value nice name, tags; per key
  std::vector<Key> keys;
  std::vector<std::uint16_t> by_name;  // indices into keys, sorted by name
  std::size_t fixed_bytes = 0;         // of the fixed keys and values, in every event
  std::size_t bytes = 0;               // declaration_bytes: counted against the limits

  const char *at(std::uint32_t offset) const { return text.c_str() + offset; }
  // The layout as declared, viewing text.
  Layout layout() const;
};

// EVENT_SERVICE_DECLARATIONS_PATH "/<id>", without allocating.
class DeclarationPath {
 public:
  explicit DeclarationPath(DeclarationId id);
  const char *c_str() const { return text_; }

 private:
  char text_[64];
};

// The bytes of the layout's a(ssbsssas) in a message, its array's length
// and alignment included; exact but for at most 4 bytes of alignment.
std::size_t layout_wire_bytes(const Layout &layout);

// The bytes a declaration takes in a listing: its layout's, its owner's
// name and declaration_overhead_bytes.
std::size_t declaration_bytes(std::size_t layout_bytes, std::string_view owner);

// The id a declaration's path names exactly, or 0.
DeclarationId path_id(const char *path);

// How a refusal for a limit ends: "at most 1024 declarations per connection
// (--max-declarations)".
std::string limit_text(std::size_t limit, const char *what, const char *option);

class Registry {
 public:
  explicit Registry(Limits limits = {}, DeclarationId first_id = 1, LayoutBounds bounds = {});

  // On success *declared points into the registry.
  Outcome declare(std::string_view owner, Credentials credentials, const Layout &layout,
                  const Declaration **declared);
  Outcome undeclare(std::string_view caller, DeclarationId id, Declaration *withdrawn);
  // Withdraws everything the connection owned, in declare order; the
  // declarations are handed back so that their objects can go.
  std::vector<Declaration> withdraw_all(std::string_view owner);

  // Checks a send of values to id and appends its event to *event: every
  // fixed key and each set key, in layout order. The entries point into
  // values and the declaration. *from is the declaration.
  Outcome compose(std::string_view caller, DeclarationId id, const std::vector<Entry> &values,
                  std::vector<Entry> *event, const Declaration **from);

  const Declaration *find(DeclarationId id) const;
  const std::map<DeclarationId, Declaration> &declarations() const { return declarations_; }
  // The ids a connection owns, in declare order.
  const std::vector<DeclarationId> &owned_by(std::string_view owner) const;
  const Limits &limits() const { return limits_; }
  const LayoutBounds &bounds() const { return bounds_; }
  // The declaration_bytes of a connection's declarations, and of all.
  std::size_t bytes_of(std::string_view owner) const;
  std::size_t bytes() const { return bytes_; }

 private:
  struct Owned {
    std::vector<DeclarationId> ids;  // in declare order
    std::size_t bytes = 0;
  };

  Outcome owned(std::string_view caller, DeclarationId id, Declaration **found);
  Outcome check_bytes(std::string_view owner, std::size_t layout_bytes, std::size_t bytes) const;

  Limits limits_;
  DeclarationId next_id_;
  LayoutBounds bounds_;
  std::map<DeclarationId, Declaration> declarations_;
  std::unordered_map<std::string, Owned> owners_;
  std::size_t bytes_ = 0;  // of all declarations
  std::vector<const char *> slots_;  // per-compose scratch: a set key's value
};

}  // namespace eventd

#endif  // CONFIGURATION_EVENTD_REGISTRY_H
