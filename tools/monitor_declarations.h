// What configuration-event monitor knows of the event service's
// declarations, and what it makes of the object manager's data and of each
// event: the lines to print, or a warning and nothing. No I/O; the caller
// has already checked that the data comes from the service's owner.
#ifndef CONFIGURATION_EVENT_TOOL_MONITOR_DECLARATIONS_H
#define CONFIGURATION_EVENT_TOOL_MONITOR_DECLARATIONS_H

#include "monitor_output.h"

#include <glib.h>

#include <map>
#include <string>

namespace configuration_event_tool {

class Declarations {
 public:
  explicit Declarations(bool json) noexcept : json_(json) {}

  // GetManagedObjects' a{oa{sa{sv}}}: the declarations not known yet, in id order.
  std::string listed(GVariant *objects);
  // The parameters of InterfacesAdded and InterfacesRemoved.
  std::string added(GVariant *parameters);
  std::string removed(GVariant *parameters);
  // The parameters of an Event on path: printed only when path is a known
  // declaration and the event carries its id.
  std::string event(const std::string &path, GVariant *parameters);
  // The service went away; event numbers go on.
  void clear() noexcept { by_path_.clear(); }

 private:
  std::string add(const std::string &path, monitor_output::Source source);

  bool json_;
  std::map<std::string, monitor_output::Source> by_path_;
  guint64 events_ = 0;
};

}  // namespace configuration_event_tool

#endif  // CONFIGURATION_EVENT_TOOL_MONITOR_DECLARATIONS_H
