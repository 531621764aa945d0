#include "shell/web_window.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <fmt/format.h>

#include <cmath>
#include <filesystem>
#include <memory>
#include <vector>

#include "commands/args.hpp"
#include "commands/dispatch.hpp"
#include "core/hex.hpp"
#include "core/launcher_log.hpp"
#include "core/paths.hpp"
#include "platform/env.hpp"
#include "shell/bridge.hpp"
#include "shell/navigation.hpp"
#include "shell/page_assets.hpp"
#include "shell/permissions.hpp"
#include "shell/shell_operations.hpp"
#include "shell/tray.hpp"
#include "supervise/housekeeping.hpp"

namespace vexlo::shell {

namespace {

#ifdef VEXLO_UI_DEV_URL
constexpr std::string_view kDevUrl = VEXLO_UI_DEV_URL;
constexpr std::string_view kDevOrigin = "http://localhost:1420";
#else
constexpr std::string_view kDevOrigin;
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

void log_if_possible(const ShellApp& app, std::string_view message) {
    if (auto paths = app.handle.paths()) (void)core::launcher_log(*paths, message);
}

// The page's files, for host "localhost" only (the one origin the bridge and
// the permissions trust); anything else is "not found".
void serve_app_scheme(WebKitURISchemeRequest* request, gpointer) {
    const char* uri = webkit_uri_scheme_request_get_uri(request);
    const char* path = webkit_uri_scheme_request_get_path(request);
    const CallOrigin origin{"", uri ? uri : "", ""};
    const EmbeddedAsset* asset = is_local_page(origin) ? find_asset(path ? path : "/") : nullptr;
    if (!asset) {
        GError* error = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "%s", path ? path : "/");
        webkit_uri_scheme_request_finish_error(request, error);
        g_error_free(error);
        return;
    }
    auto bytes = inflate_asset(*asset);
    if (!bytes) {
        GError* error = g_error_new(G_IO_ERROR, G_IO_ERROR_FAILED, "%s", bytes.error().text().c_str());
        webkit_uri_scheme_request_finish_error(request, error);
        g_error_free(error);
        return;
    }
    auto* owned = new std::string(std::move(*bytes));
    GBytes* gbytes = g_bytes_new_with_free_func(
        owned->data(), owned->size(), [](gpointer p) { delete static_cast<std::string*>(p); }, owned);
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
    // While a tray shows the icon (a StatusNotifier host, or the screen's
    // XEmbed system tray) closing only hides: the icon brings it back. An
    // icon no tray shows could not, so then closing ends the launcher as it
    // does without a tray.
    if (!app.tray) return FALSE;
    if (!tray_can_be_seen()) {
        log_if_possible(app, "bandeja sem hospedeiro na sessão: fechar a janela encerra o launcher");
        return FALSE;
    }
    gtk_widget_hide(widget);
    return TRUE;
}

// Pages may not open windows of their own; links for the browser go through the opener.
GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

// Every navigation of the web view, drops included, passes here first.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                          gpointer data) {
    const auto& app = *static_cast<ShellApp*>(data);
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
        return FALSE;
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    WebKitURIRequest* request = action ? webkit_navigation_action_get_request(action) : nullptr;
    const char* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
    const std::string url = uri ? uri : "";
    NavigationRequest asked{url, type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION,
                            action && webkit_navigation_action_get_navigation_type(action) ==
                                          WEBKIT_NAVIGATION_TYPE_LINK_CLICKED,
                            kDevOrigin};
    switch (decide_navigation(asked)) {
        case NavigationVerdict::Show: webkit_policy_decision_use(decision); break;
        case NavigationVerdict::OpenOutside:
            webkit_policy_decision_ignore(decision);
            // The desktop's opener hands addresses to the default browser or mail program.
            if (auto opened = supervise::open_address(url, app.handle.setting<supervise::DesktopOpener>()); !opened)
                log_if_possible(app, fmt::format("não foi possível abrir {}: {}", address_for_log(url),
                                                 opened.error().text()));
            break;
        case NavigationVerdict::Refuse:
            webkit_policy_decision_ignore(decision);
            log_if_possible(app, fmt::format("janela: navegação recusada para {}", address_for_log(url)));
            break;
    }
    return TRUE;
}

gboolean load_start_page(gpointer data) {
    auto* web_view = static_cast<WebKitWebView*>(data);
    webkit_web_view_load_uri(web_view, start_page_url().c_str());
    g_object_unref(web_view);
    return G_SOURCE_REMOVE;
}

// The main frame committed a page: anything but the launcher's own (a dropped
// about:blank, a step back in history to one) would leave the window an empty
// rectangle until the launcher is quit from the tray, so the start page is
// loaded again. Only the main frame's loads arrive here.
void on_load_changed(WebKitWebView* web_view, WebKitLoadEvent event, gpointer data) {
    if (event != WEBKIT_LOAD_COMMITTED) return;
    const char* uri = webkit_web_view_get_uri(web_view);
    const std::string url = uri ? uri : "";
    if (main_frame_may_stay(url, kDevOrigin)) return;
    const auto& app = *static_cast<ShellApp*>(data);
    log_if_possible(app,
                    fmt::format("janela: a página trocada por {} volta à página do launcher", address_for_log(url)));
    // Not from inside the web view's own signal: once it has returned.
    g_idle_add(load_start_page, g_object_ref(web_view));
}

