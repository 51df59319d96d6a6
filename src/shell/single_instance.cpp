#include "shell/single_instance.hpp"

#include <gio/gio.h>

namespace shell {
namespace {

constexpr const char* kInterface = "org.SingleInstance.DBus";
constexpr const char* kIntrospection =
    "<node><interface name='org.SingleInstance.DBus'>"
    "<method name='ExecuteCallback'><arg type='as' name='argv' direction='in'/>"
    "<arg type='s' name='cwd' direction='in'/></method>"
    "</interface></node>";

// The running copy's callback; lives until the program ends.
std::function<void(std::vector<std::string>, std::string)>* g_callback = nullptr;

void on_method_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                    GVariant* parameters, GDBusMethodInvocation* invocation, gpointer) {
  if (g_strcmp0(method, "ExecuteCallback") != 0 || !g_variant_is_of_type(parameters, G_VARIANT_TYPE("(ass)"))) {
    g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD, "unknown method");
    return;
  }
  GVariantIter* iter = nullptr;
  const gchar* cwd = nullptr;
  g_variant_get(parameters, "(as&s)", &iter, &cwd);
  std::vector<std::string> argv;
  const gchar* arg = nullptr;
  while (g_variant_iter_next(iter, "&s", &arg)) argv.emplace_back(arg);
  g_variant_iter_free(iter);
  std::string folder = cwd ? cwd : "";
  g_dbus_method_invocation_return_value(invocation, nullptr);
  if (g_callback) (*g_callback)(std::move(argv), std::move(folder));
}

const GDBusInterfaceVTable kVTable = {on_method_call, nullptr, nullptr, {}};

std::string error_text(GError* error) {
  std::string text = error ? error->message : "unknown error";
  g_clear_error(&error);
  return text;
}

}  // namespace

SingleInstanceNames single_instance_names(std::string_view identifier) {
  SingleInstanceNames names;
  names.bus_name = std::string(identifier) + ".SingleInstance";
  names.object_path = "/";
  for (char c : identifier) names.object_path.push_back(c == '.' ? '/' : c == '-' ? '_' : c);
  return names;
}

runtime::Result<InstanceClaim> claim_single_instance(
    std::string_view identifier, const std::vector<std::string>& argv, const std::string& cwd,
    std::function<void(std::vector<std::string>, std::string)> on_second_launch) {
  const SingleInstanceNames names = single_instance_names(identifier);
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!bus) return runtime::fail("no session bus reachable: " + error_text(error));

  // Serve the method before owning the name, so that a copy that finds the name can call at once.
  GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kIntrospection, &error);
  if (!info) return runtime::fail(error_text(error));
  g_callback = new std::function<void(std::vector<std::string>, std::string)>(std::move(on_second_launch));
  guint registration = g_dbus_connection_register_object(bus, names.object_path.c_str(),
                                                         g_dbus_node_info_lookup_interface(info, kInterface), &kVTable,
                                                         nullptr, nullptr, &error);
  g_dbus_node_info_unref(info);
  if (registration == 0) return runtime::fail(error_text(error));

  constexpr guint32 kDoNotQueue = 4;  // no replacement allowed, no waiting in line
  GVariant* reply = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", "RequestName",
                                                g_variant_new("(su)", names.bus_name.c_str(), kDoNotQueue),
                                                G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
  if (!reply) return runtime::fail("cannot claim " + names.bus_name + ": " + error_text(error));
  guint32 result = 0;
  g_variant_get(reply, "(u)", &result);
  g_variant_unref(reply);
  constexpr guint32 kPrimaryOwner = 1, kAlreadyOwner = 4;
  if (result == kPrimaryOwner || result == kAlreadyOwner) return InstanceClaim{InstanceRole::kFirst, {}};

  // Another copy owns the name: hand our launch over to it.
  g_dbus_connection_unregister_object(bus, registration);
  GVariantBuilder args;
  g_variant_builder_init(&args, G_VARIANT_TYPE("as"));
  for (const auto& a : argv) g_variant_builder_add(&args, "s", a.c_str());
  GVariant* done = g_dbus_connection_call_sync(bus, names.bus_name.c_str(), names.object_path.c_str(), kInterface,
                                               "ExecuteCallback", g_variant_new("(ass)", &args, cwd.c_str()), nullptr,
                                               G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
  if (!done) return InstanceClaim{InstanceRole::kHandOverFailed, error_text(error)};
  g_variant_unref(done);
  return InstanceClaim{InstanceRole::kHandedOver, {}};
}

}  // namespace shell
