// SPDX-License-Identifier: MIT
// Generated calls against configuration-eventd for a given time: valid and
// malformed Declare, Send and Undeclare, wrong signatures, unknown
// methods, interfaces and paths, the properties and the object manager,
// from several connections, some closed mid-stream. Every reply must be a
// success of the right type or one of the standard errors expected for
// that call; the daemon must keep its name and exit 0 on SIGTERM with a
// clean stderr. Seeded: --seed replays a run.
#include "event_service_protocol.h"
#include "process_harness.h"
#include "undecodable_messages.h"

#include <gio/gio.h>

#include <unistd.h>

#include <algorithm>
#include <cinttypes>
#include <clocale>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace {

using process_harness::ChildProcess;
using process_harness::PrivateBus;

// Frees the one reference its unique_ptr holds. std::unique_ptr calls no deleter for a null
// pointer, so g_object_unref never gets null; whatever goes into ConnectionPtr or MessagePtr must
// be a reference the holder owns, not a borrowed one.
struct ObjectUnref {
  void operator()(gpointer object) const noexcept { g_object_unref(object); }
};
using ConnectionPtr = std::unique_ptr<GDBusConnection, ObjectUnref>;
using MessagePtr = std::unique_ptr<GDBusMessage, ObjectUnref>;

// As ObjectUnref, for variants. A floating variant must not be wrapped directly: the first
// container it is added to would take the floating reference, and the unique_ptr would then drop
// one it does not have. sink() is for those.
struct VariantUnref {
  void operator()(GVariant *variant) const noexcept { g_variant_unref(variant); }
};
using VariantPtr = std::unique_ptr<GVariant, VariantUnref>;
// g_variant_ref_sink turns a floating reference into an owned one, but adds a reference to a value
// that is already owned. So this is for fresh g_variant_new results and ended builders; the
// results of bounded_value and random_body are owned already and go into VariantPtr{} instead.
VariantPtr sink(GVariant *variant) { return VariantPtr{g_variant_ref_sink(variant)}; }

namespace err {
constexpr const char *invalid_args = "org.freedesktop.DBus.Error.InvalidArgs";
constexpr const char *unknown_method = "org.freedesktop.DBus.Error.UnknownMethod";
constexpr const char *unknown_object = "org.freedesktop.DBus.Error.UnknownObject";
constexpr const char *unknown_interface = "org.freedesktop.DBus.Error.UnknownInterface";
constexpr const char *unknown_property = "org.freedesktop.DBus.Error.UnknownProperty";
constexpr const char *read_only = "org.freedesktop.DBus.Error.PropertyReadOnly";
constexpr const char *access_denied = "org.freedesktop.DBus.Error.AccessDenied";
// Not the same as limit below: this is the standard D-Bus name, limit is the service's own error.
// Calls that the service may refuse for its own limits list both.
constexpr const char *bus_limits = "org.freedesktop.DBus.Error.LimitsExceeded";
constexpr const char *limit = EVENT_SERVICE_ERROR_LIMIT_EXCEEDED;
}  // namespace err

constexpr const char *properties_interface = "org.freedesktop.DBus.Properties";
constexpr const char *introspectable_interface = "org.freedesktop.DBus.Introspectable";
constexpr const char *peer_interface = "org.freedesktop.DBus.Peer";
constexpr const char *managed_objects_type = "(a{oa{sa{sv}}})";
// Declare refuses nothing by this list; it serves to pick property names for Get and Set and to
// tell a known name from an unknown one. The same five are read back one by one in
// check_properties, so a new property belongs in both places.
const std::vector<std::string> declaration_properties = {"DeclarationId", "Layout", "Owner", "OwnerUid",
                                                         "OwnerPid"};

// GOption writes straight into these fields, so the initial values are the defaults of the command
// line. daemon is allocated by GLib and freed here; a copy of the struct would free it twice,
// which is why it is passed by reference throughout.
struct Options {
  // Negative means not given: main then makes a seed from the clock and the process id.
  gint64 seed = -1;
  double seconds = 60;
  gint64 max_calls = 0;  // 0: no bound
  gint connections = 4;
  gchar *daemon = nullptr;
  gboolean verbose = FALSE;
  gboolean strict = TRUE;  // the daemon on sd-bus always gives the standard names
  ~Options() { g_free(daemon); }
};

// Deterministic for a seed on one build.
class Rng {
 public:
  explicit Rng(guint64 seed) : engine_{seed} {}
  guint64 next() { return engine_(); }
  // The result is in 0..n-1, or 0 for n == 0, in which case nothing is drawn and the stream does
  // not advance. Callers that index a container still have to rule out an empty one, since 0 is no
  // valid index there.
  std::size_t below(std::size_t n) { return n == 0 ? 0 : static_cast<std::size_t>(engine_() % n); }
  // The top 53 bits fill a double's mantissa exactly, so the scaled value lies in [0, 1):
  // chance(0) is never true and chance(1) always is. One number is drawn whatever p is.
  bool chance(double p) { return static_cast<double>(engine_() >> 11) * 0x1.0p-53 < p; }
  // Both ends are included: between(4090, 4100) is 4090 + below(11). low must not be above high,
  // as the unsigned difference would wrap.
  std::size_t between(std::size_t low, std::size_t high) { return low + below(high - low + 1); }

 private:
  std::mt19937_64 engine_;
};

// ---- what the harness knows of the daemon's state

struct Held {
  // Zero until the Declare is answered. The generator fills in the layout and the keys when it
  // makes the call; id, path and owner come from Harness::apply, once the daemon has said what
  // they are.
  guint32 id = 0;
  std::string path;
  std::string owner;  // the declaring connection's unique name
  // Kept for the whole life of the declaration, to be compared with the Layout property at each
  // check. Being a unique_ptr, it makes Held, and so Call and Client, movable but not copyable.
  VariantPtr layout;
  // The names a Send may give a value for. The fixed ones have their value in the layout, and a
  // Send that names one is expected to fail.
  std::vector<std::string> free_keys;
  std::vector<std::string> fixed_keys;
};

// A client is known by its index in Harness::clients_. Closing one erases it and shifts those
// after it, so an index, or a Call that has one, is good only until the batch is over.
struct Client {
  ConnectionPtr connection;
  std::string unique_name;
  std::vector<Held> held;  // declare order
};

// ---- one generated call and what may come back

struct Call {
  std::size_t client = 0;
  guint64 number = 0;  // in the order sent
  std::string kind;  // for the statistics and the log
  std::string path;
  std::string interface;  // "": none
  std::string member;
  // Null stands for an empty argument list. The generators drop a random body without children to
  // null, and body_text prints null as "()".
  VariantPtr body;  // a tuple, or null
  bool no_reply = false;
  bool signal = false;  // a signal to the daemon's name, not a call
  std::string success_type;  // "": success is wrong
  // Pointers to the constants in err, which live for the whole program. judge compares them as
  // text, not as addresses.
  std::vector<const char *> errors;
  // What GDBus 2.74 answers where errors has the standard name; accepted
  // unless --strict.
  std::vector<const char *> tolerated;
  // What a success changes in the harness's own record; apply carries it out. Anything but none
  // must be set only on a call that the daemon is expected to accept, or the record and the daemon
  // drift apart.
  enum class Effect { none, declare, undeclare } effect = Effect::none;
  Held declared;            // Effect::declare: the layout and its keys
  guint32 undeclared = 0;   // Effect::undeclare
  std::optional<std::string> owner_check;  // a Get of Owner: the expected value
  bool withdrawing = false;  // at a declaration on its way out
};

// GVariant text with type annotations, so that the log shows the exact types sent. Longer text is
// cut and its full size given, as bodies can run to megabytes.
std::string body_text(GVariant *body, std::size_t limit = 300) {
  if (body == nullptr) return "()";
  gchar *const printed = g_variant_print(body, TRUE);
  std::string text{printed};
  g_free(printed);
  if (text.size() > limit) {
    const gchar *end = nullptr;  // not inside a character
    // The return value does not matter, only end: it stops before a character that the limit cuts
    // in two. With limit 300 and a two-byte character at bytes 299 and 300, end is at 299 and the
    // text is cut there, so it stays valid UTF-8.
    g_utf8_validate(text.data(), static_cast<gssize>(limit), &end);
    text = text.substr(0, static_cast<std::size_t>(end - text.data())) + "... (" + std::to_string(text.size()) +
           " bytes)";
  }
  return text;
}

std::string describe(const Call &call, std::size_t limit = 300) {
  return "client " + std::to_string(call.client) + (call.no_reply ? " [no reply] " : " ") + call.path + " " +
         (call.interface.empty() ? "(no interface)" : call.interface) + "." + call.member + " " +
         body_text(call.body.get(), limit);
}

// ---- random data

// Text of about the given byte length: ASCII, separators and multi-byte
// UTF-8, never beyond limit bytes. No noncharacters (U+FFFF...): the bus
// passes them but sd-bus reads no string with one, so the daemon refuses
// them all (its own tests cover that).
std::string random_text(Rng &rng, std::size_t bytes) {
  // No piece holds a NUL byte, so c_str() passes the whole text on to GLib. None holds a "?" or
  // most letters either, which other generators use to make names that no declaration has.
  static const char *const pieces[] = {"a", "Z", "0", "_", "-", ".", " ", "=", ",", "/", ":", "\\",
                                       "\"", "'", "\t", "\xc3\xa9", "\xe2\x86\x92", "\xf0\x9f\x98\x80",
                                       "\xef\xbf\xbd", "\x7f"};
  std::string text;
  text.reserve(bytes);
  while (text.size() < bytes) {
    const char *piece = pieces[rng.below(sizeof pieces / sizeof *pieces)];
    // The one-byte "x" fills up where the piece would overshoot, so the text ends at exactly the
    // length asked for. For 2 bytes with "a" already there, a four-byte piece would make 5, so "x"
    // is taken and the result is "ax".
    if (text.size() + std::strlen(piece) > bytes) piece = "x";
    text += piece;
  }
  return text;
}

// Mostly short, with the 4096-byte limit on layout strings in view: of 1000 draws about 850 give
// 0..12, 100 give 0..199, 35 give 0..4096, 10 fall right around the limit (4090..4100) and 5 go
// beyond it, up to 65536. Users that need a valid layout string clamp the result.
std::size_t random_length(Rng &rng) {
  const std::size_t roll = rng.below(1000);
  if (roll < 850) return rng.below(13);
  if (roll < 950) return rng.below(200);
  if (roll < 985) return rng.below(4097);
  if (roll < 995) return rng.between(4090, 4100);
  return rng.between(4097, 1 << 16);
}

