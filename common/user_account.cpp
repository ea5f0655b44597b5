// SPDX-License-Identifier: MIT
#include "user_account.h"

#include <pwd.h>
#include <unistd.h>

namespace program_account {
namespace {

// Both lookups ask getpwuid() about the effective uid and copy the name out at once, because later
// calls may overwrite its static entry; without an entry the number stands in.
std::string uid_text(uid_t uid) { return "uid " + std::to_string(uid); }

}  // namespace

std::string login_name() {
  const uid_t uid = geteuid();
  const struct passwd *const entry = getpwuid(uid);
  return entry != nullptr ? entry->pw_name : uid_text(uid);
}

std::string described() {
  const uid_t uid = geteuid();
  const struct passwd *const entry = getpwuid(uid);
  return entry != nullptr ? std::string{entry->pw_name} + " (" + uid_text(uid) + ")" : uid_text(uid);
}

}  // namespace program_account
