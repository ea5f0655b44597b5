// The daemon's state: who declared what. Plain data, no I/O, so that it can
// be tested on its own; the bus surface turns its answers into messages.
//
// Every declaration belongs to one peer (a connection, by unique bus name).
// A peer is known once its credentials are. The per-connection limits are
// checked in declare and send and refused with Refusal::limit_exceeded: the
// number of a peer's declarations, the size of a value and of an event. The
// calls a peer has waiting are counted by the bus surface, which sees them
// first.
#ifndef CONFIGURATION_EVENTD_REGISTRY_H
#define CONFIGURATION_EVENTD_REGISTRY_H

#include <glib.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace eventd {

struct VariantUnref {
  void operator()(GVariant *variant) const noexcept { g_variant_unref(variant); }
};
// Always a strong (sunk) reference.
using VariantRef = std::unique_ptr<GVariant, VariantUnref>;
inline VariantRef take_variant(GVariant *variant) { return VariantRef{g_variant_ref_sink(variant)}; }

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

// What one connection may have; each has a daemon option that changes it,
// named in the refusal's message. Sizes are bytes of text: a value's, and
// an event's keys and values together, its fixed ones included.
struct Limits {
  std::size_t declarations = 1024;
  std::size_t value_bytes = 64 * 1024;
  std::size_t event_bytes = 256 * 1024;
  std::size_t pending_calls = 128;  // counted by the bus surface
};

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

struct Key {
  std::string name;
  bool fixed = false;
  VariantRef fixed_entry;  // {ss} of a fixed key, shared by every event
};

struct Declaration {
  DeclarationId id = 0;
  std::string path;
  std::string owner;  // unique bus name
  Credentials credentials;
  VariantRef layout;  // a(ssbsssas), as declared
  std::vector<Key> keys;
  std::vector<std::uint16_t> by_name;  // indices into keys, sorted by name
  std::size_t fixed_bytes = 0;         // of the fixed keys and values, in every event
};

struct Peer {
  Credentials credentials;
  std::set<DeclarationId> declarations;  // ids grow, so this is declare order
};

std::string declaration_path(DeclarationId id);

// How a refusal for a limit ends: "at most 1024 declarations per connection
// (--max-declarations)".
std::string limit_text(std::size_t limit, const char *what, const char *option);

class Registry {
 public:
  explicit Registry(Limits limits = {}, DeclarationId first_id = 1, LayoutBounds bounds = {});

  // Peers are added once their credentials are known; until then the bus
  // surface keeps their calls waiting.
  void add_peer(std::string_view name, Credentials credentials);
  bool has_peer(std::string_view name) const;
  // Withdraws everything the peer owned, in declare order; the
  // declarations are handed back so their objects can go.
  std::vector<Declaration> remove_peer(std::string_view name);

  // layout: a(ssbsssas). On success *declared points into the registry.
  Outcome declare(std::string_view owner, GVariant *layout, const Declaration **declared);
  Outcome undeclare(std::string_view caller, DeclarationId id, Declaration *withdrawn);
  // values: a{ss}. On success *event is (ua{ss}) with every fixed key and
  // each set key in layout order, and *from the declaration it comes from.
  Outcome send(std::string_view caller, DeclarationId id, GVariant *values, VariantRef *event,
               const Declaration **from);

  const Declaration *find(DeclarationId id) const;
  const std::map<DeclarationId, Declaration> &declarations() const { return declarations_; }
  const Peer *peer(std::string_view name) const;
  const Limits &limits() const { return limits_; }

 private:
  Outcome owned(std::string_view caller, DeclarationId id, Declaration **found);
  Outcome compose(const Declaration &declaration, GVariant *values, VariantRef *event);

  Limits limits_;
  DeclarationId next_id_;
  LayoutBounds bounds_;
  std::map<DeclarationId, Declaration> declarations_;
  std::unordered_map<std::string, Peer> peers_;
  // Per-send scratch, reused so that a send allocates only its event.
  std::vector<GVariant *> slots_;
  std::vector<GVariant *> children_;
};

}  // namespace eventd

#endif  // CONFIGURATION_EVENTD_REGISTRY_H
