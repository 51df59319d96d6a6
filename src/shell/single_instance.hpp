// One running copy per desktop session, over the user's session bus. The first copy owns the
// name "<identifier>.SingleInstance" (no replacement, no queueing) and serves
// "org.SingleInstance.DBus.ExecuteCallback(as argv, s cwd)" at "/<identifier with . as / and
// - as _>"; a later copy calls that method with its own arguments and working folder and ends.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/error.hpp"

namespace shell {

struct SingleInstanceNames {
  std::string bus_name;
  std::string object_path;
};
SingleInstanceNames single_instance_names(std::string_view identifier);

enum class InstanceRole {
  kFirst,           // this copy owns the name; the callback runs for each later launch
  kHandedOver,      // another copy runs and was called; this copy must end with status 0
  kHandOverFailed,  // another copy owns the name but the call to it failed; this copy must
                    // still end with status 0, or two copies would share one configuration
};

struct InstanceClaim {
  InstanceRole role = InstanceRole::kFirst;
  std::string failure;  // kHandOverFailed: why the call to the running copy failed
};

// Claims the name or hands over to the copy that has it. `on_second_launch` is called on the main
// thread's loop with the later copy's arguments and working folder. Fails when no session bus is
// reachable or the bus refuses; the caller reports that and runs without the guard.
runtime::Result<InstanceClaim> claim_single_instance(
    std::string_view identifier, const std::vector<std::string>& argv, const std::string& cwd,
    std::function<void(std::vector<std::string>, std::string)> on_second_launch);

}  // namespace shell
