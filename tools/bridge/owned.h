/* SPDX-License-Identifier: MIT */
// The tools' GLib ownership (tools/common/glib_owned.h), named in the
// bridge's namespace.
#ifndef CONFIGURATION_EVENT_BRIDGE_OWNED_H
#define CONFIGURATION_EVENT_BRIDGE_OWNED_H

#include "glib_owned.h"  // tools/common

namespace bridge {

using tools_common::CharPtr;
using tools_common::ErrorPtr;
using tools_common::free_text;
using tools_common::HashTablePtr;
using tools_common::KeyFilePtr;
using tools_common::LoopPtr;
using tools_common::Owned;
using tools_common::Releaser;
using tools_common::SourceId;
using tools_common::SourcePtr;
using tools_common::VariantPtr;

}  // namespace bridge

#endif  // CONFIGURATION_EVENT_BRIDGE_OWNED_H
