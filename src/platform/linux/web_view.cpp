#include "platform/web_view.h"

#include <charconv>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>
#if defined(__SANITIZE_THREAD__)
#include <sanitizer/tsan_interface.h>
#endif

#include "platform/linux/tray_icon.h"

namespace platform {
namespace {

#if defined(TESSAL_PLANTED_FAULTS)
// A copy of this file built for the sanitizer runs' own check, never for the
// program, has two faults planted in the main loop's callback of a posted
// task (tools/sanitizers/planted_faults.py): each run leaks a copy of a text,
// and this count of the tasks run is written there and read on the posting
// threads without a lock. Both happen inside GLib's frames, which a
// suppression must not cover.
int planted_tasks_run = 0;
#endif

// Owns one GObject reference.
template <class T>
struct GObjectPtr {
  T* object = nullptr;
  GObjectPtr() = default;
  explicit GObjectPtr(T* owned) : object(owned) {}
  GObjectPtr(const GObjectPtr&) = delete;
  GObjectPtr& operator=(const GObjectPtr&) = delete;
  ~GObjectPtr() {
    if (object != nullptr) g_object_unref(object);
  }
  T* get() const { return object; }
};

struct MemoryPressureSettingsFree {
  void operator()(WebKitMemoryPressureSettings* settings) const {
    webkit_memory_pressure_settings_free(settings);
  }
};
using MemoryPressureSettingsPtr =
    std::unique_ptr<WebKitMemoryPressureSettings, MemoryPressureSettingsFree>;

// How the page's process keeps its memory down. WebKit keeps every instance
// of a variable web font it has made (the page's faces are variable), each
// with its own FreeType face and shaping tables, and goes on making new ones
// as the page is drawn again: with the Logs screen open through connect
// cycles the process grew by 0.15 to 0.3 MB a cycle without end, which no
// collection of the page's objects gives back. Its memory-pressure handler
// frees them, but by default only past a third of its limit, the machine's
// memory up to 3 GB. Here it looks every 5 s and frees what it can spare from
// 100 MB on, and more (the collector's work among it) from 150 MB on; the page
// at rest with a full log needs about 90 MB. It never ends the process.
MemoryPressureSettingsPtr page_memory_pressure() {
  MemoryPressureSettingsPtr settings(webkit_memory_pressure_settings_new());
  webkit_memory_pressure_settings_set_memory_limit(settings.get(), 200);  // MB
  webkit_memory_pressure_settings_set_conservative_threshold(settings.get(), 0.5);
  webkit_memory_pressure_settings_set_strict_threshold(settings.get(), 0.75);
  webkit_memory_pressure_settings_set_kill_threshold(settings.get(), 0);
  webkit_memory_pressure_settings_set_poll_interval(settings.get(), 5);  // seconds
  return settings;
}

class GtkWebWindow : public WebWindow {
 public:
  explicit GtkWebWindow(WindowOptions options) : options_(std::move(options)) {}

  ~GtkWebWindow() override {
    if (window_ != nullptr) gtk_widget_destroy(window_);
  }

  Result<void> create() {
    std::string data_dir = options_.data_dir.string();
    std::string cache_dir = (options_.data_dir / "cache").string();
    GObjectPtr<WebKitWebsiteDataManager> data(webkit_website_data_manager_new(
        "base-data-directory", data_dir.empty() ? nullptr : data_dir.c_str(),
        "base-cache-directory", data_dir.empty() ? nullptr : cache_dir.c_str(), nullptr));
    context_ = WEBKIT_WEB_CONTEXT(g_object_new(WEBKIT_TYPE_WEB_CONTEXT, "website-data-manager",
                                               data.get(), "memory-pressure-settings",
                                               page_memory_pressure().get(), nullptr));
    if (!options_.web_extensions_dir.empty()) {
      webkit_web_context_set_web_extensions_directory(context_,
                                                      options_.web_extensions_dir.c_str());
    }

    webkit_web_context_register_uri_scheme(context_, options_.scheme.c_str(),
                                           &GtkWebWindow::on_scheme_request, this, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context_);
    webkit_security_manager_register_uri_scheme_as_secure(security, options_.scheme.c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, options_.scheme.c_str());

    GObjectPtr<WebKitUserContentManager> content(webkit_user_content_manager_new());
    WebKitUserScript* bridge = webkit_user_script_new(
        options_.document_start_script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
        WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content.get(), bridge);
    webkit_user_script_unref(bridge);
    g_signal_connect(content.get(), "script-message-received::tessal",
                     G_CALLBACK(&GtkWebWindow::on_script_message), this);
    if (!webkit_user_content_manager_register_script_message_handler(content.get(), "tessal")) {
      return Error{"registering the page's message handler failed"};
    }

    view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_,
                                         "user-content-manager", content.get(), nullptr));
    WebKitSettings* settings = webkit_web_view_get_settings(view_);
    // Software rendering: the page is light, and a virtual display has no GPU.
    webkit_settings_set_hardware_acceleration_policy(settings,
                                                     WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    webkit_settings_set_enable_developer_extras(settings, FALSE);
    webkit_settings_set_enable_javascript(settings, TRUE);
    g_signal_connect(view_, "decide-policy", G_CALLBACK(&GtkWebWindow::on_decide_policy), this);

    window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window_), options_.title.c_str());
    gtk_window_set_default_size(GTK_WINDOW(window_), options_.width, options_.height);
    GdkGeometry hints{};
    hints.min_width = options_.min_width;
    hints.min_height = options_.min_height;
    gtk_window_set_geometry_hints(GTK_WINDOW(window_), nullptr, &hints, GDK_HINT_MIN_SIZE);
    if (!options_.icon.rgba.empty()) {
      GObjectPtr<GdkPixbuf> icon(gdk_pixbuf_new_from_data(
          options_.icon.rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8, options_.icon.width,
          options_.icon.height, options_.icon.width * 4, nullptr, nullptr));
      gtk_window_set_icon(GTK_WINDOW(window_), icon.get());
    }
    gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
    g_signal_connect(window_, "delete-event", G_CALLBACK(&GtkWebWindow::on_delete), this);