std::string random_name(Rng &rng, bool allow_digit_start = false, std::size_t longest = 255) {
  static const char alphabet[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ_0123456789";
  std::string name;
  const std::size_t length = rng.between(1, rng.chance(0.02) ? longest : 12);
  for (std::size_t i = 0; i < length; ++i) {
    // The first 53 characters of the alphabet are the 52 letters and the underscore; the digits
    // come after them. Limiting the first draw to these keeps a leading digit out, which D-Bus
    // forbids in member and interface names but allows in path elements. The - 1 leaves out the
    // terminating NUL.
    const std::size_t range = (i == 0 && !allow_digit_start) ? 53 : sizeof alphabet - 1;
    name += alphabet[rng.below(range)];
  }
  return name;
}

std::string random_interface(Rng &rng) {
  // At most 4 elements of 60: within the 255 bytes a name may have.
  std::string name = random_name(rng, false, 60);
  // Adds one to three elements to the first, so there are two at least: an interface name without
  // a dot is not valid. The longest is 4 * 60 + 3 = 243 bytes.
  for (std::size_t i = 0, parts = rng.between(1, 3); i < parts; ++i) name += "." + random_name(rng, false, 60);
  return name;
}

// Never under EVENT_SERVICE_PATH's first element, so it names nothing.
std::string random_unknown_path(Rng &rng) {
  std::string path = "/";
  // There is always a first element, so the root is never returned; introspect counts on "/" being
  // there.
  path += rng.chance(0.5) ? "x" : "zz_" + random_name(rng, true);
  for (std::size_t i = 0, depth = rng.below(4); i < depth; ++i) path += "/" + random_name(rng, true);
  return path;
}

std::string random_type(Rng &rng, int depth);

std::string random_basic_type(Rng &rng) {
  // The basic D-Bus types without h: a handle is an index into a list of file descriptors, and
  // dispatch attaches none to its messages.
  static const char basic[] = "bynqiuxtdsog";
  return std::string(1, basic[rng.below(sizeof basic - 1)]);
}

std::string random_type(Rng &rng, int depth) {
  // At depth 0 the roll stays below 12 and so gives a basic type, which ends the recursion. Above
  // that, 12 of 20 are basic, 2 an array, 1 a dictionary, 1 a variant and 4 a tuple, and each
  // nested type is made with one depth less.
  const std::size_t roll = rng.below(depth <= 0 ? 12 : 20);
  if (roll < 12) return random_basic_type(rng);
  switch (roll) {
    case 12:
    case 13: return "a" + random_type(rng, depth - 1);
    case 14: return "a{" + random_basic_type(rng) + random_type(rng, depth - 1) + "}";
    case 15: return "v";
    default: {
      std::string tuple = "(";
      // At least one member: D-Bus has no empty struct, so "()" may not occur inside a type.
      for (std::size_t i = 0, n = rng.between(1, 4); i < n; ++i) tuple += random_type(rng, depth - 1);
      return tuple + ")";
    }
  }
}

// Declared ahead because arrays and values make each other. The result is floating, as GLib's
// constructors give it, so that the enclosing container takes it over; depth counts the containers
// around the value.
GVariant *random_value(Rng &rng, const GVariantType *type, int depth = 0);

GVariant *random_array(Rng &rng, const GVariantType *type, int depth) {
  const GVariantType *const element = g_variant_type_element(type);
  std::size_t count = rng.below(4);
  // Now and then a long array, but a shorter one when its elements are containers themselves, as
  // those multiply at each level.
  if (rng.chance(0.03)) count = rng.between(100, g_variant_type_is_basic(element) ? 20000 : 500);
  // Below the fourth level arrays are empty, which keeps the size of deeply nested values in
  // bounds.
  if (depth > 3) count = 0;
  GVariantBuilder builder;
  // Opening the builder with the full type is what lets an array of no elements be ended: without
  // elements GLib could not tell its type otherwise.
  g_variant_builder_init(&builder, type);
  for (std::size_t i = 0; i < count; ++i) g_variant_builder_add_value(&builder, random_value(rng, element, depth + 1));
  return g_variant_builder_end(&builder);
}

GVariant *random_value(Rng &rng, const GVariantType *type, int depth) {
  if (g_variant_type_is_array(type)) return random_array(rng, type, depth);
  if (g_variant_type_is_dict_entry(type)) {
    const GVariantType *const key = g_variant_type_key(type);
    const GVariantType *const value = g_variant_type_value(type);
    // C++ does not fix which of the two arguments draws from rng first, so another compiler may
    // make other values from the same seed. That is one reason a seed replays only on the same
    // build.
    return g_variant_new_dict_entry(random_value(rng, key, depth + 1), random_value(rng, value, depth + 1));
  }
  if (g_variant_type_is_tuple(type)) {
    std::vector<GVariant *> children;
    for (const GVariantType *child = g_variant_type_first(type); child != nullptr; child = g_variant_type_next(child))
      children.push_back(random_value(rng, child, depth + 1));
    // Takes over the floating children, so there is nothing to release here.
    return g_variant_new_tuple(children.data(), children.size());
  }
  if (g_variant_type_is_variant(type)) {
    // A variant brings in a type of its own, so the depth of the value has to bound it: at depth 0
    // the inner type may nest two levels, at depth 1 one, and from depth 2 on it is a basic type.
    // Without this, variants in variants might go on without end. inner must outlive the call
    // below, which reads the type from its characters.
    const std::string inner = random_type(rng, 2 - std::min(depth, 2));
    return g_variant_new_variant(random_value(rng, G_VARIANT_TYPE(inner.c_str()), depth + 1));
  }
  // Three in ten are small, 0 to 7, so that zero and other low values come up often; the rest use
  // all 64 bits. The casts below keep the low bits: 0x1ff becomes 0xff as a byte.
  const guint64 bits = rng.chance(0.3) ? rng.below(8) : rng.next();
  switch (g_variant_type_peek_string(type)[0]) {
    case 'b': return g_variant_new_boolean(bits & 1);
    case 'y': return g_variant_new_byte(static_cast<guint8>(bits));
    case 'n': return g_variant_new_int16(static_cast<gint16>(bits));
    case 'q': return g_variant_new_uint16(static_cast<guint16>(bits));
    case 'i': return g_variant_new_int32(static_cast<gint32>(bits));
    case 'u': return g_variant_new_uint32(static_cast<guint32>(bits));
    case 'x': return g_variant_new_int64(static_cast<gint64>(bits));
    case 't': return g_variant_new_uint64(bits);
    case 'd': {
      double value = 0;
      // The bits are taken as they are, so infinities, NaNs and denormals occur as well as
      // ordinary numbers.
      std::memcpy(&value, &bits, sizeof value);
      return g_variant_new_double(value);
    }
    case 'o': return g_variant_new_object_path(random_unknown_path(rng).c_str());
    // A signature value must itself be well-formed, so it is made by random_type too, here of one
    // complete type.
    case 'g': return g_variant_new_signature(random_type(rng, 1).c_str());
    // Only s is left at this point, the containers having been dealt with above.
    default: return g_variant_new_string(random_text(rng, random_length(rng)).c_str());
  }
}

// The bus cuts off a connection that sends a message over its limit
// (32 MiB by default); random bodies stay well below.
constexpr gsize random_body_bytes = 4u << 20;

// A random value of type, within random_body_bytes.
GVariant *bounded_value(Rng &rng, const GVariantType *type) {
  for (;;) {
    // Sunk at once, so the value returned is owned by the caller and goes into VariantPtr{}, not
    // through sink(), which would add a reference that nobody drops. One that is too large is
    // released and drawn afresh.
    GVariant *const value = g_variant_ref_sink(random_value(rng, type));
    if (g_variant_get_size(value) <= random_body_bytes) return value;
    g_variant_unref(value);
  }
}

// A tuple of random values whose type is not avoid.
GVariant *random_body(Rng &rng, const char *avoid) {
  for (;;) {
    // Up to three arguments, so "()" is possible: callers for which an empty body matters pass
    // "()" as avoid or reset the body afterwards.
    std::string type = "(";
    for (std::size_t i = 0, n = rng.below(4); i < n; ++i) type += random_type(rng, 3);
    type += ")";
    // The text always begins with a parenthesis, so avoid == "" rules out nothing.
    if (type != avoid) return bounded_value(rng, G_VARIANT_TYPE(type.c_str()));
  }
}

// ---- layouts

struct KeySpec {
  // The fields in the order of the layout's (ssbsssas): name, value, fixed, name_space, key_nice,
  // value_nice, tags.
  std::string name, value;
  bool fixed = false;
  std::string name_space, key_nice, value_nice;
  std::vector<std::string> tags;
};

// Goes up to the limits that invalid_keys oversteps by one: 256 keys, 64 tags, 4096 bytes. Names
// and tags have at least one byte and names are unique. A layout from here must be one the daemon
// accepts, as the only errors allowed for it are those about limits.
std::vector<KeySpec> valid_keys(Rng &rng) {
  std::size_t count = rng.between(1, 6);
  if (rng.chance(0.03)) count = rng.between(7, 256);
  std::vector<KeySpec> keys;
  std::set<std::string> names;
  while (keys.size() < count) {
    KeySpec key;
    key.name = random_text(rng, std::max<std::size_t>(1, std::min<std::size_t>(random_length(rng), 4096)));
    // Short names collide often, for instance two of one byte; such a key is dropped and drawn
    // again, so the list still reaches count.
    if (!names.insert(key.name).second) continue;
    key.fixed = rng.chance(0.3);
    const auto field = [&rng] { return random_text(rng, std::min<std::size_t>(random_length(rng), 4096)); };
    // Only a fixed key has a value in the layout. On another one it would be the fault that
    // invalid_keys makes on purpose.
    if (key.fixed) key.value = field();
    key.name_space = field();
    key.key_nice = field();
    key.value_nice = field();
    std::size_t tags = rng.below(4);
    if (rng.chance(0.02)) tags = 64;
    for (std::size_t i = 0; i < tags; ++i)
      key.tags.push_back(random_text(rng, std::max<std::size_t>(1, std::min<std::size_t>(random_length(rng), 4096))));
    keys.push_back(std::move(key));
  }
  return keys;
}

// Checks nothing, so that it can write invalid lists as well. The result is floating: the caller
// either sinks it or puts it straight into a body.
GVariant *layout_of(const std::vector<KeySpec> &keys) {
  GVariantBuilder builder;
  g_variant_builder_init(&builder, G_VARIANT_TYPE(EVENT_SERVICE_LAYOUT_TYPE));
  for (const KeySpec &key : keys) {
    GVariantBuilder tags;
    g_variant_builder_init(&tags, G_VARIANT_TYPE_STRING_ARRAY);
    for (const std::string &tag : key.tags) g_variant_builder_add(&tags, "s", tag.c_str());
    // Passing &tags for the as ends the inner builder and takes over what it holds, so it needs no
    // clearing.
    g_variant_builder_add(&builder, "(ssbsssas)", key.name.c_str(), key.value.c_str(), key.fixed,
                          key.name_space.c_str(), key.key_nice.c_str(), key.value_nice.c_str(), &tags);
  }
  return g_variant_builder_end(&builder);
}

// One fault that makes a layout invalid, by construction.
std::vector<KeySpec> invalid_keys(Rng &rng, std::string *fault) {
  // Starts from a valid list and breaks it in one place, so that a refusal can only come from that
  // fault.
  std::vector<KeySpec> keys = valid_keys(rng);
  // key and the pointers in strings point into keys. An append may move the elements, so a case
  // that appends to keys must not use them after it.
  KeySpec &key = keys[rng.below(keys.size())];
  std::string *const strings[] = {&key.name, &key.value, &key.name_space, &key.key_nice, &key.value_nice};
  switch (rng.below(9)) {
    case 0: *fault = "no keys"; keys.clear(); break;
    case 1: *fault = "empty name"; key.name.clear(); break;
    case 2: *fault = "duplicate name"; keys.push_back(keys[rng.below(keys.size())]); break;
    // The leading "v" makes sure that the value is not empty, even if the key had none.
    case 3: *fault = "value on a key that is not fixed"; key.fixed = false; key.value = "v" + key.value; break;
    case 4: *fault = "empty tag"; key.tags.insert(key.tags.begin() + rng.below(key.tags.size() + 1), ""); break;
    case 5:
      *fault = "too many keys";
      // Fills up to 257 keys at least: with 6 valid keys the lower bound is 251 more. One time in
      // ten it adds 60000, far beyond the limit.
      for (std::size_t i = 0, n = rng.chance(0.1) ? 60000 : rng.between(257 - keys.size(), 300); i < n; ++i)
        keys.push_back(KeySpec{"extra " + std::to_string(i), "", false, "", "", "", {}});
      break;
    // resize keeps the tags that are there and pads with "tag", to between 65 and 1000.
    case 6: *fault = "too many tags"; key.tags.resize(rng.between(65, 1000), "tag"); break;
    case 7: {
      *fault = "string over 4096 bytes";
      // 0 to 4 choose one of the five strings in strings, 5 adds a long tag instead.
      const std::size_t which = rng.below(6);
      std::string text = random_text(rng, rng.chance(0.1) ? (1u << 20) : rng.between(4097, 9000));
      if (which == 5)
        key.tags.push_back(std::move(text));
      else
        *strings[which] = std::move(text);
      // 1 is the value. The key has to be fixed for it, or the layout would have a second fault, a
      // value on a key that is not fixed.
      if (which == 1) key.fixed = true;
      break;
    }
    // The valid keys come first, so the empty name is found only at the last one.
    default: *fault = "empty name, many keys"; keys.push_back(KeySpec{}); break;
  }
  return keys;
}

// ---- the generator

// What the calls of one batch, in flight together, must not share: a
// declaration (calls of different clients race, and an Undeclare would
// change what the others get), and the ids the daemon gives, which follow
// the order the Declares arrive in: only one client declares.
struct Batch {
  // Ids that a call of this batch already aims at. own, to_foreign and any_declaration leave them
  // out and add the live ones they pick.
  std::set<guint32> claimed;
  std::optional<std::size_t> declarer;
};

// Makes calls together with their expected outcome but sends nothing and changes none of the
// harness's lists: it reads them through references, so it must not outlive them. A batch is made
// in full before its first call goes out, and so against one state.
class Generator {
 public:
  Generator(Rng &rng, guint64 seed, std::vector<Client> &clients, std::vector<guint32> &gone,
            std::vector<Held> &departed)
      : rng_{rng}, aim_{seed ^ 0x9e3779b97f4a7c15u}, clients_{clients}, gone_{gone}, departed_{departed} {}

  // One call from client c, against the state the harness knows.
  Call make(std::size_t c, Batch &batch) {
    Call call = from(c);
    // One draw picks the kind. The order of the tests matters for Declare: a client that holds 24
    // undeclares instead, and one that may not declare in this batch, because another client does,
    // sends instead.
    const std::size_t roll = rng_.below(100);
    // Each client holds a few dozen at most: GetManagedObjects, which the
    // checks call often, grows with them.
    if (roll < 14 && clients_[c].held.size() >= 24) undeclare_own(call, batch);
    else if (roll < 14 && batch.declarer.value_or(c) != c) send_own(call, batch, true);
    else if (roll < 14) declare_valid(call, batch);
    else if (roll < 22) declare_invalid(call);
    else if (roll < 40) send_own(call, batch, true);
    else if (roll < 46) send_own(call, batch, false);
    else if (roll < 50) to_foreign(call, batch);
    else if (roll < 54) to_missing(call);
    else if (roll < 58) undeclare_own(call, batch);
    else if (roll < 64) wrong_signature(call);
    else if (roll < 67) unknown_member(call);
    else if (roll < 76) properties(call, batch);
    else if (roll < 80) object_manager(call);
    else if (roll < 84) introspect(call, batch);
    else if (roll < 88) unknown_path(call);
    else if (roll < 90) forged_signal(call);
    else junk(call);
    // Only calls that change nothing, or change what the harness knows
    // without a reply, go without one.
    if (call.effect != Call::Effect::declare && !call.owner_check && (call.signal || rng_.chance(0.08)))
      call.no_reply = true;
    return call;
  }

  // A call from client c at a declaration on its way out (the generator
  // must have some): right after its owner left is when a daemon that
  // withdraws it by halves would show.
  Call chase(std::size_t c, Batch &batch) {
    Call call = from(c);
    // properties, introspect, to_foreign and any_declaration read this flag and then choose from
    // departed_. It is cleared before returning, or the ordinary calls made next would all go to
    // such declarations too.
    chasing_ = true;
    const std::size_t roll = aim_.below(3);
    if (roll == 0) properties(call, batch);
    else if (roll == 1) introspect(call, batch);
    else to_foreign(call, batch);
    chasing_ = false;
    return call;
  }

 private:
  // The defaults most kinds share: the service's path and interface, no body, no effect. The maker
  // of each kind overrides what differs.
  static Call from(std::size_t c) {
    Call call;
    call.client = c;
    call.path = EVENT_SERVICE_PATH;
    call.interface = EVENT_SERVICE_INTERFACE;
    return call;
  }

  void expect(Call &call, std::string success, std::initializer_list<const char *> errors,
              std::initializer_list<const char *> tolerated = {}) {
    // Replaces the lists instead of adding to them. Anything that extends them, as or_withdrawn
    // does, must therefore run after this.
    call.success_type = std::move(success);
    call.errors.assign(errors);
    call.tolerated.assign(tolerated);
  }

  // A declaration of client c not yet used by this batch, or null. Each
  // is used by one call of a batch at most: calls of different clients
  // race, and an Undeclare would change what the others get.
  Held *own(std::size_t c, Batch &batch) {
    std::vector<Held> &held = clients_[c].held;
    if (held.empty()) return nullptr;
    Held &pick = held[rng_.below(held.size())];
    // Null also when the one picked is already claimed; no other is tried, so callers need a
    // fallback even for a client that holds plenty. The pointer is good until the client's list
    // changes, which does not happen while a batch is made.
    if (!batch.claimed.insert(pick.id).second) return nullptr;
    return &pick;
  }

  void declare_valid(Call &call, Batch &batch) {
    // From here on only this client may declare in the batch; the others' Declares turn into
    // Sends.
    batch.declarer = call.client;
    call.kind = "Declare valid";
    call.member = EVENT_SERVICE_METHOD_DECLARE;
    const std::vector<KeySpec> keys = valid_keys(rng_);
    // Sunk before it goes into the body: the body then takes a reference of its own, and
    // declared.layout stays valid for the later comparison with the Layout property.
    call.declared.layout = sink(layout_of(keys));
    for (const KeySpec &key : keys) (key.fixed ? call.declared.fixed_keys : call.declared.free_keys).push_back(key.name);
    call.body = sink(g_variant_new("(@" EVENT_SERVICE_LAYOUT_TYPE ")", call.declared.layout.get()));
    call.effect = Call::Effect::declare;
    // A refusal for a limit is accepted too. The declaration is then dropped with the call, since
    // apply sees only successes.
    expect(call, "(uo)", {err::limit, err::bus_limits});
  }

  void declare_invalid(Call &call) {
    std::string fault;
    // Unlike declare_valid this leaves the batch's declarer alone and sets no effect: no id should
    // come of it, and a success is reported as a failure of the run.
    const std::vector<KeySpec> keys = invalid_keys(rng_, &fault);
    call.kind = "Declare " + fault;
    call.member = EVENT_SERVICE_METHOD_DECLARE;
    call.body = sink(g_variant_new("(@" EVENT_SERVICE_LAYOUT_TYPE ")", layout_of(keys)));
    expect(call, "", {err::invalid_args, err::limit, err::bus_limits});
  }

  // Writes the entries as given, so a key may occur twice, which "Send key twice" relies on. No
  // entries make an empty a{ss}, as the builder knows its type from the start. The result is
  // floating.
  GVariant *values(const std::vector<std::pair<std::string, std::string>> &entries) {
    GVariantBuilder builder;
    g_variant_builder_init(&builder, G_VARIANT_TYPE(EVENT_SERVICE_VALUES_TYPE));
    for (const auto &[key, value] : entries) g_variant_builder_add(&builder, "{ss}", key.c_str(), value.c_str());
    return g_variant_builder_end(&builder);
  }

  std::string value_text() {
    std::size_t length = random_length(rng_);
    // One value in two hundred is 1 MiB long, well above what random_length gives.
    if (rng_.chance(0.005)) length = 1u << 20;
    return random_text(rng_, length);
  }

  void send_own(Call &call, Batch &batch, bool valid) {
    Held *const held = own(call.client, batch);
    // Without a declaration to use, the call becomes something else: a Send or Undeclare of an
    // unknown id if another client declares in this batch, else a Declare. This test has to come
    // first, or two clients could declare in one batch.
    if (held == nullptr && batch.declarer.value_or(call.client) != call.client) return to_missing(call);
    if (held == nullptr) return declare_valid(call, batch);
    call.member = EVENT_SERVICE_METHOD_SEND;
    std::vector<std::pair<std::string, std::string>> entries;
    // A valid Send need not name every free key: each is given with odds of 0.6, so some are left
    // out, and at times all of them.
    for (const std::string &key : held->free_keys)
      if (rng_.chance(0.6)) entries.emplace_back(key, value_text());
    // Takes one number from rng_ to seed an engine of its own, so the main stream moves on by one
    // draw however many entries there are.
    std::shuffle(entries.begin(), entries.end(), std::mt19937_64{rng_.next()});
    if (valid) {
      call.kind = "Send valid";
      expect(call, "()", {err::limit, err::bus_limits});
    } else {
      const std::size_t fault = rng_.below(4);
      // The faults 1 and 2 need a fixed and a free key. A declaration without one gets an unknown
      // key instead, so that the call is invalid in any case.
      if (fault == 0 || (fault == 1 && held->fixed_keys.empty()) || (fault == 2 && held->free_keys.empty())) {
        call.kind = "Send unknown key";
        std::string key = random_text(rng_, rng_.below(20));
        // Makes sure the key is not a declared one by chance. Declared names come from
        // random_text, which has no "?", so one is enough. An empty key is left as it is, since no
        // valid name is empty.
        while (std::find(held->free_keys.begin(), held->free_keys.end(), key) != held->free_keys.end() ||
               std::find(held->fixed_keys.begin(), held->fixed_keys.end(), key) != held->fixed_keys.end())
          key += "?";
        entries.insert(entries.begin() + rng_.below(entries.size() + 1), {key, value_text()});
      } else if (fault == 1) {
        call.kind = "Send fixed key";
        entries.insert(entries.begin() + rng_.below(entries.size() + 1),
                       {held->fixed_keys[rng_.below(held->fixed_keys.size())], value_text()});
      } else if (fault == 2) {
        call.kind = "Send key twice";
        const std::string key = held->free_keys[rng_.below(held->free_keys.size())];
        entries.emplace_back(key, "1");
        // The entry just appended makes the list non-empty, and the index drawn is below its size,
        // so the second one always lands somewhere before the last. The key may have been chosen
        // above as well and then occurs three times.
        entries.insert(entries.begin() + rng_.below(entries.size()), {key, "2"});
      } else {
        call.kind = "Send many unknown keys";
        // A large message with nothing in it that fits: the names do not occur in a declaration,
        // as random_text never makes such letters.
        for (std::size_t i = 0, n = rng_.between(1000, 40000); i < n; ++i)
          entries.emplace_back("no such key " + std::to_string(i), "");
      }
      expect(call, "", {err::invalid_args, err::limit, err::bus_limits});
    }
    call.body = sink(g_variant_new("(u@" EVENT_SERVICE_VALUES_TYPE ")", held->id, values(entries)));
  }

  // Another client's declaration, or one of a client that left: Send or
  // Undeclare is refused.
  void to_foreign(Call &call, Batch &batch) {
    std::vector<const Held *> others;
    for (std::size_t c = 0; c < clients_.size(); ++c)
      if (c != call.client)
        for (const Held &held : clients_[c].held)
          if (batch.claimed.count(held.id) == 0) others.push_back(&held);
    // While chasing always a departed one; else when there is no live one to take, or three times
    // in ten if there are any departed.
    const bool departed = chasing_ || others.empty() || (!departed_.empty() && rng_.chance(0.3));
    if (departed && departed_.empty()) return to_missing(call);
    const Held &target = departed ? departed_[rng_.below(departed_.size())] : *others[rng_.below(others.size())];
    // Only a live target is claimed. For a departed one both outcomes are accepted, still held
    // (AccessDenied) or gone (InvalidArgs), so several calls may go to it.
    if (!departed) batch.claimed.insert(target.id);
    const bool send = rng_.chance(0.6);
    call.member = send ? EVENT_SERVICE_METHOD_SEND : EVENT_SERVICE_METHOD_UNDECLARE;
    call.kind = std::string{call.member} + (departed ? " of a withdrawn declaration" : " of another's declaration");
    call.body = sink(send ? g_variant_new("(u@a{ss})", target.id, values({}))
                          : g_variant_new("(u)", target.id));
    // A departed client's declarations, and those undeclared without a
    // reply, go when the daemon gets to it.
    if (departed)
      expect(call, "", {err::access_denied, err::invalid_args, err::limit, err::bus_limits});
    else
      expect(call, "", {err::access_denied, err::bus_limits});
  }

  guint32 missing_id() {
    // An id withdrawn earlier. That it is still refused rests on the daemon never giving an id
    // twice, which apply checks with ids_.
    if (!gone_.empty() && rng_.chance(0.5)) return gone_[rng_.below(gone_.size())];
    if (rng_.chance(0.2)) return 0;
    // From the upper half of the range, 0x80000000 to 0xfffffffe, far from the ids a run reaches
    // if the daemon counts up from low numbers.
    return static_cast<guint32>(0x80000000u + rng_.below(0x7fffffff));
  }

  // Also what the other makers fall back on when they find no declaration to aim at, as it needs
  // no state at all.
  void to_missing(Call &call) {
    const bool send = rng_.chance(0.6);
    call.member = send ? EVENT_SERVICE_METHOD_SEND : EVENT_SERVICE_METHOD_UNDECLARE;
    call.kind = std::string{call.member} + " of an unknown id";
    const guint32 id = missing_id();
    call.body = sink(send ? g_variant_new("(u@a{ss})", id, values({{"k", "v"}})) : g_variant_new("(u)", id));
    expect(call, "", {err::invalid_args, err::limit, err::bus_limits});
  }

  void undeclare_own(Call &call, Batch &batch) {
    Held *const held = own(call.client, batch);
    if (held == nullptr) return to_missing(call);
    call.kind = "Undeclare own";
    call.member = EVENT_SERVICE_METHOD_UNDECLARE;
    call.body = sink(g_variant_new("(u)", held->id));
    // The record goes only once the outcome is known: judge removes it on success, and
    // send_and_judge moves it to the departed ones if no reply was wanted. Until then the claim
    // keeps the rest of the batch away from it.
    call.effect = Call::Effect::undeclare;
    call.undeclared = held->id;
    expect(call, "()", {err::bus_limits});
  }

  void wrong_signature(Call &call) {
    // One row per method, in the order of members and right. They are near misses: a field missing
    // or of another type, one argument too many, the arguments swapped. No row may contain its own
    // method's right signature.
    static const char *const near[3][7] = {
        {"()", "(a(ssbsss))", "(a(ssbsssas)u)", "(a(ssisssas))", "(as)", "(a{ss})", "(v)"},
        {"()", "(u)", "(ua{sv})", "(ia{ss})", "(ua{ss}s)", "(a{ss}u)", "(uas)"},
        {"()", "(i)", "(uu)", "(s)", "(t)", "(o)", "(v)"}};
    static const char *const members[3] = {EVENT_SERVICE_METHOD_DECLARE, EVENT_SERVICE_METHOD_SEND,
                                           EVENT_SERVICE_METHOD_UNDECLARE};
    static const char *const right[3] = {"(" EVENT_SERVICE_LAYOUT_TYPE ")", "(u" EVENT_SERVICE_VALUES_TYPE ")",
                                         "(u)"};
    const std::size_t method = rng_.below(3);
    call.member = members[method];
    call.kind = std::string{call.member} + " wrong signature";
    if (rng_.chance(0.5)) {
      const char *const type = near[method][rng_.below(7)];
      call.body = VariantPtr{std::strcmp(type, "()") == 0 ? nullptr : bounded_value(rng_, G_VARIANT_TYPE(type))};
    } else {
      // The right signature is what random_body must avoid, or the call might be valid and change
      // the daemon's state without the harness knowing.
      call.body = VariantPtr{random_body(rng_, right[method])};
    }
    if (call.body && g_variant_n_children(call.body.get()) == 0) call.body.reset();
    expect(call, "", {err::invalid_args, err::bus_limits});
  }

  void unknown_member(Call &call) {
    call.kind = "unknown method or interface";
    static const char *const interfaces[] = {EVENT_SERVICE_INTERFACE, EVENT_SERVICE_OBJECT_MANAGER_INTERFACE,
                                             EVENT_SERVICE_DECLARATION_INTERFACE};
    const std::size_t which = rng_.below(4);
    call.member = random_name(rng_);
    if (which < 3) {
      call.interface = interfaces[which];
      // A random name could happen to be a real method. The "_" turns it into one that does not
      // exist, so the expected error holds.
      if (call.member == EVENT_SERVICE_METHOD_DECLARE || call.member == EVENT_SERVICE_METHOD_SEND ||
          call.member == EVENT_SERVICE_METHOD_UNDECLARE || call.member == "GetManagedObjects")
        call.member += "_";
      // The declaration interface is not at the service's path.
      if (which < 2)
        expect(call, "", {err::unknown_method, err::bus_limits});
      else
        expect(call, "", {err::unknown_interface, err::bus_limits}, {err::unknown_method});
    } else {
      call.interface = random_interface(rng_);
      // Real method names on an interface that does not exist: the answer must be about the
      // interface, whatever the member is called.
      if (rng_.chance(0.5)) call.member = rng_.chance(0.5) ? "Send" : "Declare";
      expect(call, "", {err::unknown_interface, err::bus_limits}, {err::unknown_method});
    }
    if (rng_.chance(0.5)) call.body = VariantPtr{random_body(rng_, "")};
  }

  // A declaration to aim a call at: a live one of anyone (unclaimed in
  // this batch), or now and then one on its way out (its owner left, or
  // undeclared it without a reply), which the daemon may still hold or
  // may have withdrawn. Null when there is none.
  struct Aim {
    // Points into a client's held or into departed_ and is good only while the batch is being
    // made, before any list changes.
    const Held *held = nullptr;
    bool withdrawing = false;
  };
  Aim any_declaration(Batch &batch) {
    // Its own stream, so that a seed's other calls stay as they were.
    if (!departed_.empty() && (chasing_ || aim_.chance(0.25)))
      return {&departed_[aim_.below(departed_.size())], true};
    std::vector<const Held *> all;
    for (const Client &client : clients_)
      for (const Held &held : client.held)
        if (batch.claimed.count(held.id) == 0) all.push_back(&held);
    if (all.empty()) return {};
    const Held *const held = all[rng_.below(all.size())];
    // Claimed even for calls that only read, since an Undeclare in flight from the owner would
    // change what they get.
    batch.claimed.insert(held->id);
    return {held, false};
  }

  // What a call to a declaration on its way out may meet: what it would
  // meet there, or the path gone.
  static void or_withdrawn(Call &call, const Aim &aim) {
    // Call this after expect, which would overwrite the added error. A declaration on its way out
    // may then answer as a live one or with UnknownObject; judge counts which of the two it was.
    if (!aim.withdrawing) return;
    call.withdrawing = true;
    call.kind += " on its way out";
    call.errors.push_back(err::unknown_object);
  }

  // A name such as "2" would be a declaration's path element: a leading
  // zero keeps it a near miss that no declaration has.
  static std::string not_an_id(std::string name) {
    const bool digits = std::all_of(name.begin(), name.end(), [](char c) { return g_ascii_isdigit(c); });
    // "2" becomes "02", while "07" and "a2" stay as they are. name must not be empty; random_name
    // gives at least one character.
    return digits && name[0] != '0' ? "0" + name : name;
  }

  std::string missing_declaration_path() {
    // Near misses of a declaration's path: an id not in use, an id with a leading zero such as
    // "/017", a name, an element below the path of id 1, and two elements that are just names.
    switch (rng_.below(5)) {
      case 0: return EVENT_SERVICE_DECLARATIONS_PATH "/" + std::to_string(missing_id());
      case 1: return EVENT_SERVICE_DECLARATIONS_PATH "/0" + std::to_string(rng_.between(1, 50));
      case 2: return EVENT_SERVICE_DECLARATIONS_PATH "/" + not_an_id(random_name(rng_, true));
      case 3: return EVENT_SERVICE_DECLARATIONS_PATH "/1/" + random_name(rng_, true);
      default: return EVENT_SERVICE_DECLARATIONS_PATH "/" + random_name(rng_, true) + "/" + random_name(rng_, true);
    }
  }

  void properties(Call &call, Batch &batch) {
    call.interface = properties_interface;
    const std::size_t where = chasing_ ? 0 : rng_.below(4);
    // 0 is a declaration, 1 a missing one, 2 an unknown path, 3 the service itself. If no
    // declaration is to be had for 0, the call falls through to the last branch below and goes to
    // the service, whose path it already has.
    const Aim aim = where == 0 ? any_declaration(batch) : Aim{};
    const Held *const live = aim.held;
    const std::size_t method = rng_.below(3);
    static const char *const members[] = {"Get", "GetAll", "Set"};
    call.member = members[method];
    const auto property = [&] {
      return rng_.chance(0.7) ? declaration_properties[rng_.below(declaration_properties.size())]
                              : random_name(rng_);
    };
    const char *const iface_pick[] = {EVENT_SERVICE_DECLARATION_INTERFACE, EVENT_SERVICE_INTERFACE,
                                      EVENT_SERVICE_OBJECT_MANAGER_INTERFACE, ""};
    std::string iface = iface_pick[rng_.below(4)];
    if (iface.empty()) iface = random_interface(rng_);
    const std::string name = property();
    // The body is made for the method even if it is replaced below: the expectations depend on
    // iface and name only as long as the signature is right.
    if (method == 0) call.body = sink(g_variant_new("(ss)", iface.c_str(), name.c_str()));
    else if (method == 1) call.body = sink(g_variant_new("(s)", iface.c_str()));
    else call.body = sink(g_variant_new("(ssv)", iface.c_str(), name.c_str(), random_value(rng_, G_VARIANT_TYPE("u"))));
    const bool wrong = rng_.chance(0.1);
    if (wrong) {
      static const char *const types[] = {"(ss)", "(s)", "(ssv)"};
      call.body = VariantPtr{random_body(rng_, types[method])};
      if (g_variant_n_children(call.body.get()) == 0) call.body.reset();
    }
    if (where == 0 && live != nullptr) {
      call.kind = std::string{"Properties."} + call.member + " on a declaration";
      call.path = live->path;
      // The expected error follows the order in which the parts of the call are looked at:
      // signature, then interface, then property, then whether it may be written. A Set of Owner
      // on an unknown interface, for example, must give UnknownInterface, not PropertyReadOnly.
      const bool ours = iface == EVENT_SERVICE_DECLARATION_INTERFACE;
      const bool known = std::find(declaration_properties.begin(), declaration_properties.end(), name) !=
                         declaration_properties.end();
      // GDBus says "No such interface org.freedesktop.DBus.Properties" to
      // a wrong signature, and InvalidArgs to an unknown interface or
      // property and to a Set.
      if (wrong) expect(call, "", {err::invalid_args}, {err::unknown_method});
      else if (!ours) expect(call, "", {err::unknown_interface}, {err::invalid_args});
      else if (method == 0 && known) {
        expect(call, "(v)", {});
        // A copy of the name, since the declaration may have moved to another list by the time the
        // reply is judged.
        if (name == "Owner") call.owner_check = live->owner;
      } else if (method == 1) expect(call, "(a{sv})", {});
      else if (!known) expect(call, "", {err::unknown_property}, {err::invalid_args});
      else expect(call, "", {err::read_only}, {err::invalid_args});
      or_withdrawn(call, aim);
    } else if (where == 1) {
      call.kind = std::string{"Properties."} + call.member + " on a missing declaration";
      call.path = missing_declaration_path();
      // The object comes before everything else, so UnknownObject is due even if the signature is
      // wrong too.
      expect(call, "", {err::unknown_object});
    } else if (where == 2) {
      call.kind = std::string{"Properties."} + call.member + " on an unknown path";
      call.path = random_unknown_path(rng_);
      expect(call, "", {err::unknown_object}, {err::unknown_method});
    } else {
      call.kind = std::string{"Properties."} + call.member + " on the service";
      const bool exported = iface == EVENT_SERVICE_INTERFACE || iface == EVENT_SERVICE_OBJECT_MANAGER_INTERFACE;
      if (wrong) expect(call, "", {err::invalid_args}, {err::unknown_method});
      else if (!exported) expect(call, "", {err::unknown_interface}, {err::invalid_args});
      else if (method == 1) expect(call, "(a{sv})", {});
      else expect(call, "", {err::unknown_property}, {err::invalid_args});  // it has none
    }
  }

  void object_manager(Call &call) {
    call.interface = EVENT_SERVICE_OBJECT_MANAGER_INTERFACE;
    call.member = "GetManagedObjects";
    const std::size_t roll = rng_.below(10);
    if (roll < 6) {
      call.kind = "GetManagedObjects";
      expect(call, managed_objects_type, {});
    } else if (roll < 8) {
      call.kind = "GetManagedObjects with arguments";
      // "()" is the right signature here and therefore the one to avoid, so there is at least one
      // argument.
      call.body = VariantPtr{random_body(rng_, "()")};
      expect(call, "", {err::invalid_args});
    } else if (roll < 9) {
      call.kind = "GetManagedObjects on a missing declaration";
      call.path = missing_declaration_path();
      expect(call, "", {err::unknown_object});
    } else {
      call.kind = "GetManagedObjects on an unknown path";
      call.path = random_unknown_path(rng_);
      expect(call, "", {err::unknown_object}, {err::unknown_method});
    }
  }

  void introspect(Call &call, Batch &batch) {
    const bool ping = rng_.chance(0.2);
    call.interface = ping ? peer_interface : introspectable_interface;
    call.member = ping ? "Ping" : "Introspect";
    const std::string success = call.member == "Ping" ? "()" : "(s)";
    // 0 to 4 are the paths of tree, 5 a declaration, 6 a missing one. A 5 that finds no
    // declaration ends up with the missing ones too.
    const std::size_t roll = chasing_ ? 5 : rng_.below(7);
    const Aim aim = roll == 5 ? any_declaration(batch) : Aim{};
    const Held *const live = aim.held;
    static const char *const tree[] = {"/", "/io", "/io/configuration_event", EVENT_SERVICE_PATH,
                                       EVENT_SERVICE_DECLARATIONS_PATH};
    if (roll < 5) {
      call.kind = call.member + " on the tree";
      call.path = tree[roll];
      expect(call, success, {});
    } else if (roll == 5 && live != nullptr) {
      call.kind = call.member + " on a declaration";
      call.path = live->path;
      expect(call, success, {});
      or_withdrawn(call, aim);
    } else {
      call.kind = call.member + " on a missing declaration";
      call.path = missing_declaration_path();
      // Peer belongs to the connection, not to an object: sd-bus answers
      // it on every path.
      expect(call, ping ? success : "", {err::unknown_object});
    }
  }

  void unknown_path(Call &call) {
    call.kind = "unknown path";
    call.path = random_unknown_path(rng_);
    static const char *const interfaces[] = {EVENT_SERVICE_INTERFACE, EVENT_SERVICE_DECLARATION_INTERFACE,
                                             EVENT_SERVICE_OBJECT_MANAGER_INTERFACE, ""};
    call.interface = interfaces[rng_.below(4)];
    if (call.interface.empty()) call.interface = random_interface(rng_);
    // A real Declare may come out of this, with any body at all, but at a path with no object, so
    // nothing can be declared.
    call.member = rng_.chance(0.5) ? random_name(rng_) : EVENT_SERVICE_METHOD_DECLARE;
    if (rng_.chance(0.7)) call.body = VariantPtr{random_body(rng_, "")};
    expect(call, "", {err::unknown_object}, {err::unknown_method});
  }

  // Signals sent to the daemon alone: a client's NameOwnerChanged telling
  // that another client left must change nothing (the checks would see
  // its declarations gone), nor must signals of the service's own.
  void forged_signal(Call &call) {
    // make sees this flag and marks the call as wanting no reply; judge therefore never sees a
    // signal, and a change it caused would come to light in compare_objects.
    call.signal = true;
    const Client &victim = clients_[rng_.below(clients_.size())];
    const std::size_t roll = rng_.below(4);
    if (roll < 2) {
      call.kind = "forged NameOwnerChanged";
      call.path = "/org/freedesktop/DBus";
      call.interface = "org.freedesktop.DBus";
      call.member = "NameOwnerChanged";
      // The arguments are name, old owner and new owner; an empty new owner is how the bus tells
      // that a connection has gone.
      call.body = sink(g_variant_new("(sss)", victim.unique_name.c_str(), victim.unique_name.c_str(), ""));
    } else if (roll == 2) {
      call.kind = "forged InterfacesRemoved";
      call.interface = EVENT_SERVICE_OBJECT_MANAGER_INTERFACE;
      call.member = "InterfacesRemoved";
      const std::string path = victim.held.empty() ? EVENT_SERVICE_DECLARATIONS_PATH "/1" : victim.held.front().path;
      // The ^as format takes a C array and finds its end by the null pointer.
      const gchar *const interfaces[] = {EVENT_SERVICE_DECLARATION_INTERFACE, nullptr};
      call.body = sink(g_variant_new("(o^as)", path.c_str(), interfaces));
    } else {
      call.kind = "forged signal";
      call.path = rng_.chance(0.5) ? std::string{EVENT_SERVICE_PATH} : random_unknown_path(rng_);
      call.interface = rng_.chance(0.5) ? std::string{EVENT_SERVICE_DECLARATION_INTERFACE} : random_interface(rng_);
      call.member = rng_.chance(0.5) ? "Event" : random_name(rng_);
      call.body = VariantPtr{random_body(rng_, "")};
    }
  }

  // Anything anywhere; only a call that could declare or undeclare for
  // real is left out, so that the harness keeps knowing the state.
  void junk(Call &call) {
    call.kind = "junk";
    static const char *const interfaces[] = {EVENT_SERVICE_INTERFACE, EVENT_SERVICE_DECLARATION_INTERFACE,
                                             EVENT_SERVICE_OBJECT_MANAGER_INTERFACE, properties_interface,
                                             introspectable_interface};
    static const char *const members[] = {"Declare", "Send", "Undeclare", "GetManagedObjects", "Get",
                                          "GetAll", "Set", "Introspect", "Event", "InterfacesAdded"};
    const std::size_t where = rng_.below(3);
    call.path = where == 0 ? std::string{EVENT_SERVICE_PATH}
                           : where == 1 ? missing_declaration_path() : random_unknown_path(rng_);
    const std::size_t roll = rng_.below(7);
    // 5 sends no interface at all, which D-Bus allows for method calls; the receiver then has to
    // find the method by its name alone.
    call.interface = roll < 5 ? interfaces[roll] : roll == 5 ? "" : random_interface(rng_);
    call.member = rng_.chance(0.8) ? members[rng_.below(10)] : random_name(rng_);
    call.body = VariantPtr{random_body(rng_, "")};
    if (g_variant_n_children(call.body.get()) == 0) call.body.reset();
    const std::string type = call.body ? g_variant_get_type_string(call.body.get()) : "()";
    const bool service_member = call.member == "Declare" || call.member == "Send" || call.member == "Undeclare";
    // A member without an interface may reach the service's method just as well, so it counts too.
    // Only the exact signature could do anything there; dropping the body makes it a call with no
    // arguments, which none of the three methods takes.
    if (where == 0 && service_member && (call.interface.empty() || call.interface == EVENT_SERVICE_INTERFACE) &&
        (type == "(a(ssbsssas))" || type == "(ua{ss})" || type == "(u)"))
      call.body.reset();  // the right signature: not junk
    // What a success may be, should the call turn out well-formed.
    const std::map<std::string, std::string> replies = {
        {"GetManagedObjects", managed_objects_type}, {"Get", "(v)"}, {"GetAll", "(a{sv})"}, {"Introspect", "(s)"}};
    const auto reply = replies.find(call.member);
    // Any of the errors will do here, as what is wrong with the call is not worked out. A success
    // is accepted only for the four readers, only with their type, and not at a missing
    // declaration.
    expect(call, reply != replies.end() && where != 1 ? reply->second : "",
           {err::invalid_args, err::unknown_method, err::unknown_object, err::unknown_interface,
            err::unknown_property, err::read_only, err::access_denied, err::bus_limits, err::limit});
  }

  // The harness's own stream, shared: batch sizes and the choice of clients draw from it as well,
  // so one draw more or less anywhere changes every later call of a seed.
  Rng &rng_;
  // A second stream, started from a value derived from the seed, for choosing among declarations
  // on their way out; how many there are depends on the daemon's timing.
  Rng aim_;
  bool chasing_ = false;  // aim every call at a declaration on its way out
  std::vector<Client> &clients_;
  std::vector<guint32> &gone_;
  std::vector<Held> &departed_;
};

// ---- the run

struct Stats {
  // Counted in dispatch, where it also numbers the calls and is what --calls is measured against.
  // It includes the harness's own settling calls, but not the GetManagedObjects of the checks or
  // the messages GLib misreads.
  guint64 calls = 0;
  guint64 no_reply = 0;
  guint64 successes = 0;
  guint64 closed_mid_stream = 0;
  guint64 invariant_checks = 0;
  guint64 undecodable_rounds = 0;  // of the messages GLib misreads, sent
  guint64 withdrawing_held = 0;  // calls at a declaration on its way out that met it
  guint64 withdrawing_gone = 0;  // ... that found it withdrawn
  std::map<std::string, guint64> errors;
  std::map<std::string, guint64> kinds;
  std::map<std::string, guint64> tolerated;  // call kind and error
};

// The reply slot of one call in flight.
struct Pending {
  // Either reply or local_error is set when done becomes true. An error sent by the daemon is a
  // reply like any other; local_error is for calls that got none.
  MessagePtr reply;
  std::string local_error;
  bool done = false;
};

void on_reply(GObject *source, GAsyncResult *result, gpointer data) {
  // data is a shared_ptr on the heap made by dispatch for this callback alone. Taking it over
  // frees it on return and keeps the slot alive until then, even if the caller has let go of its
  // own.
  const std::unique_ptr<std::shared_ptr<Pending>> slot{static_cast<std::shared_ptr<Pending> *>(data)};
  Pending &pending = **slot;
  GError *error = nullptr;
  // The error is set only when there is no reply, as on a timeout or a closed connection. An error
  // reply from the daemon comes back as a message, to be judged by its name.
  pending.reply.reset(g_dbus_connection_send_message_with_reply_finish(G_DBUS_CONNECTION(source), result, &error));
  if (error != nullptr) pending.local_error = error->message;
  g_clear_error(&error);
  pending.done = true;
}

// Keeps a record of what each client holds, sends what the Generator makes and holds every reply,
// and now and then the daemon's whole list of objects, against that record. Only judged successes,
// Undeclares sent without a reply and closed connections change what is recorded as held. All runs
// on one thread, which iterates the main context while it waits, so the lists need no lock.
class Harness {
 public:
  Harness(const Options &options, guint64 seed, std::string address, std::string daemon_name)
      : options_{options}, seed_{seed}, rng_{seed}, address_{std::move(address)}, daemon_name_{std::move(daemon_name)}, generator_{rng_, seed, clients_, gone_, departed_} {}

  // "" when the run held; else what went wrong.
  std::string run(const std::function<bool()> &daemon_alive) {
    // The watcher comes before any client, so that no InterfacesRemoved is missed.
    if (std::string failed = watch_withdrawals(); !failed.empty()) return failed;
    for (int i = 0; i < options_.connections; ++i) {
      if (std::string failed = open_client(); !failed.empty()) return failed;
    }
    if (std::string failed = known_fault(); !failed.empty()) return failed;
    if (std::string failed = undecodable(); !failed.empty()) return failed;
    const gint64 end = g_get_monotonic_time() + static_cast<gint64>(options_.seconds * G_USEC_PER_SEC);
    started_ = g_get_monotonic_time();
    guint64 batches = 0;
    // Time and number are looked at between batches only, so a run may go somewhat beyond both.
    while (g_get_monotonic_time() < end && (options_.max_calls == 0 || stats_.calls < static_cast<guint64>(options_.max_calls))) {
      ++batches;
      std::string failed = rng_.chance(0.02) ? close_mid_stream() : batch();
      // Sending these messages tells nothing of how the daemon took them; the check of the
      // invariants in the same round does.
      if (failed.empty() && batches % 64 == 0) failed = undecodable();
      if (failed.empty() && batches % 64 == 0) failed = check_invariants(daemon_alive);
      if (!failed.empty()) return failed;
    }
    // Once more at the end, as the batches since the last check have not been compared with the
    // daemon's list yet.
    return check_invariants(daemon_alive);
  }

  const Stats &stats() const { return stats_; }
  double elapsed() const { return static_cast<double>(g_get_monotonic_time() - started_) / G_USEC_PER_SEC; }

 private:
  ConnectionPtr connect(std::string *failed) const {
    GError *error = nullptr;
    const auto flags = static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                         G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION);
    GDBusConnection *const connection =
        g_dbus_connection_new_for_address_sync(address_.c_str(), flags, nullptr, nullptr, &error);
    if (connection == nullptr) {
      *failed = std::string{"cannot connect to the private bus: "} + error->message;
      g_error_free(error);
      return nullptr;
    }
    // Connections are closed here on purpose, and the bus may close one too; that must come back
    // as a failed call, not end the process.
    g_dbus_connection_set_exit_on_close(connection, FALSE);
    return ConnectionPtr{connection};
  }

  // The daemon's InterfacesRemoved, on a connection that never closes: a
  // declaration on its way out is gone once the daemon says so.
  std::string watch_withdrawals() {
    std::string failed;
    watcher_ = connect(&failed);
    if (!watcher_) return failed;
    // Only signals from the daemon's unique name match, not those of other connections. this is
    // passed without a reference, so the harness has to outlive the subscription; the connection
    // that carries it is its own member.
    g_dbus_connection_signal_subscribe(watcher_.get(), daemon_name_.c_str(), EVENT_SERVICE_OBJECT_MANAGER_INTERFACE,
                                       "InterfacesRemoved", EVENT_SERVICE_PATH, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
                                       &Harness::on_interfaces_removed, this, nullptr);
    return {};
  }

  static void on_interfaces_removed(GDBusConnection *, const gchar *, const gchar *, const gchar *, const gchar *,
                                    GVariant *parameters, gpointer self) {
    const gchar *path = nullptr;
    // path is borrowed from parameters; withdrawn gets a std::string of its own.
    g_variant_get_child(parameters, 0, "&o", &path);
    static_cast<Harness *>(self)->withdrawn(path);
  }

  void withdrawn(const std::string &path) {
    const auto found =
        std::find_if(departed_.begin(), departed_.end(), [&path](const Held &held) { return held.path == path; });
    if (found == departed_.end()) {
      withdrawn_seen_.insert(path);  // before the harness knew it was going
      return;
    }
    // The id is read before erase, which invalidates found.
    gone_.push_back(found->id);
    departed_.erase(found);
  }

  // A declaration whose owner left or undeclared it without a reply: the
  // daemon holds it until it withdraws it.
  void depart(Held &&held) {
    // The signal can come before the harness has noted that the declaration is going: after an
    // Undeclare without a reply it may arrive while the batch is still waiting for other replies.
    // withdrawn has then kept the path, and the id goes straight to the known withdrawn ones.
    if (withdrawn_seen_.count(held.path) != 0)
      gone_.push_back(held.id);
    else
      departed_.push_back(std::move(held));
  }

  std::string open_client() {
    std::string failed;
    ConnectionPtr connection = connect(&failed);
    if (!connection) return failed;
    Client client;
    // Copied, because the name is still needed after the connection is gone, to recognise what it
    // has left behind.
    client.unique_name = g_dbus_connection_get_unique_name(connection.get());
    client.connection = std::move(connection);
    clients_.push_back(std::move(client));
    return {};
  }

  std::shared_ptr<Pending> dispatch(Call &call) {
    const char *const interface = call.interface.empty() ? nullptr : call.interface.c_str();
    const MessagePtr message{
        call.signal ? g_dbus_message_new_signal(call.path.c_str(), interface, call.member.c_str())
                    : g_dbus_message_new_method_call(EVENT_SERVICE_BUS_NAME, call.path.c_str(), interface,
                                                     call.member.c_str())};
    // With a destination the bus hands the signal to the daemon alone, whether or not the daemon
    // has a match for it.
    if (call.signal) g_dbus_message_set_destination(message.get(), EVENT_SERVICE_BUS_NAME);
    // The message takes its own reference, so call.body is still there to be printed if the call
    // fails.
    if (call.body) g_dbus_message_set_body(message.get(), call.body.get());
    call.number = stats_.calls++;
    if (options_.verbose) g_print("#%" G_GUINT64_FORMAT " %s: %s\n", call.number, call.kind.c_str(), describe(call).c_str());
    ++stats_.kinds[call.kind];
    GDBusConnection *const connection = clients_[call.client].connection.get();
    // Returns null for a call without a reply; wait_for and send_and_judge take a null slot as
    // nothing to wait for.
    if (call.no_reply) {
      ++stats_.no_reply;
      g_dbus_message_set_flags(message.get(), G_DBUS_MESSAGE_FLAGS_NO_REPLY_EXPECTED);
      g_dbus_connection_send_message(connection, message.get(), G_DBUS_SEND_MESSAGE_FLAGS_NONE, nullptr, nullptr);
      return nullptr;
    }
    auto pending = std::make_shared<Pending>();
    auto slot = std::make_unique<std::shared_ptr<Pending>>(pending);  // the callback's, it frees it
    // The 60 seconds bound every wait: after them the callback comes with a local error, which
    // judge reports as "no reply". The callback owns the slot from here on.
    g_dbus_connection_send_message_with_reply(connection, message.get(), G_DBUS_SEND_MESSAGE_FLAGS_NONE, 60000,
                                              nullptr, nullptr, on_reply, slot.release());
    return pending;
  }

  static bool wait_for(const std::vector<std::shared_ptr<Pending>> &pending) {
    // Sleeps in the main context until something happens and runs the callbacks, those of the
    // watcher included. It ends because each call sent with on_reply gets it once, by a reply, a
    // timeout or a closed connection.
    for (const auto &slot : pending)
      while (slot && !slot->done) g_main_context_iteration(nullptr, TRUE);
    return true;
  }

  // Gives what is needed to look into it: the call's number, up to 2000 bytes of its text and the
  // seed that makes the same calls again.
  std::string failure(const Call &call, const std::string &what) const {
    return "call #" + std::to_string(call.number) + ", " + call.kind + ": " + what + "\n  call: " +
           describe(call, 2000) + "\n  replay: --seed " + std::to_string(seed_);
  }

  // What the reply says of the call; "" when it is as expected.
  std::string judge(Call &call, const Pending &pending) {
    if (!pending.local_error.empty()) return failure(call, "no reply: " + pending.local_error);
    GDBusMessage *const reply = pending.reply.get();
    const bool error = g_dbus_message_get_message_type(reply) == G_DBUS_MESSAGE_TYPE_ERROR;
    if (call.withdrawing) {
      const bool gone = error && std::strcmp(g_dbus_message_get_error_name(reply), err::unknown_object) == 0;
      ++(gone ? stats_.withdrawing_gone : stats_.withdrawing_held);
    }
    if (error) {
      const std::string name = g_dbus_message_get_error_name(reply);
      ++stats_.errors[name];
      GVariant *const body = g_dbus_message_get_body(reply);
      const char *text = "";
      // Error replies carry a text by custom, not by rule, so it is read only if the body is
      // exactly one string. text points into the reply.
      if (body != nullptr && g_variant_is_of_type(body, G_VARIANT_TYPE("(s)"))) g_variant_get(body, "(&s)", &text);
      for (const char *expected : call.errors)
        if (name == expected) return {};
      // Looked at after the standard names, so that a tolerated name is counted only where it
      // stands in for one of them.
      for (const char *expected : call.tolerated)
        if (name == expected && !options_.strict) {
          ++stats_.tolerated[call.kind + ": " + name];
          return {};
        }
      std::string wanted;
      for (const char *expected : call.errors) wanted += std::string{wanted.empty() ? "" : ", "} + expected;
      return failure(call, "unexpected error " + name + ": " + text + "\n  expected: " +
                               (call.success_type.empty() ? "" : "success " + call.success_type + " or ") + wanted);
    }
    ++stats_.successes;
    GVariant *const body = g_dbus_message_get_body(reply);
    const std::string type = body != nullptr ? g_variant_get_type_string(body) : "()";
    if (call.success_type.empty()) return failure(call, "unexpected success " + body_text(body));
    if (type != call.success_type)
      return failure(call, "a reply of type " + type + " where " + call.success_type + " was due");
    if (call.owner_check) {
      // The reply to Get is (v): the first child is the variant and its content the value. Both
      // are new references, so the text for the message is made before they are dropped.
      GVariant *const value = g_variant_get_child_value(body, 0);
      GVariant *const owner = g_variant_get_variant(value);
      const bool same = g_variant_is_of_type(owner, G_VARIANT_TYPE_STRING) &&
                        *call.owner_check == g_variant_get_string(owner, nullptr);
      const std::string got = body_text(owner);
      g_variant_unref(owner);
      g_variant_unref(value);
      if (!same) return failure(call, "Owner is " + got + ", not " + *call.owner_check);
    }
    // Last, when nothing is left to object to: a reply that fails a check leaves the record as it
    // was.
    return apply(call, body);
  }

  std::string apply(Call &call, GVariant *body) {
    Client &client = clients_[call.client];
    if (call.effect == Call::Effect::declare) {
      guint32 id = 0;
      const gchar *path = nullptr;
      g_variant_get(body, "(u&o)", &id, &path);
      // The path has to follow from the id: 7 must be at the declarations' path followed by "/7".
      // Id 0 is never valid, which settle relies on.
      if (id == 0 || path != std::string{EVENT_SERVICE_DECLARATIONS_PATH "/"} + std::to_string(id))
        return failure(call, "declared as id " + std::to_string(id) + " at " + path);
      // ids_ keeps every id of the run, also of declarations long gone, so one that is used again
      // is found however late.
      if (!ids_.insert(id).second) return failure(call, "id " + std::to_string(id) + " given twice");
      call.declared.id = id;
      call.declared.path = path;
      call.declared.owner = client.unique_name;
      // Moves the declaration out of the call, whose declared is empty afterwards; only now can
      // later batches aim at it.
      client.held.push_back(std::move(call.declared));
    } else if (call.effect == Call::Effect::undeclare) {
      forget(client, call.undeclared);
    }
    return {};
  }

  // confirmed: the daemon answered the Undeclare. Until then another
  // client's call may still find the declaration, as with a departed
  // client's; the next check confirms it.
  void forget(Client &client, guint32 id, bool confirmed = true) {
    const auto found =
        std::find_if(client.held.begin(), client.held.end(), [id](const Held &held) { return held.id == id; });
    if (found == client.held.end()) return;
    if (confirmed)
      gone_.push_back(id);
    else
      depart(std::move(*found));
    // After the move above only an empty shell is left to remove. erase shifts the later
    // declarations, so pointers into held are no longer good.
    client.held.erase(found);
  }

  // A few calls from each of some clients, in flight together; the replies
  // are judged in the order the calls were made.
  std::string batch() {
    std::vector<Call> calls;
    Batch batch;
    // Mostly one to four calls, three times in ten up to 40, to have many in flight from different
    // clients.
    const std::size_t count = rng_.chance(0.7) ? rng_.between(1, 4) : rng_.between(5, 40);
    for (std::size_t i = 0; i < count; ++i) calls.push_back(generator_.make(rng_.below(clients_.size()), batch));
    return send_and_judge(calls);
  }

  // Calls from the other clients at the declarations of one that just
  // left, while the daemon may still be withdrawing them.
  std::string chase_batch() {
    // departed_ must not be empty, as close_mid_stream makes sure. The clients are those left
    // after the closing, with the new one.
    std::vector<Call> calls;
    Batch batch;
    for (std::size_t i = 0, n = rng_.between(1, 12); i < n; ++i)
      calls.push_back(generator_.chase(rng_.below(clients_.size()), batch));
    return send_and_judge(calls);
  }

  std::string send_and_judge(std::vector<Call> &calls) {
    std::vector<std::shared_ptr<Pending>> pending;
    // All are sent before any is waited for; that is what makes the calls of different clients
    // overlap at the daemon.
    for (Call &call : calls) pending.push_back(dispatch(call));
    wait_for(pending);
    for (std::size_t i = 0; i < calls.size(); ++i) {
      // No slot means no reply was asked for. An Undeclare is taken to work, but the declaration
      // counts as on its way out until a signal or a check shows that it is gone.
      if (!pending[i]) {
        if (calls[i].effect == Call::Effect::undeclare)
          forget(clients_[calls[i].client], calls[i].undeclared, false);
        continue;
      }
      if (std::string failed = judge(calls[i], *pending[i]); !failed.empty()) return failed;
    }
    return {};
  }

  // Calls in flight, Declares among them, and the connection goes: the
  // daemon must withdraw whatever it declared. A fresh connection's calls
  // are still waiting for its credentials when it goes.
  std::string close_mid_stream() {
    const bool fresh = rng_.chance(0.3);
    if (fresh) {
      if (std::string failed = open_client(); !failed.empty()) return failed;
    }
    // open_client appends, so a fresh connection is the last one.
    const std::size_t c = fresh ? clients_.size() - 1 : rng_.below(clients_.size());
    if (options_.verbose) g_print("closing client %zu (%s) mid-stream\n", c, clients_[c].unique_name.c_str());
    std::vector<Call> calls;
    Batch batch;
    for (std::size_t i = 0, n = rng_.between(0, 30); i < n; ++i) calls.push_back(generator_.make(c, batch));
    std::vector<std::shared_ptr<Pending>> pending;
    for (Call &call : calls) pending.push_back(dispatch(call));
    // Half the time the calls are written out before the close; in the other half some may still
    // be waiting in this process when the connection goes.
    if (rng_.chance(0.5)) g_dbus_connection_flush_sync(clients_[c].connection.get(), nullptr, nullptr);
    g_dbus_connection_close_sync(clients_[c].connection.get(), nullptr, nullptr);
    // The replies are waited for but not judged, as any of them may be lost. A Declare among these
    // calls may thus have worked without the harness knowing its id.
    wait_for(pending);  // each comes back, as a reply or as the closed connection
    ++stats_.closed_mid_stream;
    for (Held &held : clients_[c].held) depart(std::move(held));
    // How compare_objects recognises declarations the harness never learnt of: by their Owner.
    // Without the name they would look like objects that nobody holds. It has to be saved before
    // the client is erased.
    departed_names_.insert(clients_[c].unique_name);
    clients_.erase(clients_.begin() + static_cast<std::ptrdiff_t>(c));
    // A fresh client came in addition to the others and has only gone again; for any other a new
    // one is opened, so the number of clients stays the same.
    if (std::string failed = fresh ? std::string{} : open_client(); !failed.empty()) return failed;
    return departed_.empty() ? std::string{} : chase_batch();
  }

  // GLib 2.74's decoder ends an array of structs or dict entries at the
  // length counted from before the padding that follows the length, not
  // after it: when an element ends no more than that padding before the
  // true end, the rest is left out and what follows is read from the
  // wrong place. Here the next
  // argument's signature is read as "d", then 8 bytes that are not there:
  // "Unexpected end of message while reading uint64". GDBus closed the
  // daemon's connection on that, and the daemon exited; on sd-bus it
  // answers InvalidArgs. Sent first in every run.
  static Call known_fault_call() {
    Call call;
    call.kind = "known fault: a(gy)v";
    call.path = EVENT_SERVICE_PATH;
    call.interface = EVENT_SERVICE_INTERFACE;
    call.member = EVENT_SERVICE_METHOD_DECLARE;
    call.body = sink(g_variant_new_parsed("([(signature 'sssss', byte 1), (signature 'd', byte 1)], <uint16 4>)"));
    call.errors = {err::invalid_args};
    return call;
  }

  // The messages GLib misreads, from a connection of sd-bus (GDBus does
  // not decode them back), at the daemon's unique name: as signals, and
  // as calls to the service and to Peer.Ping that want no reply.
  std::string undecodable() {
    for (const process_harness::UndecodableTarget &target :
         {process_harness::UndecodableTarget{daemon_name_, EVENT_SERVICE_PATH, EVENT_SERVICE_INTERFACE,
                                             EVENT_SERVICE_METHOD_DECLARE},
          process_harness::UndecodableTarget{daemon_name_}}) {
      if (std::string failed = process_harness::send_undecodable_messages(address_, target); !failed.empty())
        return "cannot send the messages GLib misreads: " + failed;
    }
    // Counts rounds in which both targets got their messages; a failure returns before this.
    ++stats_.undecodable_rounds;
    return {};
  }

  std::string known_fault() {
    Call call = known_fault_call();
    std::vector<std::shared_ptr<Pending>> pending{dispatch(call)};
    wait_for(pending);
    return judge(call, *pending.front());
  }

  // Each client's calls to the service are handled in order: once each
  // client has had a reply to one, everything it sent without one is done
  // too. Undeclare(0) is the cheapest.
  std::string settle() {
    std::vector<std::shared_ptr<Pending>> pending;
    std::vector<Call> calls;
    for (std::size_t c = 0; c < clients_.size(); ++c) {
      Call call;
      call.client = c;
      call.kind = "Undeclare 0 (settle)";
      call.path = EVENT_SERVICE_PATH;
      call.interface = EVENT_SERVICE_INTERFACE;
      call.member = EVENT_SERVICE_METHOD_UNDECLARE;
      // Id 0 is never given to a declaration, so this changes nothing and has one right answer,
      // InvalidArgs.
      call.body = sink(g_variant_new("(u)", 0));
      call.errors = {err::invalid_args};
      calls.push_back(std::move(call));
    }
    for (Call &call : calls) pending.push_back(dispatch(call));
    wait_for(pending);
    for (std::size_t i = 0; i < calls.size(); ++i)
      if (std::string failed = judge(calls[i], *pending[i]); !failed.empty()) return failed;
    return {};
  }

  // GetManagedObjects lists exactly what the live clients hold, with their
  // properties; a departed client's declarations may linger a moment.
  std::string check_invariants(const std::function<bool()> &daemon_alive) {
    ++stats_.invariant_checks;
    if (options_.verbose) g_print("checking the invariants\n");
    if (!daemon_alive()) return "configuration-eventd died (step " + std::to_string(stats_.calls) + ", --seed " + std::to_string(seed_) + ")";
    // Generous: the daemon may be slowed by a sanitizer and a busy machine.
    const gint64 deadline = g_get_monotonic_time() + 60 * G_USEC_PER_SEC;
    for (;;) {
      // Has to come before the comparison: a live client's Undeclare without a reply may still be
      // in the queue, and its declaration would then be listed under a live owner, which counts as
      // a failure and not as lingering.
      if (std::string failed = settle(); !failed.empty()) return failed;
      bool lingering = false;
      std::string failed = compare_objects(&lingering);
      if (!failed.empty()) return failed + " (step " + std::to_string(stats_.calls) + ", --seed " + std::to_string(seed_) + ")";
      if (!lingering) break;
      if (g_get_monotonic_time() > deadline) return "a departed client's declarations were not withdrawn within 60 s";
      // A short pause between tries, so that the daemon gets time to withdraw instead of more
      // calls to answer.
      g_usleep(10000);
    }
    // The list has just been found to hold nothing but what live clients have, so whatever was on
    // its way out is gone. The ids may now serve as missing ones, and the names and paths kept for
    // matching are no longer needed.
    for (const Held &held : departed_) gone_.push_back(held.id);
    departed_.clear();
    departed_names_.clear();
    withdrawn_seen_.clear();
    // Asked of the bus, not of the daemon: had the daemon lost its name or come back under another
    // unique name, its answers alone might not show it.
    if (std::string owner = process_harness::name_owner(clients_[0].connection.get(), EVENT_SERVICE_BUS_NAME);
        owner != daemon_name_)
      return "the service's name is owned by \"" + owner + "\", not the daemon's " + daemon_name_;
    return daemon_alive() ? "" : "configuration-eventd died";
  }

  std::string compare_objects(bool *lingering) {
    GError *error = nullptr;
    // Naming the reply type makes GDBus report a reply of any other type as an error, so the
    // unpacking below can rely on it.
    GVariant *const reply = g_dbus_connection_call_sync(
        clients_[0].connection.get(), EVENT_SERVICE_BUS_NAME, EVENT_SERVICE_PATH,
        EVENT_SERVICE_OBJECT_MANAGER_INTERFACE, "GetManagedObjects", nullptr, G_VARIANT_TYPE(managed_objects_type),
        G_DBUS_CALL_FLAGS_NONE, 60000, nullptr, &error);
    if (reply == nullptr) {
      std::string failed = std::string{"GetManagedObjects failed: "} + error->message;
      g_error_free(error);
      return failed;
    }
    const VariantPtr objects{reply};
    // By path, pointing into clients_, which does not change during the comparison.
    std::map<std::string, std::pair<const Held *, const Client *>> expected;
    for (const Client &client : clients_)
      for (const Held &held : client.held) expected[held.path] = {&held, &client};
    GVariantIter *iter = nullptr;
    g_variant_get(reply, "(a{oa{sa{sv}}})", &iter);
    const gchar *path = nullptr;
    GVariant *interfaces = nullptr;
    std::string failed;
    std::set<std::string> listed;
    while (failed.empty() && g_variant_iter_loop(iter, "{&o@a{sa{sv}}}", &path, &interfaces)) {
      GVariant *const props = g_variant_lookup_value(interfaces, EVENT_SERVICE_DECLARATION_INTERFACE, G_VARIANT_TYPE_VARDICT);
      // Null if the object has no declaration interface; check_properties reports that, and owner
      // then stays "".
      const VariantPtr props_ref{props};
      const gchar *owner = "";
      if (props != nullptr) g_variant_lookup(props, "Owner", "&s", &owner);
      const auto found = expected.find(path);
      if (found == expected.end()) {
        // An object nobody holds is all right only if its owner is a client closed since the last
        // check; the caller then tries again until it is gone or the time is up.
        if (departed_names_.count(owner) != 0) *lingering = true;
        else failed = std::string{"GetManagedObjects lists "} + path + " of \"" + owner + "\", which no live client holds";
        continue;
      }
      listed.insert(path);
      failed = check_properties(*found->second.first, *found->second.second, props);
    }
    g_variant_iter_free(iter);
    if (!failed.empty()) return failed;
    // The other direction: everything a live client holds has to be listed. With the loop above
    // the two sets must be equal.
    for (const auto &[held_path, entry] : expected)
      if (listed.count(held_path) == 0)
        return "GetManagedObjects misses " + held_path + ", held by " + entry.second->unique_name;
    return {};
  }

  static std::string check_properties(const Held &held, const Client &client, GVariant *props) {
    if (props == nullptr) return held.path + " lacks the declaration interface";
    guint32 id = 0, uid = 0, pid = 0;
    const gchar *owner = nullptr;
    GVariant *layout = nullptr;
    // Layout is looked up last because it is the one that gives a new reference: if an earlier one
    // is missing, the chain stops and there is nothing to release. owner is borrowed from props.
    if (!g_variant_lookup(props, "DeclarationId", "u", &id) || !g_variant_lookup(props, "Owner", "&s", &owner) ||
        !g_variant_lookup(props, "OwnerUid", "u", &uid) || !g_variant_lookup(props, "OwnerPid", "u", &pid) ||
        !g_variant_lookup(props, "Layout", "@" EVENT_SERVICE_LAYOUT_TYPE, &layout))
      return held.path + " lacks a property or has one of the wrong type";
    const VariantPtr layout_ref{layout};
    if (id != held.id) return held.path + " has DeclarationId " + std::to_string(id);
    if (client.unique_name != owner) return held.path + " has Owner " + owner + ", not " + client.unique_name;
    // All the clients are connections of this very process, so each declaration must show its user
    // and process id.
    if (uid != getuid() || pid != static_cast<guint32>(getpid()))
      return held.path + " has OwnerUid " + std::to_string(uid) + " and OwnerPid " + std::to_string(pid);
    // Compares the whole value, so the order of the keys and tags counts as well as their content.
    if (!g_variant_equal(layout, held.layout.get())) return held.path + " has another Layout than declared";
    return {};
  }

  const Options &options_;
  const guint64 seed_;
  Rng rng_;
  std::string address_;
  std::string daemon_name_;
  std::vector<Client> clients_;
  std::vector<guint32> gone_;       // ids known withdrawn
  std::vector<Held> departed_;      // on their way out: maybe still held
  std::set<std::string> departed_names_;
  std::set<std::string> withdrawn_seen_;  // InterfacesRemoved not yet matched
  ConnectionPtr watcher_;
  // Not cleared by the checks, unlike the lists above: an id must be new in the whole run.
  std::set<guint32> ids_;           // every id the daemon gave
  // Holds references to rng_, clients_, gone_ and departed_ and is therefore declared after them:
  // members are made in this order and destroyed in reverse.
  Generator generator_;
  Stats stats_;
  gint64 started_ = 0;
};

