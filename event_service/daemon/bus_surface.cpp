// SPDX-License-Identifier: MIT
#include "bus_surface.h"

#include "bus_vtables.h"
#include "event_service_protocol.h"

#include <glib.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <utility>

namespace eventd {
namespace {

// Puts the registry of declarations on D-Bus through sd-bus. Callbacks on the object paths see a
// call first and answer the malformed and misdirected ones; service methods that pass reach the
// entry points at the end, which lead to BusSurface::call(). That runs the method at once for a
// peer whose credentials are known, or parks the call until the bus has told them. The methods
// read the message, let the registry decide, then emit signals and reply. When a peer's unique
// name loses its owner, its waiting calls, credentials request and declarations go too.
constexpr const char *bus_name = "org.freedesktop.DBus";
constexpr const char *bus_path = "/org/freedesktop/DBus";
constexpr const char *error_invalid_args = "org.freedesktop.DBus.Error.InvalidArgs";
constexpr const char *error_access_denied = "org.freedesktop.DBus.Error.AccessDenied";
constexpr const char *error_failed = "org.freedesktop.DBus.Error.Failed";

// The switch has no default, so a compiler can point out a Refusal added without a name here. none
// is listed only for that: callers come with an outcome that refused.
const char *error_name(Refusal refusal) {
  switch (refusal) {
    case Refusal::access_denied: return error_access_denied;
    case Refusal::limit_exceeded: return EVENT_SERVICE_ERROR_LIMIT_EXCEEDED;
    case Refusal::failed: return error_failed;
    case Refusal::invalid_args:
    case Refusal::none: break;
  }
  return error_invalid_args;
}

// sd-bus sends nothing to a call that wants no reply.
void refuse(sd_bus_message *call, const char *name, const char *message) {
  // The message passes through "%s" because it can quote text from the call, in which a percent
  // sign would otherwise be taken as a format.
  sd_bus_reply_method_errorf(call, name, "%s", message);
}

void refuse(sd_bus_message *call, const Outcome &outcome) {
  refuse(call, error_name(outcome.refusal), outcome.message.c_str());
}

// Takes an error the way sd-bus returns it, as a negative errno, so -ENOBUFS becomes ENOBUFS for
// strerror().
Outcome failed(int error) { return Outcome{Refusal::failed, std::strerror(-error)}; }

// sd-bus reads a string only when it is UTF-8 without noncharacters (such
// as U+FFFF), which the bus itself lets through.
constexpr const char *unreadable_text =
    "the arguments carry text that is not UTF-8 the service reads (noncharacters such as U+FFFF are refused)";

// A message whose arguments cannot be read.
Outcome unreadable(int error) {
  // -EBADMSG is put down to the caller's arguments; another error, such as -ENOMEM, is reported as
  // a failure of the service.
  return error == -EBADMSG ? Outcome{Refusal::invalid_args, unreadable_text} : failed(error);
}

// What each method of the service takes.
const char *signature_of(const char *member) {
  static constexpr std::pair<const char *, const char *> methods[] = {
      {EVENT_SERVICE_METHOD_DECLARE, EVENT_SERVICE_LAYOUT_TYPE},
      {EVENT_SERVICE_METHOD_SEND, "u" EVENT_SERVICE_VALUES_TYPE},
      {EVENT_SERVICE_METHOD_SEND_BATCH, EVENT_SERVICE_BATCH_TYPE},
      {EVENT_SERVICE_METHOD_UNDECLARE, "u"},
  };
  for (const auto &[name, signature] : methods)
    if (std::strcmp(member, name) == 0) return signature;
  // precheck() takes nullptr as "no opinion" and leaves the unknown member to sd-bus.
  return nullptr;
}

constexpr const char *properties_interface = "org.freedesktop.DBus.Properties";

// Interfaces that sd-bus serves on every object; none has properties.
bool standard_interface(const char *interface) {
  for (const char *const standard :
       {properties_interface, "org.freedesktop.DBus.Introspectable", "org.freedesktop.DBus.Peer"})
    if (std::strcmp(interface, standard) == 0) return true;
  return false;
}

// An object's own interfaces and their properties.
struct Interfaces {
  const char *const *names;       // nullptr-ended; the first has the vtable
  const char *const *properties;  // of names[0], nullptr-ended
  bool has(const char *interface) const {
    for (const char *const *name = names; *name != nullptr; ++name)
      if (std::strcmp(*name, interface) == 0) return true;
    return false;
  }
  bool has_property(const char *interface, const char *property) const {
    // Only names[0] has a vtable, so a property asked of another of the object's interfaces is
    // unknown whatever its name.
    if (std::strcmp(interface, names[0]) != 0) return false;
    for (const char *const *name = properties; *name != nullptr; ++name)
      if (std::strcmp(*name, property) == 0) return true;
    return false;
  }
};

constexpr const char *no_properties[] = {nullptr};
// The order counts: has_property() and properties_answer() take the first name for the interface
// with the vtable.
constexpr const char *service_names[] = {EVENT_SERVICE_INTERFACE, EVENT_SERVICE_OBJECT_MANAGER_INTERFACE, nullptr};
constexpr Interfaces service_interfaces{service_names, no_properties};
constexpr const char *declaration_names[] = {EVENT_SERVICE_DECLARATION_INTERFACE, nullptr};
// append_object() has its own list of these names and append_property() compares against them, so
// a new property must be added in all three places.
constexpr const char *declaration_properties[] = {"DeclarationId", "Layout", "Owner", "OwnerUid", "OwnerPid",
                                                  nullptr};
constexpr Interfaces declaration_interfaces{declaration_names, declaration_properties};

// What Properties.Get, GetAll and Set take; nullptr for another member.
const char *properties_signature(const char *member) {
  if (std::strcmp(member, "Get") == 0) return "ss";
  if (std::strcmp(member, "GetAll") == 0) return "s";
  if (std::strcmp(member, "Set") == 0) return "ssv";
  return nullptr;
}

// The 1 tells sd-bus that the call has been handled; 0 would pass it on to the next handler.
int answer_error(sd_bus_message *call, const char *name, const std::string &message) {
  refuse(call, name, message.c_str());
  return 1;
}

// Answers a GetAll for an interface that exists but has no properties: the array is opened and
// closed with nothing in between.
int answer_empty_properties(sd_bus_message *call) {
  sd_bus_message *made = nullptr;
  int r = sd_bus_message_new_method_return(call, &made);
  if (r < 0) return r;
  // Owns the message from here on, so each return below releases it; made remains as the plain
  // pointer for the sd-bus calls.
  const SdBusMessagePtr reply{made};
  r = sd_bus_message_open_container(made, 'a', "{sv}");
  // A step runs only while r holds no error, so the first failure falls through the rest and is
  // what gets returned. The functions below that build messages use the same chain.
  r = r < 0 ? r : sd_bus_message_close_container(made);
  r = r < 0 ? r : sd_bus_send(nullptr, made, nullptr);
  return r < 0 ? r : 1;
}

// sd-bus answers a Properties call with the wrong arguments, or of an
// interface the object lacks, with a name or message that does not say
// so; these are the standard answers. 0 leaves the call to sd-bus.
int properties_answer(sd_bus_message *call, const Interfaces &own) {
  const char *const member = sd_bus_message_get_member(call);
  const char *const takes = properties_signature(member);
  if (takes == nullptr) return 0;
  const char *const given = sd_bus_message_get_signature(call, true);
  // Compared before anything is read, so that the reads below meet the types they ask for: a Get
  // with one string gives "s" against "ss".
  if (std::strcmp(takes, given) != 0)
    return answer_error(call, error_invalid_args,
                        std::string{properties_interface} + "." + member + " takes (" + takes + "), not (" + given +
                            ")");
  const char *interface = nullptr;
  const char *property = nullptr;
  int r = sd_bus_message_read_basic(call, 's', &interface);
  // The second character tells whether a property name follows the interface: it is 's' in "ss"
  // and "ssv", and the ending NUL in GetAll's "s".
  if (r >= 0 && takes[1] == 's') r = sd_bus_message_read_basic(call, 's', &property);
  if (r == -EBADMSG) return answer_error(call, error_invalid_args, unreadable_text);
  if (r < 0) return r;
  const std::string asked{interface};
  // GetAll leaves property null and named empty. The test further down looks at the pointer, which
  // keeps GetAll apart from a Get of a property named "".
  const std::string named{property != nullptr ? property : ""};
  // Back to the first argument: after a return of 0 sd-bus reads the same message itself and has
  // to find its arguments unread.
  if ((r = sd_bus_message_rewind(call, true)) < 0) return r;
  if (!own.has(asked.c_str()) && !standard_interface(asked.c_str()))
    return answer_error(call, SD_BUS_ERROR_UNKNOWN_INTERFACE,
                        "The object at " + std::string{sd_bus_message_get_path(call)} + " has no interface " + asked);
  const bool in_vtable = asked == own.names[0];
  // sd-bus can answer GetAll for the interface with the vtable; the others accepted above have no
  // properties and get an empty dictionary.
  if (property == nullptr) return in_vtable ? 0 : answer_empty_properties(call);
  if (!own.has_property(asked.c_str(), named.c_str()))
    return answer_error(call, SD_BUS_ERROR_UNKNOWN_PROPERTY, "The interface " + asked + " has no property " + named);
  // Reached only for a property that exists, so a Set with a misspelt name is told UnknownProperty
  // and not that the property is read-only.
  if (std::strcmp(member, "Set") == 0)
    return answer_error(call, SD_BUS_ERROR_PROPERTY_READ_ONLY,
                        "The property " + named + " of " + asked + " is read-only");
  return 0;
}

// A call to a method of an interface the object lacks gets UnknownInterface
// (sd-bus says UnknownMethod).
int interface_answer(sd_bus_message *call, const Interfaces &own) {
  const char *const interface = sd_bus_message_get_interface(call);
  // D-Bus lets a call leave out its interface; finding the method it means is then left to sd-bus.
  if (interface == nullptr || own.has(interface)) return 0;
  // Must come before the next test, which also matches the Properties interface and would skip
  // these checks.
  if (std::strcmp(interface, properties_interface) == 0) return properties_answer(call, own);
  if (standard_interface(interface)) return 0;
  return answer_error(call, SD_BUS_ERROR_UNKNOWN_INTERFACE,
                      "The object at " + std::string{sd_bus_message_get_path(call)} + " has no interface " +
                          interface);
}

// Gives a view of the message's own text without copying, so it lasts no longer than the message.
// Returns what sd-bus returned: positive for a string, 0 at the end of the container, negative on
// error. *text changes only when a string was read.
int read_string(sd_bus_message *message, std::string_view *text) {
  const char *value = nullptr;
  const int r = sd_bus_message_read_basic(message, 's', &value);
  if (r > 0) *text = value;
  return r;
}

// Reading a layout stops one key, or one tag, past its bound: the registry
// refuses it then, and the rest need not be read.
constexpr int past_bound = 2;

// With a bound of 2, a third tag is still stored and then ends the reading, so the registry can
// see that there are too many. past_bound is 2 to stay distinct from the 0 and 1 that report an
// end and a success.
int read_tags(sd_bus_message *message, std::size_t bound, std::vector<std::string_view> *tags) {
  int r = sd_bus_message_enter_container(message, 'a', "s");
  if (r < 0) return r;
  std::string_view tag;
  while ((r = read_string(message, &tag)) > 0) {
    tags->push_back(tag);
    if (tags->size() > bound) return past_bound;
  }
  return r < 0 ? r : sd_bus_message_exit_container(message);
}

// 1 for a key read whole, past_bound, 0 at the end of the layout.
int read_key(sd_bus_message *message, const LayoutBounds &bounds, LayoutKey *key) {
  // sd-bus stores a boolean as an int, so it cannot write into the bool field directly.
  int fixed = 0;
  int r = sd_bus_message_enter_container(message, 'r', "ssbsssas");
  if (r <= 0) return r;
  if ((r = read_string(message, &key->name)) < 0 || (r = read_string(message, &key->value)) < 0 ||
      (r = sd_bus_message_read_basic(message, 'b', &fixed)) < 0 || (r = read_string(message, &key->name_space)) < 0 ||
      (r = read_string(message, &key->key_nice_name)) < 0 || (r = read_string(message, &key->value_nice_name)) < 0)
    return r;
  key->fixed = fixed != 0;
  // On past_bound the struct stays open, which does no harm because read_layout() stops there as
  // well and nothing more is read from the message.
  if ((r = read_tags(message, bounds.tags_per_key, &key->tags)) < 0 || r == past_bound) return r;
  r = sd_bus_message_exit_container(message);
  return r < 0 ? r : 1;
}

int read_layout(sd_bus_message *message, const LayoutBounds &bounds, Layout *layout) {
  int r = sd_bus_message_enter_container(message, 'a', "(ssbsssas)");
  // The comparison lets one key more than the bound in: with a bound of 2 the loop still runs at
  // size 2, reads a third key and stops at size 3.
  while (r > 0 && layout->size() <= bounds.keys) {
    LayoutKey key;
    if ((r = read_key(message, bounds, &key)) <= 0) break;
    // Stored before the past_bound test, so that the key with too many tags reaches the registry,
    // which does the refusing.
    layout->push_back(std::move(key));
    if (r == past_bound) return r;
  }
  // 0 at the end of the array, or 1 when the loop stopped past the bound; declare() looks only for
  // a negative value.
  return r;
}

int append_layout(sd_bus_message *reply, const Declaration &declaration) {
  int r = sd_bus_message_open_container(reply, 'a', "(ssbsssas)");
  // The fields go out in the order in which read_key() takes them. sd-bus refuses a wrong type,
  // but it cannot notice two strings that have changed places.
  for (const LayoutKey &key : declaration.layout()) {
    if (r < 0) return r;
    r = sd_bus_message_open_container(reply, 'r', "ssbsssas");
    // data() is passed as a C string, so each view in a stored layout has to end at a NUL; a view
    // cut out of a longer text would send the rest of that text too.
    for (const std::string_view text : {key.name, key.value})
      r = r < 0 ? r : sd_bus_message_append_basic(reply, 's', text.data());
    // sd-bus reads a boolean through a pointer to int, so the bool is widened first.
    const int fixed = key.fixed;
    r = r < 0 ? r : sd_bus_message_append_basic(reply, 'b', &fixed);
    for (const std::string_view text : {key.name_space, key.key_nice_name, key.value_nice_name})
      r = r < 0 ? r : sd_bus_message_append_basic(reply, 's', text.data());
    r = r < 0 ? r : sd_bus_message_open_container(reply, 'a', "s");
    for (const std::string_view tag : key.tags) r = r < 0 ? r : sd_bus_message_append_basic(reply, 's', tag.data());
    r = r < 0 ? r : sd_bus_message_close_container(reply);
    r = r < 0 ? r : sd_bus_message_close_container(reply);
  }
  return r < 0 ? r : sd_bus_message_close_container(reply);
}

// Serves append_object(), which wants all the properties, and eventd_get_property(), which wants
// one. The last return stands for OwnerPid without a test, so the caller has to pass one of the
// known names.
int append_property(sd_bus_message *reply, const Declaration &declaration, const char *property) {
  if (std::strcmp(property, "DeclarationId") == 0) return sd_bus_message_append_basic(reply, 'u', &declaration.id);
  if (std::strcmp(property, "Layout") == 0) return append_layout(reply, declaration);
  if (std::strcmp(property, "Owner") == 0) return sd_bus_message_append_basic(reply, 's', declaration.owner.c_str());
  if (std::strcmp(property, "OwnerUid") == 0)
    return sd_bus_message_append_basic(reply, 'u', &declaration.credentials.uid);
  return sd_bus_message_append_basic(reply, 'u', &declaration.credentials.pid);
}

// A declaration's interfaces and properties, as GetManagedObjects and
// InterfacesAdded carry them: only its own interface.
int append_object(sd_bus_message *reply, const Declaration &declaration) {
  static constexpr const char *properties[] = {"DeclarationId", "Layout", "Owner", "OwnerUid", "OwnerPid"};
  const DeclarationPath path{declaration.id};
  int r = sd_bus_message_open_container(reply, 'e', "oa{sa{sv}}");
  r = r < 0 ? r : sd_bus_message_append_basic(reply, 'o', path.c_str());
  r = r < 0 ? r : sd_bus_message_open_container(reply, 'a', "{sa{sv}}");
  r = r < 0 ? r : sd_bus_message_open_container(reply, 'e', "sa{sv}");
  r = r < 0 ? r : sd_bus_message_append_basic(reply, 's', EVENT_SERVICE_DECLARATION_INTERFACE);
  r = r < 0 ? r : sd_bus_message_open_container(reply, 'a', "{sv}");
  for (const char *const property : properties) {
    r = r < 0 ? r : sd_bus_message_open_container(reply, 'e', "sv");
    r = r < 0 ? r : sd_bus_message_append_basic(reply, 's', property);
    // The variant's type has to match what append_property() writes into it, as sd-bus refuses a
    // value that does not fit the open container.
    const char *const type = std::strcmp(property, "Layout") == 0 ? EVENT_SERVICE_LAYOUT_TYPE
                             : std::strcmp(property, "Owner") == 0 ? "s"
                                                                    : "u";
    r = r < 0 ? r : sd_bus_message_open_container(reply, 'v', type);
    r = r < 0 ? r : append_property(reply, declaration, property);
    r = r < 0 ? r : sd_bus_message_close_container(reply);
    r = r < 0 ? r : sd_bus_message_close_container(reply);
  }
  // Closes, from the inside out, the property array, the interface's entry, the interface array
  // and the object's entry. The loop above has already closed the variant and the entry of each
  // property.
  for (int i = 0; i < 4; ++i) r = r < 0 ? r : sd_bus_message_close_container(reply);
  return r;
}

// The credentials' reply: a{sv} with UnixUserID and ProcessID among others.
bool read_credentials(sd_bus_message *reply, Credentials *credentials) {
  if (sd_bus_message_is_method_error(reply, nullptr)) return false;
  bool has_uid = false;
  if (sd_bus_message_enter_container(reply, 'a', "{sv}") <= 0) return false;
  while (sd_bus_message_enter_container(reply, 'e', "sv") > 0) {
    const char *key = nullptr;
    if (sd_bus_message_read_basic(reply, 's', &key) <= 0) return false;
    std::uint32_t *const into = std::strcmp(key, "UnixUserID") == 0  ? &credentials->uid
                                : std::strcmp(key, "ProcessID") == 0 ? &credentials->pid
                                                                     : nullptr;
    // The value of a key the service has no use for is skipped as a whole variant, which leaves
    // the reader at the end of the entry, where it can be left.
    const int r = into != nullptr && sd_bus_message_enter_container(reply, 'v', "u") > 0
                      ? sd_bus_message_read_basic(reply, 'u', into) > 0 ? sd_bus_message_exit_container(reply) : -1
                      : sd_bus_message_skip(reply, "v");
    if (r < 0 || sd_bus_message_exit_container(reply) < 0) return false;
    // Only the uid is required. A reply without ProcessID is accepted, and pid then keeps the
    // value it came with.
    has_uid = has_uid || into == &credentials->uid;
  }
  return has_uid;
}

// data is the request that ask_credentials() stored in requests_. The surface erases it while
// handling the reply, so request must not be touched after this call.
int on_credentials(sd_bus_message *reply, void *data, sd_bus_error *) {
  auto *const request = static_cast<BusSurface::CredentialsRequest *>(data);
  return request->surface->credentials(reply, request->peer);
}

// sd-bus calls plain functions; the surface is the userdata that register_service() passed along,
// cast back here.
int on_name_owner_changed(sd_bus_message *signal, void *surface, sd_bus_error *) {
  return static_cast<BusSurface *>(surface)->name_owner_changed(signal);
}

int on_service_message(sd_bus_message *call, void *surface, sd_bus_error *) {
  return static_cast<BusSurface *>(surface)->precheck(call);
}

// Below "/": every path that is neither the service's nor under
// declarations/ (sd-bus would read a Properties call's arguments at "/"
// before it finds no object).
int on_any_message(sd_bus_message *call, void *, sd_bus_error *) {
  const char *const path = sd_bus_message_get_path(call);
  // The - 1 leaves out the literal's NUL. With it, the comparison would match the declarations
  // path alone and not the paths below it.
  if (std::strcmp(path, EVENT_SERVICE_PATH) == 0 || std::strncmp(path, EVENT_SERVICE_DECLARATIONS_PATH,
                                                                  sizeof EVENT_SERVICE_DECLARATIONS_PATH - 1) == 0)
    return 0;
  // The nodes above the service can be introspected.
  const std::string_view service{EVENT_SERVICE_PATH};
  // A node is a prefix of the service's path that ends at a whole element: for a service at
  // "/a/bc", "/a" is one and "/a/b" is not. "/" needs its own test because no slash follows it.
  // The service's full path has returned above, so the index stays inside the text.
  const bool node = std::strcmp(path, "/") == 0 ||
                    (service.rfind(path, 0) == 0 && service[std::strlen(path)] == '/');
  if (node && sd_bus_message_is_method_call(call, "org.freedesktop.DBus.Introspectable", nullptr)) return 0;
  return answer_error(call, SD_BUS_ERROR_UNKNOWN_OBJECT, std::string{"There is no object at "} + path);
}

int on_declaration_message(sd_bus_message *call, void *surface, sd_bus_error *) {
  return static_cast<BusSurface *>(surface)->precheck_declaration(call);
}

// What find() stores in *found comes back to eventd_get_property() as its userdata: the
// Declaration, not the surface.
int on_find(sd_bus *, const char *path, const char *, void *surface, void **found, sd_bus_error *) {
  return static_cast<const BusSurface *>(surface)->find(path, found);
}

int on_enumerate(sd_bus *, const char *, void *surface, char ***nodes, sd_bus_error *) {
  return static_cast<const BusSurface *>(surface)->enumerate(nodes);
}

}  // namespace

std::unique_ptr<BusSurface> BusSurface::create(sd_bus *bus, const Limits &limits, int *error) {
  // On the heap from the start, because registration hands its address to sd-bus as userdata and
  // the object must not move after that.
  std::unique_ptr<BusSurface> surface{new BusSurface{bus, limits}};
  *error = surface->register_service();
  // A surface registered only in part is destroyed on this return, so the caller gets either a
  // complete one or nullptr with a negative *error.
  if (*error < 0) return nullptr;
  return surface;
}

BusSurface::BusSurface(sd_bus *bus, const Limits &limits)
    : bus_{bus}, registry_{limits}, peers_{limits.pending_calls} {}

int BusSurface::register_service() {
  sd_bus_slot *slot = nullptr;
  // slot is read once the call that sets it has returned.
  const auto keep = [this, &slot](int r) {
    // The registration lives as long as its slot, so the slots are collected in slots_ until
    // shut_down().
    if (r >= 0) slots_.emplace_back(slot);
    return r;
  };
  // Departures first: no call may be accepted from a peer whose leaving
  // could go unseen.
  int r = keep(sd_bus_match_signal(bus_, &slot, bus_name, bus_path, bus_name, "NameOwnerChanged",
                                   on_name_owner_changed, this));
  if (r < 0) return r;
  // sd-bus runs a path's plain callback before its vtables, which lets precheck() see a call
  // before the method handlers do.
  if ((r = keep(sd_bus_add_object(bus_, &slot, EVENT_SERVICE_PATH, on_service_message, this))) < 0) return r;
  // This fallback is tried for the service's and the declarations' paths too, which is why
  // on_any_message() returns 0 for them.
  if ((r = keep(sd_bus_add_fallback(bus_, &slot, "/", on_any_message, this))) < 0) return r;
  if ((r = keep(sd_bus_add_object_vtable(bus_, &slot, EVENT_SERVICE_PATH, EVENT_SERVICE_INTERFACE,
                                         eventd_service_vtable, this))) < 0)
    return r;
  if ((r = keep(sd_bus_add_object_manager(bus_, &slot, EVENT_SERVICE_PATH))) < 0) return r;
  r = keep(sd_bus_add_fallback(bus_, &slot, EVENT_SERVICE_DECLARATIONS_PATH, on_declaration_message, this));
  if (r < 0) return r;
  if ((r = keep(sd_bus_add_fallback_vtable(bus_, &slot, EVENT_SERVICE_DECLARATIONS_PATH,
                                           EVENT_SERVICE_DECLARATION_INTERFACE, eventd_declaration_vtable, on_find,
                                           this))) < 0)
    return r;
  // A fallback serves paths without listing them; the enumerator names the live declarations when
  // the tree is introspected.
  return keep(sd_bus_add_node_enumerator(bus_, &slot, EVENT_SERVICE_DECLARATIONS_PATH, on_enumerate, this));
}

void BusSurface::shut_down() {
  peers_.clear();  // their callers get no answer: the service is going away
  // Dropping the requests also cancels the credentials calls still under way, so no reply can
  // arrive for a request that is gone.
  requests_.clear();
  slots_.clear();
}

// Every call to the service object passes here first: GetManagedObjects
// lists only the declarations' own interface, and a service method with
// the wrong arguments is told what it takes.
int BusSurface::precheck(sd_bus_message *call) {
  if (sd_bus_message_is_method_call(call, EVENT_SERVICE_OBJECT_MANAGER_INTERFACE, "GetManagedObjects"))
    return managed_objects(call);
  if (!sd_bus_message_is_method_call(call, EVENT_SERVICE_INTERFACE, nullptr))
    return interface_answer(call, service_interfaces);
  const char *const takes = signature_of(sd_bus_message_get_member(call));
  const char *const given = sd_bus_message_get_signature(call, true);
  // A null takes, for a member not in the table, has to be caught first: strcmp() cannot be given
  // a null pointer. sd-bus answers that call.
  if (takes == nullptr || std::strcmp(takes, given) == 0) return 0;
  const std::string message = std::string{sd_bus_message_get_member(call)} + " takes (" + takes + "), not (" +
                              given + ")";
  refuse(call, error_invalid_args, message.c_str());
  return 1;
}

// Every call below declarations/ passes here first (which makes sd-bus
// take the path for an object): a path that is no live declaration is
// none.
int BusSurface::precheck_declaration(sd_bus_message *call) {
  const char *const path = sd_bus_message_get_path(call);
  // The parent path is no declaration, but it exists as a node, so sd-bus keeps answering for it,
  // for example when it is introspected.
  if (std::strcmp(path, EVENT_SERVICE_DECLARATIONS_PATH) == 0) return 0;
  // Tested before the interface, so a call to a withdrawn declaration gets UnknownObject even when
  // its interface is wrong as well.
  if (registry_.find(path_id(path)) == nullptr)
    return answer_error(call, SD_BUS_ERROR_UNKNOWN_OBJECT, std::string{"There is no declaration at "} + path);
  return interface_answer(call, declaration_interfaces);
}

int BusSurface::managed_objects(sd_bus_message *call) {
  // GetManagedObjects takes no arguments; a call that brings some is left to sd-bus to refuse.
  if (!std::string_view{sd_bus_message_get_signature(call, true)}.empty()) return 0;
  sd_bus_message *made = nullptr;
  int r = sd_bus_message_new_method_return(call, &made);
  if (r < 0) return r;
  const SdBusMessagePtr reply{made};
  r = sd_bus_message_open_container(made, 'a', "{oa{sa{sv}}}");
  // append_object() adds one dictionary entry per declaration; with no declarations the reply is
  // an empty array and not an error.
  for (const auto &[id, declaration] : registry_.declarations()) r = r < 0 ? r : append_object(made, declaration);
  r = r < 0 ? r : sd_bus_message_close_container(made);
  r = r < 0 ? r : sd_bus_send(bus_, made, nullptr);
  return r < 0 ? r : 1;
}

int BusSurface::find(const char *path, void **found) const {
  const Declaration *const declaration = registry_.find(path_id(path));
  // 0 tells sd-bus that there is no object at the path, 1 that *found holds it.
  if (declaration == nullptr) return 0;
  *found = const_cast<Declaration *>(declaration);  // sd-bus's userdata is not const
  return 1;
}

int BusSurface::enumerate(char ***nodes) const {
  // sd-bus releases the list with free(), hence calloc() and strdup() and not new. The extra
  // element stays zero and ends the list: three declarations take four pointers.
  char **const paths = static_cast<char **>(std::calloc(registry_.declarations().size() + 1, sizeof(char *)));
  if (paths == nullptr) return -ENOMEM;
  std::size_t count = 0;
  for (const auto &[id, declaration] : registry_.declarations()) {
    paths[count] = strdup(DeclarationPath{id}.c_str());
    if (paths[count] == nullptr) {
      // Nothing has been handed to sd-bus yet, so the copies made so far are freed here. count is
      // the index of the copy that failed, so the loop stops just before it.
      for (std::size_t i = 0; i < count; ++i) std::free(paths[i]);
      std::free(paths);
      return -ENOMEM;
    }
    ++count;
  }
  *nodes = paths;  // sd-bus frees them
  return 0;
}

// A call to the service: run now if its peer is known, else it waits.
int BusSurface::call(sd_bus_message *call, Method method) {
  const char *const sender = sd_bus_message_get_sender(call);
  if (sender == nullptr) {  // a peer-to-peer connection: not a bus
    refuse(call, error_access_denied, "no sender");
    return 1;
  }
  const std::string peer{sender};
  if (const Credentials *const known = peers_.known(peer)) {
    run(call, method, peer, *known);
    // Handled, whatever became of the method: a refusal has been sent as a reply of its own.
    return 1;
  }
  // The added reference keeps the message alive after this callback returns, for as long as the
  // call waits.
  Waiting waiting{SdBusMessagePtr{sd_bus_message_ref(call)}, method};
  switch (peers_.admit(peer, waiting)) {
    case Admission::ask: ask_credentials(peer); break;
    case Admission::full: refuse(call, too_many_waiting(registry_.limits().pending_calls)); break;
    // Nothing to do now: credentials() runs a queued call once the bus has answered, and a known
    // peer was served above.
    case Admission::run:
    case Admission::queued: break;
  }
  return 1;
}

void BusSurface::run(sd_bus_message *call, Method method, const std::string &sender,
                     const Credentials &credentials) {
  // Only declare() needs the credentials, because they are kept with the declaration. The others
  // give the registry the caller's bus name and the id.
  switch (method) {
    case Method::declare: return declare(call, sender, credentials);
    case Method::send: return send(call, sender);
    case Method::send_batch: return send_batch(call, sender);
    case Method::undeclare: return undeclare(call, sender);
  }
}

// Asked of the bus, never of the caller; the answer comes on the loop.
void BusSurface::ask_credentials(const std::string &peer) {
  // sd-bus gets a plain pointer to the request, so the request needs an address that stays the
  // same until the reply. The map takes over the pointer below without moving the object.
  auto request = std::make_unique<CredentialsRequest>(CredentialsRequest{this, peer, nullptr});
  sd_bus_slot *slot = nullptr;
  const int r = sd_bus_call_method_async(bus_, &slot, bus_name, bus_path, bus_name, "GetConnectionCredentials",
                                         on_credentials, request.get(), "s", peer.c_str());
  if (r < 0) {
    g_warning("cannot ask the bus for the credentials of %s: %s", peer.c_str(), std::strerror(-r));
    // No reply will come to release the calls parked for this peer, so they are refused now and
    // not left waiting.
    return refuse_waiting(peer, error_failed, "the service cannot ask the bus for the caller's credentials");
  }
  // Ties the pending call to the request: erasing the request releases the slot, and with it
  // sd-bus's pointer to the request.
  request->slot.reset(slot);
  requests_[peer] = std::move(request);
}

int BusSurface::credentials(sd_bus_message *reply, const std::string &peer) {
  Credentials credentials;
  const bool told = read_credentials(reply, &credentials);
  const std::string name = peer;  // the request, which holds peer, goes now
  requests_.erase(name);
  if (!told) {
    // Null when the reply was no error but lacked the uid; the warning then ends without a reason.
    const sd_bus_error *const error = sd_bus_message_get_error(reply);
    g_warning("refusing the calls of %s: the bus does not tell its uid%s%s", name.c_str(),
              error != nullptr ? ": " : "", error != nullptr && error->message != nullptr ? error->message : "");
    refuse_waiting(name, error_access_denied, "the bus does not tell the caller's uid");
    return 1;
  }
  g_debug("peer %s: uid %u, pid %u", name.c_str(), credentials.uid, credentials.pid);
  // The parked calls now go through the same run() as those of a peer already known.
  for (Waiting &waiting : peers_.arrived(name, credentials))
    run(waiting.call.get(), waiting.method, name, credentials);
  return 1;
}

void BusSurface::refuse_waiting(const std::string &peer, const char *error, const char *message) {
  for (Waiting &waiting : peers_.refused(peer)) refuse(waiting.call.get(), error, message);
}

void BusSurface::declare(sd_bus_message *call, const std::string &sender, const Credentials &credentials) {
  Layout layout;
  // layout only views the text of call, so it is valid no longer than the message. Stopping past a
  // bound is not negative and goes on to the registry, which refuses it with its own message.
  if (const int r = read_layout(call, registry_.bounds(), &layout); r < 0) return refuse(call, unreadable(r));
  const Declaration *declared = nullptr;
  if (const Outcome outcome = registry_.declare(sender, credentials, layout, &declared); !outcome)
    return refuse(call, outcome);
  // Copied, so that nothing below needs declared, which is no longer valid once undeclare() has
  // removed the declaration.
  const DeclarationId id = declared->id;
  const DeclarationPath path{id};
  // The registry must hold the declaration by now, since sd-bus looks it up through find() to fill
  // in the properties. The signal is queued before the reply, so a caller that watches the objects
  // sees InterfacesAdded first.
  const int r = sd_bus_emit_interfaces_added(bus_, path.c_str(), EVENT_SERVICE_DECLARATION_INTERFACE, nullptr);
  if (r < 0) {
    g_warning("cannot announce declaration %u: %s", id, std::strerror(-r));
    Declaration withdrawn;
    // Taken back, so that a caller who was refused leaves no unannounced declaration behind.
    registry_.undeclare(sender, id, &withdrawn);
    return refuse(call, failed(r));
  }
  g_debug("%s declared %u with %zu keys", sender.c_str(), id, layout.size());
  sd_bus_reply_method_return(call, "uo", id, path.c_str());
}

void BusSurface::undeclare(sd_bus_message *call, const std::string &sender) {
  std::uint32_t id = 0;
  if (const int r = sd_bus_message_read_basic(call, 'u', &id); r < 0) return refuse(call, failed(r));
  Declaration withdrawn;
  if (const Outcome outcome = registry_.undeclare(sender, id, &withdrawn); !outcome) return refuse(call, outcome);
  // Announced from the copy in withdrawn, because the registry no longer has the declaration, and
  // queued ahead of the reply.
  withdraw(withdrawn);
  g_debug("%s undeclared %u", sender.c_str(), id);
  sd_bus_reply_method_return(call, nullptr);
}

// a{ss} into values_, viewing the message's text.
Outcome BusSurface::read_values(sd_bus_message *call) {
  // Entries from an earlier call point into a message that may be gone, so they are dropped before
  // anything else.
  values_.clear();
  int r = sd_bus_message_enter_container(call, 'a', "{ss}");
  // Entering returns 0 once the array has no more entries, which ends the loop without an error. A
  // negative result ends it too and is told apart below, where it skips leaving the array.
  while (r > 0 && (r = sd_bus_message_enter_container(call, 'e', "ss")) > 0) {
    Entry entry{nullptr, nullptr};
    if ((r = sd_bus_message_read_basic(call, 's', &entry.key)) < 0 ||
        (r = sd_bus_message_read_basic(call, 's', &entry.value)) < 0 || (r = sd_bus_message_exit_container(call)) < 0)
      break;
    values_.push_back(entry);
  }
  if (r >= 0) r = sd_bus_message_exit_container(call);
  return r < 0 ? unreadable(r) : Outcome{};
}

// The hot path: one event, queued before the reply that follows.
void BusSurface::send(sd_bus_message *call, const std::string &sender) {
  std::uint32_t id = 0;
  if (const int r = sd_bus_message_read_basic(call, 'u', &id); r < 0) return refuse(call, failed(r));
  if (Outcome read = read_values(call); !read) return refuse(call, read);
  // compose() appends to event_, which read_batch() relies on, so a single event has to start from
  // an empty list.
  event_.clear();
  const Declaration *from = nullptr;
  if (Outcome outcome = registry_.compose(sender, id, values_, &event_, &from); !outcome)
    return refuse(call, outcome);
  if (Outcome emitted = emit_event(*from, event_.data(), event_.size()); !emitted) return refuse(call, emitted);
  sd_bus_reply_method_return(call, nullptr);
}

// What the batch's Sends would do: every event is read and checked first,
// those that pass are emitted in order, those refused are named in the
// reply. A batch that cannot be read emits nothing.
void BusSurface::send_batch(sd_bus_message *call, const std::string &sender) {
  if (Outcome read = read_batch(call, sender); !read) return refuse(call, read);
  emit_batch();
  reply_batch(call);
}

Outcome BusSurface::read_batch(sd_bus_message *call, const std::string &sender) {
  event_.clear();
  batch_.clear();
  batch_refused_.clear();
  std::uint32_t count = 0;
  int r = sd_bus_message_enter_container(call, 'a', "(ua{ss})");
  // Runs for one event past the maximum, so that count can tell a full batch from one that is too
  // long; events after that one are not read.
  while (r >= 0 && count <= EVENT_SERVICE_BATCH_MAX_EVENTS) {
    if ((r = sd_bus_message_enter_container(call, 'r', "ua{ss}")) <= 0) break;
    std::uint32_t id = 0;
    if ((r = sd_bus_message_read_basic(call, 'u', &id)) < 0) break;
    if (Outcome read = read_values(call); !read) return read;
    if ((r = sd_bus_message_exit_container(call)) < 0) break;
    // Points into the registry and is kept in batch_ until emit_batch(). No declaration comes or
    // goes in between, as both steps run within one send_batch().
    const Declaration *from = nullptr;
    // The event's entries are those from begin up to the new size: with 5 entries held and 3
    // added, 5 up to but not including 8. Offsets are kept and not pointers, because event_ can
    // move its storage as it grows.
    const std::size_t begin = event_.size();
    if (Outcome outcome = registry_.compose(sender, id, values_, &event_, &from); !outcome)
      batch_refused_.emplace_back(count, std::move(outcome));
    else
      batch_.push_back(Batched{count, from, begin, event_.size()});
    // Refused events count too, so the index in the reply is the event's place in the caller's
    // batch.
    ++count;
  }
  if (r < 0) return unreadable(r);
  // A batch that is too long is refused as a whole, although its first events have been composed:
  // none of them has been emitted yet.
  if (count > EVENT_SERVICE_BATCH_MAX_EVENTS)
    return Outcome{Refusal::limit_exceeded, "the batch has more than " + std::to_string(EVENT_SERVICE_BATCH_MAX_EVENTS) +
                                                " events: at most " + std::to_string(EVENT_SERVICE_BATCH_MAX_EVENTS) +
                                                " events per call"};
  return Outcome{};
}

// Once one cannot be queued, neither can those after it: each is refused.
void BusSurface::emit_batch() {
  for (std::size_t i = 0; i < batch_.size(); ++i) {
    const Batched &event = batch_[i];
    Outcome emitted = emit_event(*event.declaration, event_.data() + event.begin, event.end - event.begin);
    if (emitted) continue;
    // If the third of four events fails, the third and fourth are refused with the same outcome,
    // while the first two are already queued. The index noted is the one in the caller's batch,
    // not the position in batch_.
    for (std::size_t rest = i; rest < batch_.size(); ++rest) batch_refused_.emplace_back(batch_[rest].index, emitted);
    break;
  }
  // Refusals found while reading come before those from sending, so the indexes can be out of
  // order. If event 3 was refused on reading and sending failed from event 1 on, the list holds 3,
  // 1, 2 and is sorted to 1, 2, 3.
  std::sort(batch_refused_.begin(), batch_refused_.end(),
            [](const auto &a, const auto &b) { return a.first < b.first; });
}

void BusSurface::reply_batch(sd_bus_message *call) {
  // This reply is put together by hand, so the caller's wish for none is checked here and the work
  // is spared.
  if (sd_bus_message_get_expect_reply(call) == 0) return;
  sd_bus_message *made = nullptr;
  int r = sd_bus_message_new_method_return(call, &made);
  // If the reply could not be made, made is still null and r carries the error past each step to
  // the warning.
  const SdBusMessagePtr reply{made};
  r = r < 0 ? r : sd_bus_message_open_container(made, 'a', "(uss)");
  // Only refusals are listed, so an empty array tells the caller that all its events were queued.
  for (std::size_t i = 0; i < batch_refused_.size() && r >= 0; ++i) {
    const auto &[index, outcome] = batch_refused_[i];
    r = sd_bus_message_append(made, "(uss)", index, error_name(outcome.refusal), outcome.message.c_str());
  }
  r = r < 0 ? r : sd_bus_message_close_container(made);
  r = r < 0 ? r : sd_bus_send(bus_, made, nullptr);
  // The events are already queued and cannot be taken back, so a failed answer can only be logged.
  if (r < 0) g_warning("cannot answer a batch: %s", std::strerror(-r));
}

Outcome BusSurface::emit_event(const Declaration &declaration, const Entry *entries, std::size_t count) {
  const DeclarationPath path{declaration.id};
  sd_bus_message *made = nullptr;
  // The signal names no destination, so the bus delivers it to the connections whose match rules
  // fit.
  int r = sd_bus_message_new_signal(bus_, &made, path.c_str(), EVENT_SERVICE_DECLARATION_INTERFACE,
                                    EVENT_SERVICE_SIGNAL_EVENT);
  if (r < 0) return failed(r);
  const SdBusMessagePtr signal{made};
  r = sd_bus_message_append_basic(made, 'u', &declaration.id);
  r = r < 0 ? r : sd_bus_message_open_container(made, 'a', "{ss}");
  for (std::size_t i = 0; i < count && r >= 0; ++i) {
    r = sd_bus_message_open_container(made, 'e', "ss");
    r = r < 0 ? r : sd_bus_message_append_basic(made, 's', entries[i].key);
    r = r < 0 ? r : sd_bus_message_append_basic(made, 's', entries[i].value);
    r = r < 0 ? r : sd_bus_message_close_container(made);
  }
  r = r < 0 ? r : sd_bus_message_close_container(made);
  // Success means that the connection took the signal for sending, not that a listener has
  // received it.
  r = r < 0 ? r : sd_bus_send(bus_, made, nullptr);
  return r < 0 ? failed(r) : Outcome{};
}

int BusSurface::name_owner_changed(sd_bus_message *signal) {
  // sd-bus's match on the sender lets a unicast signal of a peer through.
  const char *const sender = sd_bus_message_get_sender(signal);
  // Only the bus itself can tell who left. A signal of the same name from a peer is ignored, or it
  // could withdraw declarations whose owner is still connected.
  if (sender == nullptr || std::strcmp(sender, bus_name) != 0) return 0;
  const char *name = nullptr;
  const char *old_owner = nullptr;
  const char *new_owner = nullptr;
  if (sd_bus_message_read(signal, "sss", &name, &old_owner, &new_owner) < 0) return 0;
  // A unique name that loses its owner is a connection that left.
  if (name[0] == ':' && new_owner[0] == '\0') peer_left(name);
  // 0 lets other matches on the same signal see it too.
  return 0;
}

void BusSurface::peer_left(const std::string &peer) {
  for (Waiting &waiting : peers_.left(peer)) refuse(waiting.call.get(), error_failed, "the caller left the bus");
  // A credentials reply still under way would be for a peer that is gone; erasing the request
  // cancels it.
  requests_.erase(peer);
  // The registry hands the removed declarations over, so they can be announced and counted after
  // they have left it.
  std::vector<Declaration> withdrawn = registry_.withdraw_all(peer);
  for (const Declaration &declaration : withdrawn) withdraw(declaration);
  // The declarations were made over one connection, so the uid and pid of the first hold for the
  // others.
  if (!withdrawn.empty())
    g_info("withdrew %zu declarations of %s (uid %u, pid %u): it left the bus", withdrawn.size(), peer.c_str(),
           withdrawn.front().credentials.uid, withdrawn.front().credentials.pid);
}

void BusSurface::withdraw(const Declaration &declaration) {
  const DeclarationPath path{declaration.id};
  const int r = sd_bus_emit_interfaces_removed(bus_, path.c_str(), EVENT_SERVICE_DECLARATION_INTERFACE, nullptr);
  // Only logged: the declaration has already left the registry, so there is nothing to undo.
  if (r < 0) g_warning("cannot announce the withdrawal of declaration %u: %s", declaration.id, std::strerror(-r));
}

}  // namespace eventd

// ---- The C entry points of bus_vtables.h --------------------------------

using eventd::BusSurface;
using eventd::Method;

// The four method handlers differ only in the Method they pass. A parked call keeps that value, so
// its method can still be run after the handler has returned.
int eventd_on_declare(sd_bus_message *call, void *surface, sd_bus_error *) {
  return static_cast<BusSurface *>(surface)->call(call, Method::declare);
}

int eventd_on_send(sd_bus_message *call, void *surface, sd_bus_error *) {
  return static_cast<BusSurface *>(surface)->call(call, Method::send);
}

int eventd_on_send_batch(sd_bus_message *call, void *surface, sd_bus_error *) {
  return static_cast<BusSurface *>(surface)->call(call, Method::send_batch);
}

int eventd_on_undeclare(sd_bus_message *call, void *surface, sd_bus_error *) {
  return static_cast<BusSurface *>(surface)->call(call, Method::undeclare);
}

// declaration is the object that on_find() found for the path, so it is not looked up again here.
int eventd_get_property(sd_bus *, const char *, const char *, const char *property, sd_bus_message *reply,
                        void *declaration, sd_bus_error *) {
  return eventd::append_property(reply, *static_cast<const eventd::Declaration *>(declaration), property);
}
