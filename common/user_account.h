// SPDX-License-Identifier: MIT
// The user a bus judges this process as, for messages about its policy.
#ifndef CONFIGURATION_EVENT_PROGRAM_USER_ACCOUNT_H
#define CONFIGURATION_EVENT_PROGRAM_USER_ACCOUNT_H

#include <string>

namespace program_account {

// The effective uid's login name, or "uid N" when the user database has none.
std::string login_name();

// "NAME (uid N)", or "uid N".
std::string described();

}  // namespace program_account

#endif  // CONFIGURATION_EVENT_PROGRAM_USER_ACCOUNT_H
