/* A bare WebKitGTK window that opens the built page, for comparison with
 * Tessal's own window: the same web view settings (no hardware acceleration),
 * the same size, the page served from ui/dist through a custom scheme, and
 * nothing else (no bridge, no core, no tray). Once the page has loaded it
 * prints its first contentful paint as the Paint Timing API gives it,
 *   first-paint <ms after navigation> <time origin, ms since the epoch>
 * and stays open until it is ended.
 *
 * Built by tools/bench/gtk_first_paint.py:
 *   cc -O2 bare_webview.c $(pkg-config --cflags --libs webkit2gtk-4.1) -o bare_webview
 * Run: bare_webview <ui/dist folder> */
#include <stdio.h>
#include <string.h>

#include <webkit2/webkit2.h>

static const char *dist;

static const char *content_type(const char *path) {
  const char *dot = strrchr(path, '.');
  if (!dot) return "application/octet-stream";
  if (!strcmp(dot, ".html")) return "text/html";
  if (!strcmp(dot, ".js")) return "text/javascript";
  if (!strcmp(dot, ".css")) return "text/css";
  if (!strcmp(dot, ".woff2")) return "font/woff2";
  if (!strcmp(dot, ".svg")) return "image/svg+xml";
  if (!strcmp(dot, ".png")) return "image/png";
  return "text/plain";
}

/* A file of the build by its path; any other path is the entry page (the
 * page's routes are paths too). */
static void serve(WebKitURISchemeRequest *request, gpointer unused) {
  (void)unused;
  const char *path = webkit_uri_scheme_request_get_path(request);
  gchar *file = g_build_filename(dist, path && *path ? path : "/", NULL);
  if (!g_file_test(file, G_FILE_TEST_IS_REGULAR) || strstr(path, "..")) {
    g_free(file);
    file = g_build_filename(dist, "index.html", NULL);
  }
  gchar *body = NULL;
  gsize size = 0;
  GError *error = NULL;
  if (!g_file_get_contents(file, &body, &size, &error)) {
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    g_free(file);
    return;
  }
  GInputStream *stream = g_memory_input_stream_new_from_data(body, (gssize)size, g_free);
  webkit_uri_scheme_request_finish(request, stream, (gint64)size, content_type(file));
  g_object_unref(stream);
  g_free(file);
}

static void reported(GObject *view, GAsyncResult *result, gpointer unused) {
  (void)unused;
  GError *error = NULL;
  JSCValue *value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), result, &error);
  if (!value) {
    fprintf(stderr, "no paint entry: %s\n", error->message);
    g_error_free(error);
    return;
  }
  gchar *text = jsc_value_to_string(value);
  printf("first-paint %s\n", text);
  fflush(stdout);
  g_free(text);
  g_object_unref(value);
}

static const char PAINT[] =
    "return await new Promise((resolve) => {"
    "  new PerformanceObserver((list) => {"
    "    const paint = list.getEntriesByName('first-contentful-paint')[0];"
    "    if (paint) resolve(paint.startTime + ' ' + performance.timeOrigin);"
    "  }).observe({ type: 'paint', buffered: true });"
    "});";

static void load_changed(WebKitWebView *view, WebKitLoadEvent event, gpointer unused) {
  (void)unused;
  if (event != WEBKIT_LOAD_FINISHED) return;
  webkit_web_view_call_async_javascript_function(view, PAINT, -1, NULL, NULL, NULL, NULL, reported, NULL);
}

int main(int argc, char **argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: %s <ui/dist folder>\n", argv[0]);
    return 2;
  }
  dist = argv[1];
  gtk_init(&argc, &argv);
  WebKitWebContext *context = webkit_web_context_get_default();
  webkit_web_context_register_uri_scheme(context, "bare", serve, NULL, NULL);
  WebKitSecurityManager *security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, "bare");
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "bare");

  GtkWidget *window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 900, 600);
  GtkWidget *view = webkit_web_view_new_with_context(context);
  webkit_settings_set_hardware_acceleration_policy(webkit_web_view_get_settings(WEBKIT_WEB_VIEW(view)),
                                                   WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  gtk_container_add(GTK_CONTAINER(window), view);
  g_signal_connect(view, "load-changed", G_CALLBACK(load_changed), NULL);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), NULL);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), "bare://localhost/");
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
