// SPDX-License-Identifier: MIT
#include "bus_reading.h"

#include "event_service_protocol.h"

#include <cstring>

namespace follow {
namespace {

// Each step returns what sd-bus returned: negative on error, 0 at the end
// of a container, positive otherwise.
int read_string(sd_bus_message *message, char type, std::string &out) {
  // sd-bus lends a pointer into the message, so the text is copied into out. At the end of a
  // container or on an error, out keeps its old value.
  const char *text = nullptr;
  const int r = sd_bus_message_read_basic(message, type, &text);
  if (r > 0) out = text;
  return r;
}

int read_strings(sd_bus_message *message, std::vector<std::string> &out) {
  int r = sd_bus_message_enter_container(message, 'a', "s");
  if (r < 0) return r;
  std::string text;
  while ((r = read_string(message, 's', text)) > 0) out.push_back(text);
  // The loop stops with 0 at the end of the array, or negative on an error. The array is left only
  // in the first case, since sd-bus refuses to leave a container that still has unread contents.
  return r < 0 ? r : sd_bus_message_exit_container(message);
}

int read_layout_entry(sd_bus_message *message, LayoutEntry &entry) {
  // sd-bus stores a 'b' as an int; reading straight into a bool would write past it.
  int fixed = 0;
  // The reads follow the signature ssbsssas field by field. Each one runs only if the one before
  // succeeded, so r ends up holding the first failure.
  int r = read_string(message, 's', entry.key);
  if (r > 0) r = read_string(message, 's', entry.value);
  if (r > 0) r = sd_bus_message_read_basic(message, 'b', &fixed);
  if (r > 0) r = read_string(message, 's', entry.name_space);
  if (r > 0) r = read_string(message, 's', entry.key_nice_name);
  if (r > 0) r = read_string(message, 's', entry.value_nice_name);
  if (r > 0) r = read_strings(message, entry.tags);
  entry.fixed = fixed != 0;
  return r;
}

int read_layout(sd_bus_message *message, std::vector<LayoutEntry> &layout) {
  int r = sd_bus_message_enter_container(message, 'a', "(ssbsssas)");
  if (r < 0) return r;
  while ((r = sd_bus_message_enter_container(message, 'r', "ssbsssas")) > 0) {
    LayoutEntry entry;
    r = read_layout_entry(message, entry);
    // Each struct must be left before the loop can enter the next one, which then returns 0 when
    // the array has no more.
    if (r >= 0) r = sd_bus_message_exit_container(message);
    if (r < 0) return r;
    layout.push_back(std::move(entry));
  }
  return r < 0 ? r : sd_bus_message_exit_container(message);
}

// Tells a property that was read from one that never came, which the declaration alone cannot: an
// empty layout looks the same as a missing one.
struct Presence {
  bool id = false;
  bool layout = false;
};

// One property's variant, read when it has the type the protocol gives
// it, skipped otherwise.
int read_property(sd_bus_message *message, const std::string &name, Declaration &declaration, Presence &found) {
  const char *contents = nullptr;
  // Peeking yields the signature inside the variant without moving the read position, so the
  // variant can still be skipped or entered whole.
  int r = sd_bus_message_peek_type(message, nullptr, &contents);
  if (r < 0) return r;
  const std::string type = contents != nullptr ? contents : "";
  const bool is_uint = type == "u";
  const bool is_string = type == "s";
  const bool known = (is_uint && (name == "DeclarationId" || name == "OwnerUid" || name == "OwnerPid")) ||
                     (is_string && name == "Owner") || (type == EVENT_SERVICE_LAYOUT_TYPE && name == "Layout");
  // A known name with an unexpected type is skipped too. For DeclarationId or Layout the flag in
  // found then stays false and read_object drops the declaration; the owner properties just keep
  // their defaults.
  if (!known) return sd_bus_message_skip(message, "v");
  r = sd_bus_message_enter_container(message, 'v', contents);
  if (r < 0) return r;
  if (name == "DeclarationId") {
    r = sd_bus_message_read_basic(message, 'u', &declaration.id);
    found.id = true;
  } else if (name == "OwnerUid") {
    r = sd_bus_message_read_basic(message, 'u', &declaration.uid);
  } else if (name == "OwnerPid") {
    r = sd_bus_message_read_basic(message, 'u', &declaration.pid);
  } else if (name == "Owner") {
    r = read_string(message, 's', declaration.owner);
  } else {
    // Only Layout is left here, since the test for known names let no other through. A name added
    // there needs its own branch above this one.
    r = read_layout(message, declaration.layout);
    found.layout = true;
  }
  return r < 0 ? r : sd_bus_message_exit_container(message);
}

int read_properties(sd_bus_message *message, Declaration &declaration, Presence &found) {
  int r = sd_bus_message_enter_container(message, 'a', "{sv}");
  if (r < 0) return r;
  while ((r = sd_bus_message_enter_container(message, 'e', "sv")) > 0) {
    std::string name;
    r = read_string(message, 's', name);
    if (r > 0) r = read_property(message, name, declaration, found);
    // Runs after a skipped property as well: in both cases the entry is fully consumed, as leaving
    // it requires.
    if (r >= 0) r = sd_bus_message_exit_container(message);
    if (r < 0) return r;
  }
  return r < 0 ? r : sd_bus_message_exit_container(message);
}

// One object's a{sa{sv}}: objects that are not declarations are left out.
int read_object(sd_bus_message *message, const std::string &path, ReadDeclarations &read) {
  int r = sd_bus_message_enter_container(message, 'a', "{sa{sv}}");
  if (r < 0) return r;
  // Depends on the path alone, so it is worked out once for all the object's interfaces.
  const bool declaration_path = is_declaration_path(path);
  while ((r = sd_bus_message_enter_container(message, 'e', "sa{sv}")) > 0) {
    std::string interface;
    r = read_string(message, 's', interface);
    if (r > 0 && declaration_path && interface == EVENT_SERVICE_DECLARATION_INTERFACE) {
      Declaration declaration;
      declaration.path = path;
      Presence found;
      r = read_properties(message, declaration, found);
      // An id of 0 counts as missing even when it was sent, while an empty layout is accepted as
      // long as the property was there.
      if (r >= 0 && found.id && declaration.id != 0 && found.layout) {
        // Must run while declaration is still whole, before it is moved into the list.
        read_source(declaration);
        read.declarations.push_back(std::move(declaration));
      } else if (r >= 0) {
        // A warning and not an error: r stays non-negative, so one unusable declaration does not
        // stop the reading of the others.
        read.warnings.push_back("ignoring the declaration at " + path +
                                ": no DeclarationId or Layout of the expected types");
      }
    } else if (r > 0) {
      // The properties must be consumed even when unwanted, or leaving the entry below would fail.
      r = sd_bus_message_skip(message, "a{sv}");
    }
    if (r >= 0) r = sd_bus_message_exit_container(message);
    if (r < 0) return r;
  }
  return r < 0 ? r : sd_bus_message_exit_container(message);
}

}  // namespace

// Reads the object map of a GetManagedObjects reply, from object path to interfaces to properties.
// Declarations are appended as they are read, so after a negative result read may hold part of the
// listing.
int read_listing(sd_bus_message *message, ReadDeclarations &read) {
  int r = sd_bus_message_enter_container(message, 'a', "{oa{sa{sv}}}");
  if (r < 0) return r;
  while ((r = sd_bus_message_enter_container(message, 'e', "oa{sa{sv}}")) > 0) {
    std::string path;
    r = read_string(message, 'o', path);
    if (r > 0) r = read_object(message, path, read);
    if (r >= 0) r = sd_bus_message_exit_container(message);
    if (r < 0) return r;
  }
  return r < 0 ? r : sd_bus_message_exit_container(message);
}

// The body is a path followed by its interfaces, the same layout as one entry of the listing, so
// read_object serves both.
int read_added(sd_bus_message *message, ReadDeclarations &read) {
  std::string path;
  const int r = read_string(message, 'o', path);
  return r < 0 ? r : read_object(message, path, read);
}

int read_removed(sd_bus_message *message, std::string &path, bool &declaration_removed) {
  std::vector<std::string> interfaces;
  int r = read_string(message, 'o', path);
  if (r > 0) r = read_strings(message, interfaces);
  // Set before the search, so an object that lost only other interfaces reports false, though path
  // is filled in for it too.
  declaration_removed = false;
  for (const std::string &interface : interfaces)
    declaration_removed = declaration_removed || interface == EVENT_SERVICE_DECLARATION_INTERFACE;
  return r;
}

// Pairs are appended in the order sent, with repeated keys kept. values is not cleared first, so a
// caller that reuses it must empty it.
int read_event(sd_bus_message *message, std::uint32_t &id, Pairs &values) {
  int r = sd_bus_message_read_basic(message, 'u', &id);
  if (r > 0) r = sd_bus_message_enter_container(message, 'a', "{ss}");
  if (r < 0) return r;
  while ((r = sd_bus_message_enter_container(message, 'e', "ss")) > 0) {
    std::string key;
    std::string value;
    r = read_string(message, 's', key);
    if (r > 0) r = read_string(message, 's', value);
    if (r >= 0) r = sd_bus_message_exit_container(message);
    if (r < 0) return r;
    values.emplace_back(std::move(key), std::move(value));
  }
  return r < 0 ? r : sd_bus_message_exit_container(message);
}

std::string body_type(sd_bus_message *message) {
  // true asks for the signature of the whole message, not of the container being read. In
  // parentheses it becomes a tuple type: "ua{ss}" gives "(ua{ss})", and an empty body gives "()".
  const char *const signature = sd_bus_message_get_signature(message, true);
  return "(" + std::string{signature != nullptr ? signature : ""} + ")";
}

}  // namespace follow