// Runs one of the command table's commands for the page; its answer is
// delivered on the main thread.
void run_command(ShellApp& app, uint64_t id, const std::string& cmd, commands::Payload payload) {
    ShellApp* target = &app;
    commands::Reply reply = [target, id](commands::Answer answer) {
        main_thread_invoke([target, id, answer = std::move(answer)] { deliver_answer(*target, id, answer); });
    };
    bool handled = commands::invoke_handler(app.handle, cmd, std::move(payload), std::move(reply));
    if (!handled) deliver_answer(app, id, commands::failed_answer(core::Error::unknown_command(cmd)));
}

// A line the page logs about a paint of its own ("log_line" with "paintedAt",
// the wall time in milliseconds at which the engine painted, or after which it
// is about to) is handed to the command once the window has shown a frame
// drawn since: the page sees when the engine paints, not when the window shows
// it. The view's draws are timed on the same wall clock.
struct PaintedLines {
    struct Waiting {
        uint64_t id;
        commands::Payload payload;
    };
    ShellApp* app = nullptr;
    int64_t drawn_at_us = 0;  // wall time of the view's last draw
    std::vector<Waiting> waiting;
    GdkFrameClock* clock = nullptr;  // held while the end of a frame is awaited
    gulong after_paint = 0;

    PaintedLines() = default;
    PaintedLines(const PaintedLines&) = delete;
    PaintedLines& operator=(const PaintedLines&) = delete;
    ~PaintedLines() { stop_waiting_for_frame(); }

    void stop_waiting_for_frame() {
        if (!clock) return;
        g_signal_handler_disconnect(clock, after_paint);
        g_object_unref(clock);
        clock = nullptr;
        after_paint = 0;
    }
};

constexpr const char* kPaintedLinesKey = "vexlo-painted-lines";

// The frame holding the view's draw has been handed to the display; once the
// display has taken it in, the waiting lines are written.
void on_frame_painted(GdkFrameClock*, gpointer data) {
    auto& lines = *static_cast<PaintedLines*>(data);
    lines.stop_waiting_for_frame();
    if (lines.app->window) gdk_display_sync(gtk_widget_get_display(lines.app->window));
    std::vector<PaintedLines::Waiting> due;
    due.swap(lines.waiting);
    for (auto& w : due) run_command(*lines.app, w.id, "log_line", std::move(w.payload));
}

gboolean on_view_drawn(GtkWidget* widget, cairo_t*, gpointer data) {
    auto& lines = *static_cast<PaintedLines*>(data);
    lines.drawn_at_us = g_get_real_time();
    if (lines.waiting.empty() || lines.clock) return FALSE;
    GdkFrameClock* clock = gtk_widget_get_frame_clock(widget);
    if (!clock) {
        on_frame_painted(nullptr, &lines);
        return FALSE;
    }
    lines.clock = GDK_FRAME_CLOCK(g_object_ref(clock));
    lines.after_paint = g_signal_connect(clock, "after-paint", G_CALLBACK(on_frame_painted), &lines);
    return FALSE;
}

void watch_view_draws(ShellApp& app, WebKitWebView* web_view) {
    auto* lines = new PaintedLines{};
    lines->app = &app;
    g_object_set_data_full(G_OBJECT(web_view), kPaintedLinesKey, lines,
                           [](gpointer p) { delete static_cast<PaintedLines*>(p); });
    g_signal_connect_after(web_view, "draw", G_CALLBACK(on_view_drawn), lines);
}

// True when the call was a painted line, now handed to the command or waiting for the view's next frame.
bool log_after_paint(ShellApp& app, uint64_t id, const std::string& cmd, commands::Payload& payload) {
    if (cmd != "log_line" || !app.web_view) return false;
    const commands::ArgReader args(cmd, payload);
    auto painted = args.optional("paintedAt");
    if (!painted || !*painted || !(*painted)->is_number()) return false;
    auto* lines = static_cast<PaintedLines*>(g_object_get_data(G_OBJECT(app.web_view), kPaintedLinesKey));
    if (!lines) return false;
    const auto painted_at_us = static_cast<int64_t>(std::llround((*painted)->get<double>() * 1000.0));
    // The paint reached the window already when the view has drawn since.
    if (lines->drawn_at_us >= painted_at_us) run_command(app, id, cmd, std::move(payload));
    else lines->waiting.push_back({id, std::move(payload)});
    return true;
}

}  // namespace

void main_thread_invoke(std::function<void()> fn) {
    g_main_context_invoke_full(nullptr, G_PRIORITY_DEFAULT, run_invoked, new std::function<void()>(std::move(fn)),
                               nullptr);
}

