/*
 * Carries out the page's "plugin:..." calls and sends every result back through deliver_answer
 * under the id the call came with. Quick operations answer before run_shell_operation returns. The
 * file picker, the file manager request and the updater finish later, so each carries the app
 * pointer and the id along in a heap struct or a lambda. Arguments are checked before anything
 * opens, and a bad one becomes a failed answer. GTK and the deliveries stay on the main thread.
 */
#include "shell/shell_operations.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <fmt/format.h>

#include <filesystem>

#include "commands/args.hpp"
#include "core/app_identity.hpp"
#include "core/json.hpp"
#include "shell/permissions.hpp"
#include "shell/restart.hpp"
#include "shell/web_window.hpp"
#include "supervise/housekeeping.hpp"
#include "updater/updater_operations.hpp"

namespace vexlo::shell {

namespace {

namespace fs = std::filesystem;

// Compact JSON on one line. File names on Linux may hold bytes that are not UTF-8; the replace
// handler swaps those for U+FFFD, where the default handler would throw.
std::string json_text(const core::Json& v) { return v.dump(-1, ' ', false, core::Json::error_handler_t::replace); }

// Allocated by pick and freed by on_picker_response, it keeps the call's id while the dialog is
// open.
struct PickerCall {
    ShellApp* app;
    uint64_t id;
};

// Cancelling or closing the dialog is not a failure: the answer stays null, and only an accepted
// choice turns it into the path.
void on_picker_response(GtkNativeDialog* dialog, gint response, gpointer data) {
    std::unique_ptr<PickerCall> call(static_cast<PickerCall*>(data));
    core::Json answer = nullptr;
    if (response == GTK_RESPONSE_ACCEPT) {
        if (char* path = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog))) {
            answer = std::string(path);
            g_free(path);
        }
    }
    deliver_answer(*call->app, call->id, commands::ok_answer(json_text(answer)));
    // Drops the reference pick got from gtk_file_chooser_native_new; GTK does not own native
    // dialogs, so without this each pick would leak one.
    g_object_unref(dialog);
}

// All three arguments are read before the dialog exists, so an early failure has nothing to
// release. Once shown, on_picker_response gives the answer.
void pick(ShellApp& app, uint64_t id, const commands::ArgReader& args) {
    auto directory_arg = args.opt_bool("directory");
    auto fail = [&](const core::Error& e) { deliver_answer(app, id, commands::failed_answer(e)); };
    if (!directory_arg) return fail(directory_arg.error());
    auto title_arg = args.opt_string("title");
    if (!title_arg) return fail(title_arg.error());
    auto start = args.opt_string("defaultPath");
    if (!start) return fail(start.error());
    const bool directory = directory_arg->value_or(false);
    // Without a title the text follows the mode: directory true gives "Escolher pasta", false or
    // absent gives "Escolher arquivo".
    std::string title = title_arg->value_or(directory ? "Escolher pasta" : "Escolher arquivo");
    GtkFileChooserNative* dialog =
        gtk_file_chooser_native_new(title.c_str(), app.window ? GTK_WINDOW(app.window) : nullptr,
                                    directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN,
                                    nullptr, nullptr);
    if (*start) gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(dialog), (*start)->c_str());
    auto* call = new PickerCall{&app, id};
    g_signal_connect(dialog, "response", G_CALLBACK(on_picker_response), call);
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
}

// Keeps the path as well as the id, because the fallback in on_show_items still needs its folder.
struct RevealCall {
    ShellApp* app;
    uint64_t id;
    fs::path path;
};

void on_show_items(GObject* source, GAsyncResult* result, gpointer data) {
    std::unique_ptr<RevealCall> call(static_cast<RevealCall*>(data));
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
    if (reply) {
        g_variant_unref(reply);
        deliver_answer(*call->app, call->id, commands::ok_answer("null"));
        return;
    }
    // A null reply means GLib has set error. Its text is dropped, since the answer reports how the
    // fallback went.
    g_error_free(error);
    // No file manager on the bus: open the folder instead.
    auto opened =
        supervise::open_folder(call->path.parent_path(), call->app->handle.setting<supervise::DesktopOpener>());
    deliver_answer(*call->app, call->id,
                   opened ? commands::ok_answer("null") : commands::failed_answer(opened.error()));
}