bool parse(int argc, char **argv, Options &options) {
  const GOptionEntry entries[] = {
      {"seed", 0, 0, G_OPTION_ARG_INT64, &options.seed, "Seed of the generator (default: from the clock)", "N"},
      {"seconds", 0, 0, G_OPTION_ARG_DOUBLE, &options.seconds, "How long to run (default 60)", "S"},
      {"calls", 0, 0, G_OPTION_ARG_INT64, &options.max_calls, "Stop after about N calls", "N"},
      {"connections", 0, 0, G_OPTION_ARG_INT, &options.connections, "Clients at once (default 4)", "N"},
      {"daemon", 0, 0, G_OPTION_ARG_FILENAME, &options.daemon, "The configuration-eventd to run", "PATH"},
      {"verbose", 0, 0, G_OPTION_ARG_NONE, &options.verbose, "Print every call", nullptr},
      {"strict", 0, 0, G_OPTION_ARG_NONE, &options.strict,
       "Only the standard error names (the default: the daemon on sd-bus gives no other)", nullptr},
      {nullptr, 0, 0, G_OPTION_ARG_NONE, nullptr, nullptr, nullptr}};
  GOptionContext *const context = g_option_context_new(nullptr);
  g_option_context_set_summary(context, "Sends generated calls to configuration-eventd on a private bus.");
  g_option_context_add_main_entries(context, entries, nullptr);
  GError *error = nullptr;
  // Options not given leave their fields as they were. --help is dealt with by GLib, which prints
  // the text and ends the process.
  const bool parsed = g_option_context_parse(context, &argc, &argv, &error);
  g_option_context_free(context);
  if (!parsed) {
    g_printerr("daemon_fuzzer: %s\n", error->message);
    g_error_free(error);
    return false;
  }
  // Two clients at least, so that a call can meet a declaration of somebody else.
  if (options.connections < 2 || options.connections > 32 || options.seconds <= 0) {
    g_printerr("daemon_fuzzer: --connections must be 2..32 and --seconds positive\n");
    return false;
  }
  return true;
}