    webkit_web_view_load_uri(view_, options_.start_url.c_str());
    gtk_widget_show_all(window_);
    gtk_window_present(GTK_WINDOW(window_));
    return {};
  }

  void show() override { gtk_widget_show(window_); }
  void hide() override {
    gtk_widget_hide(window_);
    // Sent now: once the loop has ended nothing else would send it, and the
    // window would stay on screen until the process ends.
    gdk_display_flush(gtk_widget_get_display(window_));
  }
  void focus() override { gtk_window_present(GTK_WINDOW(window_)); }
  bool is_visible() const override { return gtk_widget_get_visible(window_); }
  void evaluate_script(const std::string& script) override {
    webkit_web_view_evaluate_javascript(view_, script.c_str(), -1, nullptr, nullptr, nullptr,
                                        nullptr, nullptr);
  }

 private:
  static void on_scheme_request(WebKitURISchemeRequest* request, gpointer self_pointer) {
    auto* self = static_cast<GtkWebWindow*>(self_pointer);
    WebResponse answer = self->options_.serve(webkit_uri_scheme_request_get_uri(request));
    auto* body = new std::string(std::move(answer.body));
    GBytes* bytes = g_bytes_new_with_free_func(
        body->data(), body->size(), [](gpointer text) { delete static_cast<std::string*>(text); },
        body);
    GObjectPtr<GInputStream> stream(g_memory_input_stream_new_from_bytes(bytes));
    const gsize size = g_bytes_get_size(bytes);
    g_bytes_unref(bytes);
    GObjectPtr<WebKitURISchemeResponse> response(
        webkit_uri_scheme_response_new(stream.get(), static_cast<gint64>(size)));
    webkit_uri_scheme_response_set_status(response.get(), static_cast<guint>(answer.status),
                                          reason_phrase(answer.status));
    // The content type goes both ways: as a header, and as the response's own
    // type, which the view goes by when it decides whether to show the page.
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    for (const auto& [name, value] : answer.headers) {
      soup_message_headers_append(headers, name.c_str(), value.c_str());
      if (g_ascii_strcasecmp(name.c_str(), "Content-Type") == 0) {
        webkit_uri_scheme_response_set_content_type(response.get(), value.c_str());
      }
    }
    webkit_uri_scheme_response_set_http_headers(response.get(), headers);  // takes the headers
    webkit_uri_scheme_request_finish_with_response(request, response.get());
  }

  // A message is "<id> <text>", id being the bridge script's number of the call.
  static void on_script_message(WebKitUserContentManager*, WebKitJavascriptResult* result,
                                gpointer self_pointer) {
    auto* self = static_cast<GtkWebWindow*>(self_pointer);
    char* text = jsc_value_to_string(webkit_javascript_result_get_js_value(result));
    std::string message = text != nullptr ? text : "";
    g_free(text);
    const std::size_t space = message.find(' ');
    if (space == std::string::npos) return;  // not from the bridge script
    std::int64_t id = 0;
    const char* id_end = message.data() + space;
    const auto [end, error] = std::from_chars(message.data(), id_end, id);
    if (error != std::errc{} || end != id_end || id < 0) return;  // not from the bridge script
    self->options_.on_message(message.substr(space + 1),
                              [self, id](std::string reply) { self->send_reply(id, reply); });
  }

  // Calls window.__TESSAL_REPLY__(id, reply) in the page, `reply` being the
  // JSON text as a string argument that the bridge script parses. The text is
  // never part of a script, so nothing in it needs escaping, and JSON.parse of
  // a large reply is much quicker than the script parser on the same text as
  // object literals. (Replies given after the signal through
  // WebKitScriptMessageReply work too, but were slower on large replies.)
  void send_reply(std::int64_t id, const std::string& reply) {
    GVariantBuilder arguments;
    g_variant_builder_init(&arguments, G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(&arguments, "{sv}", "id", g_variant_new_int64(id));
    // A GVariant string is valid UTF-8 without NUL; the core's JSON always is.
    if (g_utf8_validate_len(reply.data(), reply.size(), nullptr)) {
      g_variant_builder_add(&arguments, "{sv}", "reply", g_variant_new_string(reply.c_str()));
    } else {
      char* valid = g_utf8_make_valid(reply.data(), static_cast<gssize>(reply.size()));
      g_variant_builder_add(&arguments, "{sv}", "reply", g_variant_new_take_string(valid));
    }
    // The view only reads the arguments (it copies them into its message to
    // the web process) and never takes the builder's floating reference:
    // without this one's unref every reply would stay in memory for good.
    GVariant* owned = g_variant_ref_sink(g_variant_builder_end(&arguments));
    webkit_web_view_call_async_javascript_function(
        view_, "window.__TESSAL_REPLY__&&window.__TESSAL_REPLY__(id,reply)", -1, owned, nullptr,
        nullptr, nullptr, nullptr, nullptr);
    g_variant_unref(owned);
  }

  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                   WebKitPolicyDecisionType type, gpointer self_pointer) {
    auto* self = static_cast<GtkWebWindow*>(self_pointer);
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) return FALSE;
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
        WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    if (uri != nullptr && self->options_.allow_navigation(uri)) return FALSE;
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }

  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer self_pointer) {
    auto* self = static_cast<GtkWebWindow*>(self_pointer);
    if (self->options_.on_close_requested) self->options_.on_close_requested();
    return TRUE;  // never destroyed by a close request
  }

  WindowOptions options_;
  WebKitWebContext* context_ = nullptr;
  WebKitWebView* view_ = nullptr;
  GtkWidget* window_ = nullptr;
};

