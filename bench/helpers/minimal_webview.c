/* The floor the launcher's window is measured against: the least a WebKitGTK
 * program does to show a page. With no argument it shows a trivial page (one
 * word on the launcher's dark background); given a folder it serves that
 * folder's files on app://localhost/ and shows its index.html, as the
 * launcher shows its built page. Same window size as the launcher's.
 * --no-compositing draws as the launcher does, without WebKit's compositor
 * (hardware-acceleration policy "never"); without it WebKit's default holds.
 *   bench_minimal_webview [--no-compositing] [<folder>]
 */
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>
#include <string.h>

static const char *folder;

static const char *content_type(const char *path) {
    const char *dot = strrchr(path, '.');
    if (!dot) return "application/octet-stream";
    if (!strcmp(dot, ".html")) return "text/html; charset=utf-8";
    if (!strcmp(dot, ".js")) return "text/javascript; charset=utf-8";
    if (!strcmp(dot, ".css")) return "text/css; charset=utf-8";
    if (!strcmp(dot, ".png")) return "image/png";
    if (!strcmp(dot, ".woff2")) return "font/woff2";
    return "application/octet-stream";
}

static void serve(WebKitURISchemeRequest *request, gpointer unused) {
    (void)unused;
    const char *path = webkit_uri_scheme_request_get_path(request);
    if (!path || !strcmp(path, "/")) path = "/index.html";
    char *file = g_build_filename(folder, path, NULL);
    gchar *bytes = NULL;
    gsize size = 0;
    GError *error = NULL;
    if (!g_file_get_contents(file, &bytes, &size, &error)) {
        webkit_uri_scheme_request_finish_error(request, error);
        g_error_free(error);
        g_free(file);
        return;
    }
    GInputStream *stream = g_memory_input_stream_new_from_data(bytes, (gssize)size, g_free);
    WebKitURISchemeResponse *response = webkit_uri_scheme_response_new(stream, (gint64)size);
    webkit_uri_scheme_response_set_content_type(response, content_type(path));
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
    g_free(file);
}

int main(int argc, char **argv) {
    gtk_init(&argc, &argv);
    gboolean no_compositing = FALSE;
    for (int i = 1; i < argc; ++i) {
        if (!strcmp(argv[i], "--no-compositing"))
            no_compositing = TRUE;
        else
            folder = argv[i];
    }
    GtkWidget *window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(window), 1000, 700);
    gtk_window_set_position(GTK_WINDOW(window), GTK_WIN_POS_CENTER);
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), NULL);
    if (folder) {
        WebKitWebContext *context = webkit_web_context_get_default();
        webkit_web_context_register_uri_scheme(context, "app", serve, NULL, NULL);
        webkit_security_manager_register_uri_scheme_as_secure(webkit_web_context_get_security_manager(context), "app");
    }
    WebKitWebView *view = WEBKIT_WEB_VIEW(webkit_web_view_new());
    GdkRGBA background;
    if (no_compositing)
        webkit_settings_set_hardware_acceleration_policy(webkit_web_view_get_settings(view),
                                                         WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    gdk_rgba_parse(&background, "#0b0b0e");
    webkit_web_view_set_background_color(view, &background);
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
    if (folder)
        webkit_web_view_load_uri(view, "app://localhost/index.html");
    else
        webkit_web_view_load_html(view,
                                  "<!doctype html><html><body style=\"margin:0;background:#0b0b0e;color:#f2efe9;"
                                  "font:600 32px sans-serif;display:flex;height:100vh;align-items:center;"
                                  "justify-content:center\">Vexlo</body></html>",
                                  NULL);
    gtk_widget_show_all(window);
    gtk_main();
    return 0;
}