// Asks the desktop's file manager to select the item. With no session bus, or when that call
// fails, the parent folder is opened instead: for /home/ana/notas/a.txt that is /home/ana/notas.
void reveal(ShellApp& app, uint64_t id, const fs::path& path) {
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (!bus) {
        auto opened = supervise::open_folder(path.parent_path(), app.handle.setting<supervise::DesktopOpener>());
        deliver_answer(app, id, opened ? commands::ok_answer("null") : commands::failed_answer(opened.error()));
        return;
    }
    char* uri = g_filename_to_uri(path.c_str(), nullptr, nullptr);
    GVariantBuilder uris;
    g_variant_builder_init(&uris, G_VARIANT_TYPE("as"));
    // The builder copies the string, so uri can be freed right after. A null cannot be packed as
    // "s", hence the substitute.
    g_variant_builder_add(&uris, "s", uri ? uri : "");
    g_free(uri);
    // Asynchronous, so a slow file manager does not freeze the window; after 5000 ms it counts as
    // failed and the fallback runs. The call consumes the floating variant, and on_show_items
    // frees the RevealCall.
    g_dbus_connection_call(bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
                           "org.freedesktop.FileManager1", "ShowItems", g_variant_new("(ass)", &uris, ""), nullptr,
                           G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, on_show_items, new RevealCall{&app, id, path});
    // Releases only this function's reference; the pending call holds its own on the connection.
    g_object_unref(bus);
}

void start_dragging(ShellApp& app) {
    if (!app.window) return;
    GdkWindow* gdk_window = gtk_widget_get_window(app.window);
    GdkSeat* seat = gdk_display_get_default_seat(gtk_widget_get_display(app.window));
    GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
    // The GdkWindow is null until the widget is realized, and a display may have no pointer.
    if (!gdk_window || !pointer) return;
    gint x = 0, y = 0;
    gdk_device_get_position(pointer, nullptr, &x, &y);
    // Hands the move to the window manager as a drag with button 1, from the pointer's position in
    // root coordinates.
    gtk_window_begin_move_drag(GTK_WINDOW(app.window), 1, x, y, gtk_get_current_event_time());
}

}  // namespace

void run_shell_operation(ShellApp& app, uint64_t id, const std::string& name, const commands::Payload& payload) {
    const commands::ArgReader args(name, payload);
    // These lambdas capture by reference and are valid only during this call; work that answers
    // later must copy the app pointer and id instead.
    auto answer = [&](const core::Json& v) { deliver_answer(app, id, commands::ok_answer(json_text(v))); };
    auto fail = [&](const core::Error& e) { deliver_answer(app, id, commands::failed_answer(e)); };
    auto refuse = [&](std::string text) { fail(core::Error::invalid_argument(std::move(text))); };

    if (name == "plugin:app|name") return answer(std::string(core::kProductName));
    if (name == "plugin:app|version") return answer(std::string(core::kAppVersion));
    if (name == "plugin:app|identifier") return answer(std::string(core::kAppIdentifier));
    if (name == "plugin:event|listen") {
        auto event = args.req_string("event");
        if (!event) return fail(event.error());
        auto handler = args.optional("handler");
        if (!handler) return fail(handler.error());
        // Echoes the page's handler as the subscription id, so handler 7 is answered with 7, and 0
        // when none was given. No subscription is stored here, which is why unlisten only checks
        // its argument.
        return answer(*handler ? **handler : core::Json(0));
    }
    if (name == "plugin:event|unlisten") {
        auto event = args.req_string("event");
        if (!event) return fail(event.error());
        return answer(nullptr);
    }
    if (name == "plugin:opener|open_url") {
        auto url = args.req_string("url");
        if (!url) return fail(url.error());
        if (auto allowed = check_open_url(*url); !allowed) return fail(allowed.error());
        // The desktop's opener hands addresses to the default browser or mail program.
        auto opened = supervise::open_address(*url, app.handle.setting<supervise::DesktopOpener>());
        return opened ? answer(nullptr) : fail(opened.error());
    }
    if (name == "plugin:opener|reveal_item_in_dir") {
        auto path = args.req_string("path");
        if (!path) return fail(path.error());
        // The URI conversion in reveal needs an absolute path, so a relative one is refused here.
        if (!fs::path(*path).is_absolute()) return refuse(fmt::format("caminho não absoluto: {}", *path));
        return reveal(app, id, fs::path(*path));
    }
    if (name == "plugin:dialog|open") return pick(app, id, args);
    if (name == "plugin:process|restart") return restart_in_place(app, id);
    if (updater::is_updater_operation(name)) {
        ShellApp* shell = &app;
        // The callback may run after this function has returned, so it holds a pointer and the id
        // by value and goes through main_thread_invoke before touching the page.
        return updater::run_updater_operation(app.handle, name, payload.text, [shell, id](bool ok, std::string body) {
            // The update's failures are texts of its own.
            main_thread_invoke([shell, id, ok, body = std::move(body)] {
                // On success body is already JSON and passes through unchanged; on failure it is
                // plain text and gets wrapped in an Error.
                deliver_answer(*shell, id,
                               ok ? commands::ok_answer(body) : commands::failed_answer(core::Error::failed(body)));
            });
        });
    }
    if (name == "plugin:window|start_dragging") {
        start_dragging(app);
        // Answered at once, without waiting for the drag to end.
        return answer(nullptr);
    }
    // Reached when no branch above matched, so the page's call still gets an answer.
    fail(core::Error::unknown_command(name));
}

}  // namespace vexlo::shell