class GtkDesktop : public Desktop {
 public:
  Result<std::unique_ptr<WebWindow>> create_window(WindowOptions options) override {
    auto window = std::make_unique<GtkWebWindow>(std::move(options));
    if (auto created = window->create(); !created) return created.error();
    return std::unique_ptr<WebWindow>(std::move(window));
  }

  Result<std::unique_ptr<TrayIcon>> create_tray(TrayIconOptions options) override {
    return make_app_indicator(std::move(options));
  }

  void post(std::function<void()> task) override {
#if defined(TESSAL_PLANTED_FAULTS)
    [[maybe_unused]] const int seen = planted_tasks_run;
#endif
    auto* posted = new std::function<void()>(std::move(task));
#if defined(__SANITIZE_THREAD__)
    // The main context hands the task over under a lock of GLib's own, which
    // ThreadSanitizer cannot see: the library is not built with it, and its
    // calls into the C library are left out (tools/sanitizers/tsan-suppressions.txt).
    __tsan_release(posted);
#endif
    // An idle source is always queued, also from the UI thread itself, so a
    // posted task never runs inside its caller.
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer pointer) -> gboolean {
#if defined(__SANITIZE_THREAD__)
          __tsan_acquire(pointer);
#endif
#if defined(TESSAL_PLANTED_FAULTS)
          ++planted_tasks_run;
          static_cast<void>(g_strdup("planted: a copy nobody frees"));
#endif
          (*static_cast<std::function<void()>*>(pointer))();
          return G_SOURCE_REMOVE;
        },
        posted, [](gpointer pointer) { delete static_cast<std::function<void()>*>(pointer); });
  }

  int run() override {
    gtk_main();
    std::lock_guard lock(mutex_);
    return exit_code_;
  }

  void quit(int exit_code) override {
    {
      std::lock_guard lock(mutex_);
      exit_code_ = exit_code;
    }
    post([] { gtk_main_quit(); });
  }

 private:
  std::mutex mutex_;
  int exit_code_ = 0;
};

}  // namespace

Result<std::unique_ptr<Desktop>> make_desktop() {
  if (!gtk_init_check(nullptr, nullptr)) {
    return Error{"cannot open the display (is DISPLAY set?)"};
  }
  return std::unique_ptr<Desktop>(std::make_unique<GtkDesktop>());
}

}  // namespace platform
