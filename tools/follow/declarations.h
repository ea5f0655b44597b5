/* SPDX-License-Identifier: MIT */
// What a follower of the event service knows, as plain data: the
// declarations of the service's current owner, and whether a signal that
// claims to come from it is to be believed. No bus here, so that the rules
// can be checked on their own.
#ifndef CONFIGURATION_EVENT_FOLLOW_DECLARATIONS_H
#define CONFIGURATION_EVENT_FOLLOW_DECLARATIONS_H

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace follow {

// Key, value pairs in the order the bus gave them.
using Pairs = std::vector<std::pair<std::string, std::string>>;

// One key of a declaration's layout; unset strings are "".
struct LayoutEntry {
  std::string key;
  std::string value;
  bool fixed = false;
  std::string name_space;
  std::string key_nice_name;
  std::string value_nice_name;
  std::vector<std::string> tags;
};

struct Declaration {
  std::uint32_t id = 0;
  std::string path;
  std::string owner;  // the declaring connection's unique name
  std::uint32_t uid = 0;
  std::uint32_t pid = 0;
  std::vector<LayoutEntry> layout;
  // The fixed values of "service", "object" and "interface" ("" if absent).
  std::string service;
  std::string object;
  std::string interface;
};

// Fills service, object and interface from the layout's fixed values.
void read_source(Declaration &declaration);

// Whether path is one of the service's declaration objects.
bool is_declaration_path(const std::string &path);

// The owner's declarations by object path.
class DeclarationTable {
 public:
  struct Added {
    std::optional<Declaration> replaced;  // another declaration that had the path
    const Declaration *declared = nullptr;  // null: already known as it is
  };
  Added add(Declaration declaration);
  std::optional<Declaration> remove(const std::string &path);
  // Every declaration, in id order; the table is empty after.
  std::vector<Declaration> take_all();
  const Declaration *find(const std::string &path) const;
  bool empty() const noexcept { return by_path_.empty(); }

 private:
  std::map<std::string, Declaration> by_path_;
};

// Declarations are made in id order; a listing has its own order.
void sort_by_id(std::vector<Declaration> &declarations);

// Why a signal of member on path from sender is not the service's, given
// owner, the current owner of its name ("" for none); "" when it is.
std::string sender_problem(const std::string &owner, const std::string &sender, const std::string &member,
                           const std::string &path);

// An Event that passed sender_problem: the declaration it belongs to, or
// the reason to ignore it.
struct EventCheck {
  const Declaration *declaration = nullptr;
  std::string problem;
};
EventCheck check_event(const DeclarationTable &table, const std::string &path, std::uint32_t id);

}  // namespace follow

#endif  // CONFIGURATION_EVENT_FOLLOW_DECLARATIONS_H
