// A tray host's side of the session bus, for the window tests: owns
// org.kde.StatusNotifierWatcher and says that a host is registered, as a
// desktop panel does, taking every item that registers. Prints "ready" once
// the name is owned and runs until it is killed.
#include <gio/gio.h>

#include <cstdio>
#include <cstdlib>

namespace {

constexpr const char* kIntrospection = R"XML(
<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg name="service" type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
    <signal name="StatusNotifierItemUnregistered"><arg type="s"/></signal>
    <signal name="StatusNotifierHostRegistered"/>
  </interface>
</node>)XML";

// Both declared methods have no out arguments, so one empty reply completes either call. The
// registered service name is not kept and no signal is emitted.
void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant*,
             GDBusMethodInvocation* invocation, gpointer) {
    g_dbus_method_invocation_return_value(invocation, nullptr);
}

GVariant* on_get(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* property, GError**,
                 gpointer) {
    if (g_strcmp0(property, "IsStatusNotifierHostRegistered") == 0) return g_variant_new_boolean(TRUE);
    if (g_strcmp0(property, "ProtocolVersion") == 0) return g_variant_new_int32(0);
    // What is left is RegisteredStatusNotifierItems: length 0 gives an empty "as" value without
    // reading the null array, so the list stays empty even after an item has registered.
    return g_variant_new_strv(nullptr, 0);
}

const GDBusInterfaceVTable kVTable = {on_call, on_get, nullptr, {}};

// GLib calls this once the bus connection exists but before it requests the name, so the object is
// already exported when clients see the name appear.
void on_bus(GDBusConnection* bus, const gchar*, gpointer data) {
    auto* info = static_cast<GDBusNodeInfo*>(data);
    g_dbus_connection_register_object(bus, "/StatusNotifierWatcher", info->interfaces[0], &kVTable, nullptr, nullptr,
                                      nullptr);
}

void on_name(GDBusConnection*, const gchar*, gpointer) {
    std::printf("ready\n");
    // On a pipe stdout is block-buffered and the loop has no normal end, so without the flush a
    // waiting reader would not get "ready".
    std::fflush(stdout);
}

// Runs when the name is owned elsewhere, and also when no bus connection can be made; either way
// the process ends instead of waiting in the name's queue.
void on_lost(GDBusConnection*, const gchar*, gpointer) {
    std::fprintf(stderr, "the watcher's name is taken\n");
    std::_Exit(1);
}

}  // namespace

int main() {
    GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
    g_bus_own_name(G_BUS_TYPE_SESSION, "org.kde.StatusNotifierWatcher", G_BUS_NAME_OWNER_FLAGS_NONE, on_bus, on_name,
                   on_lost, info, nullptr);
    // The callbacks are dispatched by this loop, and nothing here quits it.
    g_main_loop_run(g_main_loop_new(nullptr, FALSE));
    return 0;
}
