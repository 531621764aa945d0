// The window "main": a GTK window holding the web view that shows the embedded
// page from app://localhost and carries the bridge.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <fmt/format.h>

#include <memory>

#include "commands/dispatch.hpp"
#include "core/hex.hpp"
#include "platform/env.hpp"
#include "shell/bridge.hpp"
#include "shell/page_assets.hpp"
#include "shell/permissions.hpp"
#include "shell/shell_app.hpp"

namespace vexlo::shell {

namespace {

#ifdef VEXLO_UI_DEV_URL
constexpr std::string_view kDevUrl = VEXLO_UI_DEV_URL;
constexpr std::string_view kDevOrigin = "http://localhost:1420";
#else
constexpr std::string_view kDevOrigin = "";
#endif

gboolean run_invoked(gpointer data) {
    std::unique_ptr<std::function<void()>> fn(static_cast<std::function<void()>*>(data));
    (*fn)();
    return G_SOURCE_REMOVE;
}

CallOrigin origin_of(ShellApp& app) {
    const char* uri = app.web_view ? webkit_web_view_get_uri(app.web_view) : nullptr;
    return CallOrigin{std::string(app.context.window.label), uri ? uri : "", std::string(kDevOrigin)};
}

// Serves the page's files; anything else is "not found".
void serve_app_scheme(WebKitURISchemeRequest* request, gpointer) {
    const char* path = webkit_uri_scheme_request_get_path(request);
    const EmbeddedAsset* asset = find_asset(path ? path : "/");
    if (!asset) {
        GError* error = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "%s", path ? path : "/");
        webkit_uri_scheme_request_finish_error(request, error);
        g_error_free(error);
        return;
    }
    auto bytes = inflate_asset(*asset);
    if (!bytes) {
        GError* error = g_error_new(G_IO_ERROR, G_IO_ERROR_FAILED, "%s", bytes.error().c_str());
        webkit_uri_scheme_request_finish_error(request, error);
        g_error_free(error);
        return;
    }
    auto* owned = new std::string(std::move(*bytes));
    GBytes* gbytes = g_bytes_new_with_free_func(owned->data(), owned->size(),
                                                [](gpointer p) { delete static_cast<std::string*>(p); }, owned);
    GInputStream* stream = g_memory_input_stream_new_from_bytes(gbytes);
    WebKitURISchemeResponse* response =
        webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(gbytes)));
    webkit_uri_scheme_response_set_status(response, 200, nullptr);
    webkit_uri_scheme_response_set_content_type(response, std::string(content_type_for(asset->path)).c_str());
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
    g_bytes_unref(gbytes);
}

void on_script_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
    auto& app = *static_cast<ShellApp*>(data);
    JSCValue* value = webkit_javascript_result_get_js_value(result);
    if (!jsc_value_is_string(value)) return;
    char* text = jsc_value_to_string(value);
    auto message = parse_bridge_message(text ? text : "");
    g_free(text);
    if (!message) return;
    // Only the script injected into our own page knows the token; and the page
    // shown now must still be ours (a navigation may have replaced it).
    if (message->token != app.bridge_token) return;
    if (!is_local_page(origin_of(app))) return;
    handle_page_call(app, message->id, message->cmd, message->args, message->raw_bytes);
}

gboolean on_delete_event(GtkWidget* widget, GdkEvent*, gpointer data) {
    auto& app = *static_cast<ShellApp*>(data);
    // While the tray icon exists closing only hides: the icon brings it back.
    if (!app.tray) return FALSE;
    gtk_widget_hide(widget);
    return TRUE;
}

// Pages may not open windows of their own; links for the browser go through the opener.
GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

}  // namespace

void main_thread_invoke(std::function<void()> fn) {
    g_main_context_invoke_full(nullptr, G_PRIORITY_DEFAULT, run_invoked, new std::function<void()>(std::move(fn)),
                               nullptr);
}

std::string start_page_url() {
#ifdef VEXLO_UI_DEV_URL
    std::string url(kDevUrl);
#else
    std::string url = fmt::format("{}/index.html", kLocalPageOrigin);
#endif
    // The start-up check asks the page to prove the bridge works (it logs one line).
    if (auto selftest = platform::get_env("VEXLO_UI_SELFTEST"); selftest && *selftest == "1") url += "?selftest";
    return url;
}

