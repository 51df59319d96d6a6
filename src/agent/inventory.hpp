// The node's inventory for the relay and the ping task.
#pragma once

#include <string>
#include <vector>

#include "agent/session.hpp"
#include "hardware/hardware.hpp"

namespace agent {

// Everything the node tells the relay about itself, collected afresh at every call from its
// sources run side by side (engine capabilities, engine inventory, live transcription support,
// host description, plug-ins, graph worker); never fails.
runtime::Task<Inventory> collect_inventory(const zivodov::Engine& engine, std::vector<std::string> models,
                                           hardware::Machine machine = {});
// The same, over as soon as `limit` has passed or `stop` is cancelled: the engine's runs still
// going are killed and a source that has not answered gives the value of a source that failed
// (the configured ids, no plug-in, an inventory that failed, the fixed host values, nothing else).
runtime::Task<Inventory> collect_inventory(const zivodov::Engine& engine, std::vector<std::string> models,
                                           hardware::Machine machine, runtime::CancelToken stop,
                                           std::chrono::milliseconds limit);

// The inventory from the application's source (tests may replace it), else `collect_inventory`
// on the application's machine within the application's limit, over early once `stop` is
// cancelled.
runtime::Task<Inventory> inventory_of(const AgentServices& app, std::vector<std::string> models,
                                      runtime::CancelToken stop);

// The current UTC time as RFC 3339 text with a "+00:00" offset and a fraction of 3, 6 or 9
// digits, the fewest that show the sub-second part exactly (none when it is zero).
std::string rfc3339_utc(runtime::SystemTime t);

// The ping task of one connection: a "ping" with a telemetry sample at once and then every 20 s
// on a fixed schedule (overdue ticks fire one after the other). Ends when the queue is closed or
// a ping cannot be encoded.
runtime::Task<void> send_pings(OutboundSender outbound, std::shared_ptr<runtime::Clock> clock,
                               hardware::Machine machine = {});

// The machine's host name, when it can be read and is valid UTF-8.
std::optional<std::string> host_name();

}  // namespace agent