void close_main_window(ShellApp& app) {
    if (app.window) gtk_widget_destroy(app.window);
    app.window = nullptr;
    app.web_view = nullptr;
    if (app.web_context) g_object_unref(app.web_context);
    app.web_context = nullptr;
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
    // Answers and events go to the bridge's own world, which passes them on.
    webkit_web_view_evaluate_javascript(app.web_view, script.c_str(), static_cast<gssize>(script.size()),
                                        std::string(kBridgeWorld).c_str(), nullptr, nullptr, nullptr, nullptr);
}

void deliver_answer(ShellApp& app, uint64_t id, const commands::Answer& answer) {
    run_in_page(app, answer_script(id, answer.ok, answer.body, answer.kind));
}

void handle_page_call(ShellApp& app, uint64_t id, const std::string& cmd, const std::string& args, bool raw_bytes) {
    if (auto allowed = check_call(origin_of(app), cmd); !allowed) {
        deliver_answer(app, id, commands::failed_answer(allowed.error()));
        return;
    }
    commands::Payload payload{raw_bytes ? std::string() : args, raw_bytes};
    if (log_after_paint(app, id, cmd, payload)) return;
    if (is_shell_operation(cmd)) {
        run_shell_operation(app, id, cmd, payload);
        return;
    }
    run_command(app, id, cmd, std::move(payload));
}

void create_main_window(ShellApp& app) {
    const WindowConfig& cfg = app.context.window;
    app.bridge_token = core::random_hex(32);

    // A context of the window's own rather than the process-wide default: the
    // default keeps WebKit's network process for the life of the program, this
    // one ends it with the window, before the restart in place.
    WebKitWebContext* web_context = webkit_web_context_new();
    webkit_web_context_register_uri_scheme(web_context, "app", serve_app_scheme, &app, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(web_context);
    webkit_security_manager_register_uri_scheme_as_secure(security, "app");
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "app");

    WebKitUserContentManager* content = webkit_user_content_manager_new();
    std::string page_pattern = fmt::format("{}/*", kLocalPageOrigin);
    std::string dev_pattern = kDevOrigin.empty() ? std::string() : fmt::format("{}/*", kDevOrigin);
    const char* allow[] = {page_pattern.c_str(), kDevOrigin.empty() ? nullptr : dev_pattern.c_str(), nullptr};
    const std::string world(kBridgeWorld);
    // The bridge in its own world, with the only message handler; the page's
    // world gets the token-free window.__VEXLO_IPC__.
    std::string bridge = bridge_script(app.bridge_token, kDevOrigin);
    WebKitUserScript* bridge_script_obj =
        webkit_user_script_new_for_world(bridge.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                         WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, world.c_str(), allow, nullptr);
    webkit_user_content_manager_add_script(content, bridge_script_obj);
    webkit_user_script_unref(bridge_script_obj);
    std::string page_side = page_ipc_script(kDevOrigin);
    WebKitUserScript* page_script = webkit_user_script_new(page_side.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                           WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
    webkit_user_content_manager_add_script(content, page_script);
    webkit_user_script_unref(page_script);
    std::string signal = fmt::format("script-message-received::{}", kScriptMessageHandler);
    g_signal_connect(content, signal.c_str(), G_CALLBACK(on_script_message), &app);
    webkit_user_content_manager_register_script_message_handler_in_world(content,
                                                                         std::string(kScriptMessageHandler).c_str(),
                                                                         world.c_str());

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

    auto* web_view = WEBKIT_WEB_VIEW(
        g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context, "user-content-manager", content, nullptr));
    g_object_unref(content);
    webkit_web_view_set_background_color(web_view, &background);
    // WebKit's compositor draws the page through OpenGL; on the shops'
    // machines without a GPU that is Mesa's software renderer, which made the
    // first paint 0.7 s later than without it and every later redraw repaint
    // and blend the whole window (an idle main screen kept a core busy). Drawn
    // without it, WebKit repaints only what changed. The page uses nothing
    // that needs it (no 3D, no video, no canvas); the backdrop blurs of the
    // header and the dialogs' backdrop are not drawn this way, their
    // translucent colours are.
    webkit_settings_set_hardware_acceleration_policy(webkit_web_view_get_settings(web_view),
                                                     WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    g_signal_connect(web_view, "create", G_CALLBACK(on_create), &app);
    g_signal_connect(web_view, "decide-policy", G_CALLBACK(on_decide_policy), &app);
    g_signal_connect(web_view, "load-changed", G_CALLBACK(on_load_changed), &app);
    watch_view_draws(app, web_view);
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(web_view));
    g_signal_connect(window, "delete-event", G_CALLBACK(on_delete_event), &app);

    app.window = window;
    app.web_view = web_view;
    app.web_context = web_context;
    webkit_web_view_load_uri(web_view, start_page_url().c_str());
    gtk_widget_show_all(window);
}

}  // namespace vexlo::shell