void run_in_page(ShellApp& app, const std::string& script) {
    if (!app.web_view || !is_local_page(origin_of(app))) return;
    webkit_web_view_evaluate_javascript(app.web_view, script.c_str(), static_cast<gssize>(script.size()), nullptr,
                                        nullptr, nullptr, nullptr, nullptr);
}

void deliver_answer(ShellApp& app, uint64_t id, bool ok, const std::string& body) {
    run_in_page(app, answer_script(id, ok, body));
}

void handle_page_call(ShellApp& app, uint64_t id, const std::string& cmd, const std::string& args, bool raw_bytes) {
    if (auto allowed = check_call(origin_of(app), cmd); !allowed) {
        deliver_answer(app, id, false, allowed.error());
        return;
    }
    if (is_shell_operation(cmd)) {
        run_shell_operation(app, id, cmd, raw_bytes ? std::string() : args);
        return;
    }
    ShellApp* target = &app;
    commands::Reply reply = [target, id](commands::Answer answer) {
        main_thread_invoke([target, id, answer = std::move(answer)] {
            deliver_answer(*target, id, answer.ok, answer.body);
        });
    };
    bool handled = commands::invoke_handler(app.handle, cmd, commands::Payload{raw_bytes ? "" : args, raw_bytes},
                                            std::move(reply));
    if (!handled) deliver_answer(app, id, false, fmt::format("Command {} not found", cmd));
}

void create_main_window(ShellApp& app) {
    const WindowConfig& cfg = app.context.window;
    app.bridge_token = random_hex(32);

    WebKitWebContext* web_context = webkit_web_context_get_default();
    webkit_web_context_register_uri_scheme(web_context, "app", serve_app_scheme, &app, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(web_context);
    webkit_security_manager_register_uri_scheme_as_secure(security, "app");
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "app");

    WebKitUserContentManager* content = webkit_user_content_manager_new();
    std::string script = bridge_script(app.bridge_token, kDevOrigin);
    std::string dev_pattern = kDevOrigin.empty() ? std::string() : fmt::format("{}/*", kDevOrigin);
    const char* allow[] = {"app://*/*", kDevOrigin.empty() ? nullptr : dev_pattern.c_str(), nullptr};
    WebKitUserScript* user_script = webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                           WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
    webkit_user_content_manager_add_script(content, user_script);
    webkit_user_script_unref(user_script);
    std::string signal = fmt::format("script-message-received::{}", kScriptMessageHandler);
    g_signal_connect(content, signal.c_str(), G_CALLBACK(on_script_message), &app);
    webkit_user_content_manager_register_script_message_handler(content, std::string(kScriptMessageHandler).c_str());

    GtkWidget* window = gtk_application_window_new(app.gtk_app);
    gtk_window_set_title(GTK_WINDOW(window), std::string(cfg.title).c_str());
    gtk_window_set_default_size(GTK_WINDOW(window), cfg.width, cfg.height);
    GdkGeometry hints{};
    hints.min_width = cfg.min_width;
    hints.min_height = cfg.min_height;
    gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &hints, GDK_HINT_MIN_SIZE);
    if (cfg.centered) gtk_window_set_position(GTK_WINDOW(window), GTK_WIN_POS_CENTER);
    gtk_widget_set_name(window, std::string(cfg.label).c_str());

    GdkRGBA background{};
    gdk_rgba_parse(&background, std::string(cfg.background).c_str());
    GtkCssProvider* css = gtk_css_provider_new();
    std::string css_text = fmt::format("window {{ background-color: {}; }}", cfg.background);
    gtk_css_provider_load_from_data(css, css_text.c_str(), -1, nullptr);
    gtk_style_context_add_provider(gtk_widget_get_style_context(window), GTK_STYLE_PROVIDER(css),
                                   GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    g_object_unref(css);

    auto* web_view = WEBKIT_WEB_VIEW(webkit_web_view_new_with_user_content_manager(content));
    g_object_unref(content);
    webkit_web_view_set_background_color(web_view, &background);
    g_signal_connect(web_view, "create", G_CALLBACK(on_create), &app);
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(web_view));
    g_signal_connect(window, "delete-event", G_CALLBACK(on_delete_event), &app);

    app.window = window;
    app.web_view = web_view;
    webkit_web_view_load_uri(web_view, start_page_url().c_str());
    gtk_widget_show_all(window);
}

}  // namespace vexlo::shell