// What in the daemon's stderr is a fault: a sanitizer's report or a
// critical from GLib.
std::string faults_in(const std::string &err) {
  // Looks for fixed marks and returns the first one found. Plain warnings of GLib do not count,
  // only its criticals and errors.
  for (const char *mark : {"ERROR: AddressSanitizer", "ERROR: LeakSanitizer", "runtime error:", "SUMMARY: ",
                           "-CRITICAL **", "-ERROR **"}) {
    if (err.find(mark) != std::string::npos) return mark;
  }
  return {};
}

}  // namespace

int main(int argc, char **argv) {
  std::setlocale(LC_ALL, "");
  Options options;
  if (!parse(argc, argv, options)) return 2;
  // Masked to 63 bits so that the seed printed is one that --seed takes back: the option is
  // signed, and a negative value means not given. The process id keeps runs started at the same
  // moment apart.
  const guint64 seed = options.seed >= 0 ? static_cast<guint64>(options.seed)
                                         : (static_cast<guint64>(g_get_real_time()) ^ (static_cast<guint64>(getpid()) << 32)) &
                                               G_MAXINT64;
  const std::string daemon_path = options.daemon != nullptr ? options.daemon : CONFIGURATION_EVENTD_PATH;
  g_print("seed: %" G_GUINT64_FORMAT " (replay with --seed %" G_GUINT64_FORMAT ")\n", seed, seed);

  // Made before the daemon and so destroyed after it, on the early returns too.
  PrivateBus bus;
  if (bus.address().empty()) {
    g_printerr("daemon_fuzzer: the private dbus-daemon did not start: %s\n", bus.why().c_str());
    return 1;
  }
  ChildProcess daemon{{daemon_path, "--address", bus.address()}, bus.address()};
  if (!daemon.start_error().empty()) {
    g_printerr("daemon_fuzzer: cannot start %s: %s\n", daemon_path.c_str(), daemon.start_error().c_str());
    return 1;
  }
  // The daemon's unique name, once it owns the service's name.
  const process_harness::ConnectionPtr watcher = process_harness::connect_to(bus.address());
  const std::string daemon_name =
      watcher ? process_harness::wait_for_name_owner(watcher.get(), EVENT_SERVICE_BUS_NAME, &daemon, 60) : "";
  if (daemon_name.empty()) {
    g_printerr("daemon_fuzzer: configuration-eventd did not take its name (%s):\n%s",
               process_harness::describe_status(daemon.status()).c_str(), daemon.err().c_str());
    return 1;
  }

  // The clients go before the daemon stops: it sees them leave too.
  auto harness = std::make_unique<Harness>(options, seed, bus.address(), daemon_name);
  std::string failed = harness->run([&daemon] { return daemon.running(); });
  const double elapsed = harness->elapsed();
  // A copy, since the harness is gone by the time the figures are printed.
  const Stats stats = harness->stats();
  harness.reset();
  const std::optional<int> status = daemon.stop(60);
  // Read after the daemon has stopped, so that it includes what is written on the way out, such as
  // a report of leaks.
  const std::string err = daemon.err();
  // Only if the run itself held: the first failure is the one reported, and a bad exit is often
  // just what follows from it. status is empty if the daemon did not end in time.
  if (failed.empty() && !(status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0))
    failed = "configuration-eventd ended with " + (status ? process_harness::describe_status(status) : "no exit on SIGTERM within 60 s");
  if (const std::string fault = faults_in(err); failed.empty() && !fault.empty())
    failed = "configuration-eventd's stderr has \"" + fault + "\"";

  g_print("calls: %" G_GUINT64_FORMAT " in %.1f s (%.0f/s), %" G_GUINT64_FORMAT " without a reply, %" G_GUINT64_FORMAT
          " successes, %" G_GUINT64_FORMAT " connections closed mid-stream, %" G_GUINT64_FORMAT
          " invariant checks, %" G_GUINT64_FORMAT " rounds of the messages GLib misreads\n",
          stats.calls, elapsed, elapsed > 0 ? static_cast<double>(stats.calls) / elapsed : 0.0, stats.no_reply,
          stats.successes, stats.closed_mid_stream, stats.invariant_checks, stats.undecodable_rounds);
  g_print("calls at declarations on their way out: %" G_GUINT64_FORMAT " met them, %" G_GUINT64_FORMAT
          " found them withdrawn\n",
          stats.withdrawing_held, stats.withdrawing_gone);
  g_print("errors by name:\n");
  for (const auto &[name, count] : stats.errors) g_print("  %-60s %" G_GUINT64_FORMAT "\n", name.c_str(), count);
  if (!stats.tolerated.empty()) {
    g_print("GDBus's names in place of the standard ones (--strict refuses them):\n");
    for (const auto &[what, count] : stats.tolerated) g_print("  %-80s %" G_GUINT64_FORMAT "\n", what.c_str(), count);
  }
  if (options.verbose) {
    g_print("calls by kind:\n");
    for (const auto &[kind, count] : stats.kinds) g_print("  %-60s %" G_GUINT64_FORMAT "\n", kind.c_str(), count);
  }
  g_print("seed: %" G_GUINT64_FORMAT "\n", seed);
  // The result is 0 if all held, 1 if something failed or could not be started, and 2 for a wrong
  // command line.
  if (!failed.empty()) {
    g_printerr("daemon_fuzzer: FAILED: %s\n", failed.c_str());
    if (!err.empty()) g_printerr("configuration-eventd's stderr:\n%s", err.c_str());
    return 1;
  }
  return 0;
}
