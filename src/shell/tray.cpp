#include "shell/tray.hpp"

#include <gtk/gtk.h>
#include <gtk/gtkx.h>
#include <libayatana-appindicator/app-indicator.h>

#include <fmt/format.h>

#include <filesystem>

#include "platform/file.hpp"
#include "shell/page_assets.hpp"

namespace vexlo::shell {

namespace {

namespace fs = std::filesystem;

constexpr const char* kTrayId = "principal";
constexpr const char* kIconName = "vexlo-launcher";

// The page's icon is the window's icon; the tray needs it as a file.
std::optional<fs::path> write_icon_file() {
    const EmbeddedAsset* asset = find_asset("/assets/favicon.png");
    if (!asset) return std::nullopt;
    auto bytes = inflate_asset(*asset);
    if (!bytes) return std::nullopt;
    fs::path dir = fs::path(g_get_user_runtime_dir()) / "vexlo-launcher";
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return std::nullopt;
    fs::path file = dir / fmt::format("{}.png", kIconName);
    if (platform::write_file(file, *bytes)) return std::nullopt;
    return dir;
}

void on_open(GtkMenuItem*, gpointer data) { show_main_window(*static_cast<ShellApp*>(data)); }

void on_quit(GtkMenuItem*, gpointer data) {
    // The apps are processes of their own and keep running.
    g_application_quit(G_APPLICATION(static_cast<ShellApp*>(data)->gtk_app));
}

bool status_notifier_host_registered() {
    // A StatusNotifier item is drawn only by a host (a panel) registered with
    // the session's watcher; without one the icon exists but nobody shows it.
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (!bus) return false;
    GError* error = nullptr;
    GVariant* reply =
        g_dbus_connection_call_sync(bus, "org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher",
                                    "org.freedesktop.DBus.Properties", "Get",
                                    g_variant_new("(ss)", "org.kde.StatusNotifierWatcher",
                                                  "IsStatusNotifierHostRegistered"),
                                    G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NO_AUTO_START, 2000, nullptr, &error);
    g_object_unref(bus);
    if (!reply) {
        g_error_free(error);
        return false;
    }
    GVariant* value = nullptr;
    g_variant_get(reply, "(v)", &value);
    bool registered = value && g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN) && g_variant_get_boolean(value);
    if (value) g_variant_unref(value);
    g_variant_unref(reply);
    return registered;
}

bool icon_embedded_in_system_tray() {
    // Where no StatusNotifier watcher runs (panels such as tint2 or trayer
    // keep the older XEmbed system tray), the indicator falls back to a
    // GtkStatusIcon: an XEmbed plug that the tray manager of the screen
    // (the owner of _NET_SYSTEM_TRAY_S<n>) takes in, even when the manager
    // comes up after the launcher. It is the only plug the launcher has, and
    // it is embedded exactly while a tray shows it.
    GList* windows = gtk_window_list_toplevels();
    bool embedded = false;
    for (GList* w = windows; w && !embedded; w = w->next) {
        auto* widget = static_cast<GtkWidget*>(w->data);
        embedded = GTK_IS_PLUG(widget) && gtk_plug_get_embedded(GTK_PLUG(widget)) && gtk_widget_get_visible(widget);
    }
    g_list_free(windows);
    return embedded;
}

}  // namespace

bool build_tray(ShellApp& app, std::string& error) {
    GtkWidget* menu = gtk_menu_new();
    GtkWidget* open_item = gtk_menu_item_new_with_label("Abrir o launcher");
    GtkWidget* quit_item = gtk_menu_item_new_with_label("Sair");
    gtk_widget_set_name(open_item, "abrir");
    gtk_widget_set_name(quit_item, "sair");
    g_signal_connect(open_item, "activate", G_CALLBACK(on_open), &app);
    g_signal_connect(quit_item, "activate", G_CALLBACK(on_quit), &app);
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), open_item);
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), quit_item);
    gtk_widget_show_all(menu);

    AppIndicator* indicator = app_indicator_new(kTrayId, "", APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
    if (!indicator) {
        error = "não foi possível criar o ícone da bandeja";
        g_object_ref_sink(menu);
        g_object_unref(menu);
        return false;
    }
    app_indicator_set_title(indicator, "Vexlo Suite");
    if (auto dir = write_icon_file()) {
        app_indicator_set_icon_theme_path(indicator, dir->c_str());
        app_indicator_set_icon_full(indicator, kIconName, "Vexlo Suite");
    }
    app_indicator_set_menu(indicator, GTK_MENU(menu));
    app_indicator_set_status(indicator, APP_INDICATOR_STATUS_ACTIVE);
    app.tray = indicator;
    return true;
}

bool tray_can_be_seen() {
    // Asked at the moment it matters, since a panel may come up after the
    // launcher (an autostart at log-in) or go away while it runs.
    return status_notifier_host_registered() || icon_embedded_in_system_tray();
}

void show_main_window(ShellApp& app) {
    if (!app.window) return;
    gtk_widget_show(app.window);
    gtk_window_deiconify(GTK_WINDOW(app.window));
    gtk_window_present(GTK_WINDOW(app.window));
}

}  // namespace vexlo::shell
