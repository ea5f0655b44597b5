// SPDX-License-Identifier: MIT
#include "registry.h"

#include "event_service_protocol.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

namespace eventd {
namespace {

// Checks layouts, packs them into declarations, keeps these by id and by owner, and composes
// events from them. declare runs every check before it touches the maps or totals, so a refusal
// leaves the registry as it was. A declaration's bytes are counted in its owner's total and in
// bytes_; undeclare and withdraw_all take off what declare added. compose relies on what declare
// prepared: names sorted by pack and the fixed bytes summed by check_fixed.
constexpr char declarations_prefix[] = EVENT_SERVICE_DECLARATIONS_PATH "/";

Outcome refuse(Refusal refusal, std::string message) { return Outcome{refusal, std::move(message)}; }

Outcome invalid(std::string message) { return refuse(Refusal::invalid_args, std::move(message)); }

Outcome over(std::string what, std::size_t limit, const char *unit, const char *option) {
  return refuse(Refusal::limit_exceeded, what + ": " + limit_text(limit, unit, option));
}

// Serves both check_fixed, at declare, and compose, at send, so both name the same option.
Outcome value_too_large(const char *what, std::string_view key, std::size_t bytes, const Limits &limits) {
  return over(std::string{what} + " of key \"" + std::string{key} + "\" has " + std::to_string(bytes) + " bytes",
              limits.value_bytes, "bytes per value", "--max-value-size");
}

std::string quoted(std::string_view text) {
  std::string result{"\""};
  result.append(text);
  result.push_back('"');
  return result;
}

// The bound is inclusive: 4096 bytes pass by default. The message gives the key's index because
// the name may itself be the string that is too long.
Outcome check_string(const char *what, std::string_view text, std::size_t index, const LayoutBounds &bounds) {
  if (text.size() <= bounds.string_bytes) return {};
  return invalid(std::string{what} + " of key " + std::to_string(index) + " is longer than " +
                 std::to_string(bounds.string_bytes) + " bytes");
}

Outcome check_key(const LayoutKey &key, std::size_t index, const LayoutBounds &bounds) {
  if (key.name.empty()) return invalid("key " + std::to_string(index) + " has an empty name");
  // Spelling out the first pair lets the list's type be deduced; the braced ones after it convert
  // to that type.
  for (const auto &[what, text] : {std::pair{"the name", key.name}, {"the value", key.value},
                                   {"the name space", key.name_space}, {"the key nice name", key.key_nice_name},
                                   {"the value nice name", key.value_nice_name}}) {
    if (Outcome checked = check_string(what, text, index, bounds); !checked) return checked;
  }
  // compose takes a key that is not fixed from the send alone, so a value declared here would
  // never reach an event. A fixed key may have an empty value.
  if (!key.fixed && !key.value.empty())
    return invalid("key " + quoted(key.name) + " is not fixed but carries a value");
  // pack stores the tag count in 16 bits, so this bound must not exceed 65535.
  if (key.tags.size() > bounds.tags_per_key)
    return invalid("key " + quoted(key.name) + " has more than " + std::to_string(bounds.tags_per_key) + " tags");
  for (const std::string_view tag : key.tags) {
    if (tag.empty()) return invalid("key " + quoted(key.name) + " has an empty tag");
    if (Outcome checked = check_string("a tag", tag, index, bounds); !checked) return checked;
  }
  return {};
}

// Every event carries the fixed keys: they must leave room for it.
Outcome check_fixed(const Layout &layout, const Limits &limits, std::size_t *fixed_bytes) {
  std::size_t total = 0;
  for (const LayoutKey &key : layout) {
    if (!key.fixed) continue;
    // The same per-value limit that compose applies to sent values; fixed ones are checked only
    // here.
    if (key.value.size() > limits.value_bytes)
      return value_too_large("the fixed value", key.name, key.value.size(), limits);
    // Counted without the '\0's, as compose counts a send's: a fixed key host with value a1 adds
    // 6.
    total += key.name.size() + key.value.size();
  }
  if (total > limits.event_bytes)
    return over("the fixed keys and values have " + std::to_string(total) + " bytes", limits.event_bytes,
                "bytes per event", "--max-event-size");
  *fixed_bytes = total;
  return {};
}

Outcome check_layout(const Layout &layout, const LayoutBounds &bounds) {
  if (layout.empty()) return invalid("the layout has no keys");
  // by_name holds 16-bit indices, so this bound must not exceed 65536 keys.
  if (layout.size() > bounds.keys) return invalid("the layout has more than " + std::to_string(bounds.keys) + " keys");
  for (std::size_t i = 0; i < layout.size(); ++i)
    if (Outcome checked = check_key(layout[i], i, bounds); !checked) return checked;
  return {};
}

// Returns where part starts, as an offset because the text may move while it grows or when its
// declaration is moved. Appending "id" to an empty text returns 0 and leaves 3 bytes, so the next
// string starts at 3.
std::uint32_t append_text(std::string &text, std::string_view part) {
  const auto offset = static_cast<std::uint32_t>(text.size());
  text.append(part);
  text.push_back('\0');
  return offset;
}

// The layout's text in one block, and its keys sorted by name; refused
// when a name comes twice.
Outcome pack(const Layout &layout, Declaration *declaration) {
  // Counts the exact size first, so the text is allocated once: five '\0's per key and one per
  // tag. A key named "id" with one tag "x" and nothing else takes 2 + 5 + 2 = 9 bytes.
  std::size_t bytes = 0;
  for (const LayoutKey &key : layout) {
    bytes += key.name.size() + key.value.size() + key.name_space.size() + key.key_nice_name.size() +
             key.value_nice_name.size() + 5;
    for (const std::string_view tag : key.tags) bytes += tag.size() + 1;
  }
  declaration->text.reserve(bytes);
  declaration->keys.reserve(layout.size());
  for (const LayoutKey &key : layout) {
    Key packed;
    packed.name = append_text(declaration->text, key.name);
    packed.value = append_text(declaration->text, key.value);
    // No offsets are kept for these strings or the tags. Declaration::layout finds them by
    // stepping from the value over each '\0', so the order here and there must match.
    for (const std::string_view part : {key.name_space, key.key_nice_name, key.value_nice_name})
      append_text(declaration->text, part);
    for (const std::string_view tag : key.tags) append_text(declaration->text, tag);
    packed.tags = static_cast<std::uint16_t>(key.tags.size());
    packed.fixed = key.fixed;
    declaration->keys.push_back(packed);
  }
  // Sorts indices rather than the keys themselves, which must stay in declared order for layout
  // and compose.
  auto &by_name = declaration->by_name;
  by_name.resize(layout.size());
  for (std::size_t i = 0; i < by_name.size(); ++i) by_name[i] = static_cast<std::uint16_t>(i);
  const auto name = [declaration](std::uint16_t index) { return declaration->at(declaration->keys[index].name); };
  // key_index searches with the same strcmp order; change both together or its binary search
  // misses keys.
  std::sort(by_name.begin(), by_name.end(),
            [&name](std::uint16_t a, std::uint16_t b) { return std::strcmp(name(a), name(b)) < 0; });
  // Sorting has put equal names side by side, so comparing neighbours finds every duplicate.
  const auto same = std::adjacent_find(by_name.begin(), by_name.end(), [&name](std::uint16_t a, std::uint16_t b) {
    return std::strcmp(name(a), name(b)) == 0;
  });
  if (same != by_name.end()) return invalid("key " + quoted(name(*same)) + " appears twice");
  return {};
}

// The index of the key called name, or -1.
int key_index(const Declaration &declaration, const char *name) {
  const auto found = std::lower_bound(declaration.by_name.begin(), declaration.by_name.end(), name,
                                      [&declaration](std::uint16_t index, const char *wanted) {
                                        return std::strcmp(declaration.at(declaration.keys[index].name), wanted) < 0;
                                      });
  // lower_bound stops at the first name not less than the wanted one, which may be another: with
  // keys a and c, a search for b stops at c and gives -1.
  if (found == declaration.by_name.end() || std::strcmp(declaration.at(declaration.keys[*found].name), name) != 0)
    return -1;
  // The index into keys, not the position in by_name; compose uses it for keys and slots_ alike.
  return *found;
}

// owned_by returns a reference, so an owner without declarations needs an empty list that outlives
// the call.
const std::vector<DeclarationId> no_ids;

// Rounds up to a multiple of alignment: 5 aligned to 4 gives 8, and 8 stays 8.
constexpr std::size_t aligned(std::size_t offset, std::size_t alignment) {
  return (offset + alignment - 1) / alignment * alignment;
}

// A string after offset: aligned length, text and its '\0'.
constexpr std::size_t after_string(std::size_t offset, std::size_t bytes) { return aligned(offset, 4) + 4 + bytes + 1; }

// One (ssbsssas), which starts 8-aligned: its size does not depend on where.
std::size_t key_wire_bytes(const LayoutKey &key) {
  // For a key named "id" with all else empty, the name ends at 7 and the value at 13, the bool at
  // 20, the three strings at 25, 33 and 41, and the tags' length at 48.
  std::size_t offset = after_string(after_string(0, key.name.size()), key.value.size());
  offset = aligned(offset, 4) + 4;  // the bool
  for (const std::string_view part : {key.name_space, key.key_nice_name, key.value_nice_name})
    offset = after_string(offset, part.size());
  offset = aligned(offset, 4) + 4;  // the tags' length
  for (const std::string_view tag : key.tags) offset = after_string(offset, tag.size());
  return offset;
}

}  // namespace

// Reverses pack by walking text. The views hold only while this declaration stays in place with
// its text unchanged.
Layout Declaration::layout() const {
  Layout layout;
  layout.reserve(keys.size());
  for (const Key &key : keys) {
    LayoutKey view;
    view.name = at(key.name);
    view.value = at(key.value);
    view.fixed = key.fixed;
    // The first string after the value's '\0': with "id" at 0 and an empty value at 3, next is 4.
    std::uint32_t next = key.value + static_cast<std::uint32_t>(view.value.size()) + 1;
    for (std::string_view *part : {&view.name_space, &view.key_nice_name, &view.value_nice_name}) {
      *part = at(next);
      next += static_cast<std::uint32_t>(part->size()) + 1;
    }
    // Nothing in text marks where a key's tags end; only the stored count tells.
    for (std::uint16_t i = 0; i < key.tags; ++i) {
      view.tags.emplace_back(at(next));
      next += static_cast<std::uint32_t>(view.tags.back().size()) + 1;
    }
    layout.push_back(std::move(view));
  }
  return layout;
}

// The prefix takes 50 bytes and the largest id 10 digits, so with the '\0' 61 of the 64 are used.
// A longer path prefix needs a larger text_, or snprintf cuts the id short.
DeclarationPath::DeclarationPath(DeclarationId id) {
  std::snprintf(text_, sizeof text_, "%s%u", declarations_prefix, id);
}

// Returns 0 for anything but the exact text DeclarationPath writes; 0 is free for this because no
// declaration gets it.
DeclarationId path_id(const char *path) {
  constexpr std::size_t prefix = sizeof declarations_prefix - 1;
  if (std::strncmp(path, declarations_prefix, prefix) != 0) return 0;
  const char *const digits = path + prefix;
  // Demanding 1 to 9 first rules out an empty id, a sign and leading zeros, so each id has one
  // path: 7 is accepted, 07 is not.
  if (*digits < '1' || *digits > '9' || std::strlen(digits) > 10) return 0;
  // 64 bits whatever the platform's long: ten digits may exceed 32.
  std::uint64_t id = 0;
  const char *const end = digits + std::strlen(digits);
  const auto [stop, error] = std::from_chars(digits, end, id);
  // stop must reach the end, which refuses 12x; the last test refuses 4294967296, one past the
  // largest id.
  if (error != std::errc{} || stop != end || id > 0xffffffffU) return 0;
  return static_cast<DeclarationId>(id);
}

std::size_t layout_wire_bytes(const Layout &layout) {
  std::size_t bytes = 8;  // the array's length, aligned for its first struct
  // Each struct starts 8-aligned, hence the rounding. A single key of 48 bytes makes a layout of
  // 56.
  for (const LayoutKey &key : layout) bytes += aligned(key_wire_bytes(key), 8);
  return bytes;
}

std::size_t declaration_bytes(std::size_t layout_bytes, std::string_view owner) {
  return layout_bytes + owner.size() + declaration_overhead_bytes;
}

std::string limit_text(std::size_t limit, const char *what, const char *option) {
  return "at most " + std::to_string(limit) + " " + what + " (" + option + ")";
}

// A first id of 0 becomes 1, since next_id_ at 0 means that the ids have run out.
Registry::Registry(Limits limits, DeclarationId first_id, LayoutBounds bounds)
    : limits_{limits}, next_id_{first_id == 0 ? 1 : first_id}, bounds_{bounds} {}

// The list belongs to the owner's entry: a later declare may extend it, and withdrawing the
// owner's last declaration destroys it.
const std::vector<DeclarationId> &Registry::owned_by(std::string_view owner) const {
  const auto found = owners_.find(std::string{owner});
  return found == owners_.end() ? no_ids : found->second.ids;
}

std::size_t Registry::bytes_of(std::string_view owner) const {
  const auto found = owners_.find(std::string{owner});
  return found == owners_.end() ? 0 : found->second.bytes;
}

// The layout's own bound first, then what the declaration adds to its
// connection's and to everyone's.
Outcome Registry::check_bytes(std::string_view owner, std::size_t layout_bytes, std::size_t bytes) const {
  if (layout_bytes > limits_.layout_bytes)
    return over("the layout has " + std::to_string(layout_bytes) + " bytes", limits_.layout_bytes, "bytes per layout",
                "--max-layout-size");
  // bytes includes the owner's name and the overhead, unlike layout_bytes above. Reaching a limit
  // exactly is allowed.
  if (const std::size_t connection = bytes_of(owner) + bytes; connection > limits_.declarations_bytes)
    return over("the connection's declarations would have " + std::to_string(connection) + " bytes",
                limits_.declarations_bytes, "bytes of declarations per connection", "--max-declarations-size");
  if (const std::size_t all = bytes_ + bytes; all > limits_.listing_bytes)
    return over("the service's declarations would have " + std::to_string(all) + " bytes", limits_.listing_bytes,
                "bytes of declarations in all", "--max-listing-size");
  return {};
}

std::vector<Declaration> Registry::withdraw_all(std::string_view owner) {
  std::vector<Declaration> withdrawn;
  const auto found = owners_.find(std::string{owner});
  if (found == owners_.end()) return withdrawn;
  withdrawn.reserve(found->second.ids.size());
  // The owner's total is the sum over its declarations, so one subtraction covers them all.
  bytes_ -= found->second.bytes;
  for (const DeclarationId id : found->second.ids) {
    // Not checked for end: declare and undeclare keep every id in an owner's list present in
    // declarations_.
    auto declaration = declarations_.find(id);
    withdrawn.push_back(std::move(declaration->second));
    declarations_.erase(declaration);
  }
  owners_.erase(found);
  return withdrawn;
}

Outcome Registry::declare(std::string_view owner, Credentials credentials, const Layout &layout,
                          const Declaration **declared) {
  // Tested first, as it costs only a lookup, before the layout is read at all.
  if (owned_by(owner).size() >= limits_.declarations)
    return refuse(Refusal::limit_exceeded,
                  limit_text(limits_.declarations, "declarations per connection", "--max-declarations"));
  if (next_id_ == 0) return refuse(Refusal::limit_exceeded, "no declaration ids are left");
  // Must come before pack, which narrows indices and tag counts to 16 bits on the strength of
  // these bounds.
  if (Outcome checked = check_layout(layout, bounds_); !checked) return checked;
  Declaration declaration;
  // Packs into a local, so a duplicate name or a later refusal just drops it.
  if (Outcome packed = pack(layout, &declaration); !packed) return packed;
  if (Outcome checked = check_fixed(layout, limits_, &declaration.fixed_bytes); !checked) return checked;
  const std::size_t layout_bytes = layout_wire_bytes(layout);
  // A layout of 56 bytes from an owner with a 4-byte name counts as 56 + 4 + 512 = 572.
  declaration.bytes = declaration_bytes(layout_bytes, owner);
  if (Outcome checked = check_bytes(owner, layout_bytes, declaration.bytes); !checked) return checked;
  declaration.id = next_id_++;  // wraps to 0 after the last id: none is reused
  declaration.owner = owner;
  declaration.credentials = credentials;
  // Creates the owner's entry at its first declaration. Nothing below refuses, so no entry is left
  // without ids.
  Owned &of_owner = owners_[declaration.owner];
  of_owner.ids.push_back(declaration.id);
  of_owner.bytes += declaration.bytes;
  bytes_ += declaration.bytes;
  // Map nodes do not move when others come and go, so the pointer handed out stays valid until
  // this declaration is withdrawn.
  const auto inserted = declarations_.emplace(declaration.id, std::move(declaration));
  *declared = &inserted.first->second;
  return {};
}

const Declaration *Registry::find(DeclarationId id) const {
  const auto found = declarations_.find(id);
  return found == declarations_.end() ? nullptr : &found->second;
}

// Both undeclare and compose go through this ownership check. An unknown id is invalid_args,
// another connection's is access_denied; *found is set only on success.
Outcome Registry::owned(std::string_view caller, DeclarationId id, Declaration **found) {
  const auto entry = declarations_.find(id);
  if (entry == declarations_.end()) return invalid("there is no declaration " + std::to_string(id));
  if (entry->second.owner != caller)
    return refuse(Refusal::access_denied, "declaration " + std::to_string(id) + " belongs to another connection");
  *found = &entry->second;
  return {};
}

Outcome Registry::undeclare(std::string_view caller, DeclarationId id, Declaration *withdrawn) {
  Declaration *found = nullptr;
  if (Outcome checked = owned(caller, id, &found); !checked) return checked;
  // Looked up while found still has its owner; the move below may empty that string.
  const auto owner = owners_.find(found->owner);
  auto &ids = owner->second.ids;
  // Ids are handed out in rising order, so the list is sorted and the search lands exactly on id:
  // 5 in 3, 5, 9.
  ids.erase(std::lower_bound(ids.begin(), ids.end(), id));
  owner->second.bytes -= found->bytes;
  bytes_ -= found->bytes;
  // An owner's entry lasts only as long as it has declarations, so departed connections leave
  // nothing behind.
  if (ids.empty()) owners_.erase(owner);
  *withdrawn = std::move(*found);
  // Erases by id the moved-from entry; found dangles from here on.
  declarations_.erase(id);
  return {};
}

Outcome Registry::compose(std::string_view caller, DeclarationId id, const std::vector<Entry> &values,
                          std::vector<Entry> *event, const Declaration **from) {
  Declaration *found = nullptr;
  if (Outcome checked = owned(caller, id, &found); !checked) return checked;
  const Declaration &declaration = *found;
  // Clears the previous send's pointers while reusing the memory. As slots_ is shared by all
  // calls, two composes must not overlap.
  slots_.assign(declaration.keys.size(), nullptr);
  std::size_t bytes = declaration.fixed_bytes;
  for (const Entry &entry : values) {
    const int index = key_index(declaration, entry.key);
    // The order matters: index must be known not to be negative before it is used on keys and
    // slots_.
    const char *fault = index < 0                       ? " is not a key of the declaration"
                        : declaration.keys[index].fixed ? " is a fixed key"
                        : slots_[index] != nullptr      ? " is set twice"
                                                        : nullptr;
    if (fault != nullptr) return invalid("key " + quoted(entry.key) + fault);
    const std::size_t value_bytes = std::strlen(entry.value);
    if (value_bytes > limits_.value_bytes) return value_too_large("the value", entry.key, value_bytes, limits_);
    // Added to the fixed bytes: with 6 of those, a send of id as 42 brings the event to 10.
    bytes += std::strlen(entry.key) + value_bytes;
    slots_[index] = entry.value;
  }
  // The last check, made before anything is appended, so a refused send leaves *event untouched.
  if (bytes > limits_.event_bytes)
    return over("the event has " + std::to_string(bytes) + " bytes of keys and values", limits_.event_bytes,
                "bytes per event", "--max-event-size");
  for (std::size_t i = 0; i < declaration.keys.size(); ++i) {
    const Key &key = declaration.keys[i];
    const char *const value = key.fixed ? declaration.at(key.value) : slots_[i];
    // A key neither fixed nor set is left out, while one set to an empty string is kept, its
    // pointer not being null.
    if (value != nullptr) event->push_back(Entry{declaration.at(key.name), value});
  }
  *from = found;
  return {};
}

}  // namespace eventd
