#include "platform/linux/tray_icon.h"

#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <unistd.h>

#include "platform/linux/tray_folder.h"
#include "platform/paths.h"
#include "platform/tray_menu_sync.h"

namespace platform {
namespace {

// The images go into this run's folder of the user's runtime directory
// (platform/linux/tray_folder.h).
std::filesystem::path icon_folder() {
  const char* runtime = g_get_user_runtime_dir();
  const std::filesystem::path parent =
      std::filesystem::path(runtime != nullptr ? runtime : "/tmp") / "tessal-tray";
  std::error_code error;
  std::filesystem::create_directories(parent, error);
  return make_run_folder(parent, static_cast<int>(::getpid()),
                         [](int pid) { return process_exists(static_cast<std::uint32_t>(pid)); });
}

// Puts `folder` on the default icon theme's search path unless it is there.
// While no StatusNotifier host shows the icon, the indicator falls back to a
// status icon of its own and adds its theme path (the image folder) to that
// search path at each change, first looking for it with a loop that goes on
// reading past the end of the path list when the folder is not on it (a
// fault of the library, a heap read out of bounds). With the folder already
// there the library's search ends on it, inside the list.
void put_on_icon_search_path(const std::filesystem::path& folder) {
  GtkIconTheme* theme = gtk_icon_theme_get_default();
  if (theme == nullptr) return;
  gchar** path = nullptr;
  gint count = 0;
  gtk_icon_theme_get_search_path(theme, &path, &count);
  bool found = false;
  for (gint i = 0; i < count && !found; ++i) found = g_strcmp0(path[i], folder.c_str()) == 0;
  g_strfreev(path);
  if (!found) gtk_icon_theme_append_search_path(theme, folder.c_str());
}

// Whether a StatusNotifier host shows the icons: without one (a bare X
// server, a desktop without a tray) the indicator exists but nobody sees it.
bool status_notifier_host_registered() {
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (bus == nullptr) {
    if (error != nullptr) g_error_free(error);
    return false;
  }
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher",
      "org.freedesktop.DBus.Properties", "Get",
      g_variant_new("(ss)", "org.kde.StatusNotifierWatcher", "IsStatusNotifierHostRegistered"),
      G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NO_AUTO_START, 500, nullptr, &error);
  g_object_unref(bus);
  if (reply == nullptr) {
    if (error != nullptr) g_error_free(error);
    return false;
  }
  GVariant* value = nullptr;
  g_variant_get(reply, "(v)", &value);
  const bool registered = value != nullptr && g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN) &&
                          g_variant_get_boolean(value);
  if (value != nullptr) g_variant_unref(value);
  g_variant_unref(reply);
  return registered;
}

// A label as the menu widgets take it with underlines on: each underscore
// doubled. The indicator's menu export escapes a plain label's underscores
// when it first reads an item, but sends a label changed later as it is,
// and its host takes a lone underscore for a mnemonic and drops it
// ("Delta_Prod" shown as "DeltaProd"); a label with underlines on goes out
// the same way on both paths.
std::string escaped_label(const std::string& label) {
  std::string escaped;
  escaped.reserve(label.size());
  for (char c : label) {
    escaped += c;
    if (c == '_') escaped += '_';
  }
  return escaped;
}

class AppIndicatorTray : public TrayIcon, private TrayMenuWidgets {
 public:
  explicit AppIndicatorTray(TrayIconOptions options)
      : options_(std::move(options)), folder_(icon_folder()) {}

  ~AppIndicatorTray() override {
    if (indicator_ != nullptr) g_object_unref(indicator_);
    if (menu_ != nullptr) {
      // Its items' handlers point here: they go with the widgets, whoever
      // still holds the menu.
      gtk_widget_destroy(menu_);
      g_object_unref(menu_);
    }
    std::error_code error;
    std::filesystem::remove_all(folder_, error);
  }

  Result<void> create() {
    auto first = write_icon(options_.image);
    if (!first) return first.error();
    put_on_icon_search_path(folder_);
    indicator_ =
        app_indicator_new_with_path(options_.id.c_str(), first->c_str(),
                                    APP_INDICATOR_CATEGORY_APPLICATION_STATUS, folder_.c_str());
    if (indicator_ == nullptr) return Error{"creating the tray icon failed"};
    app_indicator_set_title(indicator_, options_.tooltip.c_str());
    app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_ACTIVE);
    // One menu for the icon's life; later menus change its items in place.
    menu_ = GTK_WIDGET(g_object_ref_sink(gtk_menu_new()));
    sync_.emplace(static_cast<TrayMenuWidgets&>(*this), static_cast<Handle>(menu_));
    sync_->apply(options_.menu);
    gtk_widget_show(menu_);
    app_indicator_set_menu(indicator_, GTK_MENU(menu_));
    return {};
  }

  Result<void> set_image(const RgbaImage& image) override {
    auto name = write_icon(image);
    if (!name) return name.error();
    app_indicator_set_icon_full(indicator_, name->c_str(), options_.tooltip.c_str());
    // The image before the one replaced may still be read; older ones go.
    if (icon_count_ > 2) {
      std::error_code error;
      std::filesystem::remove(folder_ / ("icon-" + std::to_string(icon_count_ - 2) + ".png"),
                              error);
    }
    return {};
  }

  Result<void> set_menu(const TrayMenu& menu) override {
    sync_->apply(menu);
    return {};
  }

  bool shown() const override { return status_notifier_host_registered(); }

  GtkWidget* menu() const { return menu_; }

 private:
  // A new name for every image, so the indicator host reloads it.
  Result<std::string> write_icon(const RgbaImage& image) {
    const std::string name = "icon-" + std::to_string(++icon_count_);
    GdkPixbuf* pixbuf =
        gdk_pixbuf_new_from_data(image.rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8, image.width,
                                 image.height, image.width * 4, nullptr, nullptr);
    GError* error = nullptr;
    const std::string path = (folder_ / (name + ".png")).string();
    const gboolean saved = gdk_pixbuf_save(pixbuf, path.c_str(), "png", &error, nullptr);
    g_object_unref(pixbuf);
    if (!saved) {
      std::string message = "writing the tray image: ";
      message += error != nullptr ? error->message : "unknown error";
      if (error != nullptr) g_error_free(error);
      return Error{message};
    }
    return name;
  }

  // The widgets of the menu (TrayMenuWidgets).
  Handle insert(Handle menu, std::size_t position, const TrayMenuItem& item) override {
    GtkWidget* widget = nullptr;
    switch (item.kind) {
      case TrayMenuItem::Kind::Separator:
        widget = gtk_separator_menu_item_new();
        break;
      case TrayMenuItem::Kind::Check:
        widget = gtk_check_menu_item_new_with_mnemonic(escaped_label(item.label).c_str());
        // Set before the handler is connected, so it reports no click.
        gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(widget), item.checked);
        break;
      case TrayMenuItem::Kind::Submenu:
        widget = gtk_menu_item_new_with_mnemonic(escaped_label(item.label).c_str());
        gtk_menu_item_set_submenu(GTK_MENU_ITEM(widget), gtk_menu_new());
        break;
      case TrayMenuItem::Kind::Item:
        widget = gtk_menu_item_new_with_mnemonic(escaped_label(item.label).c_str());
        break;
    }
    gtk_widget_set_sensitive(widget, item.enabled);
    if (item.kind == TrayMenuItem::Kind::Item || item.kind == TrayMenuItem::Kind::Check) {
      set_id(widget, item.id);
      g_signal_connect(widget, "activate", G_CALLBACK(&AppIndicatorTray::on_activate), this);
    }
    gtk_menu_shell_insert(GTK_MENU_SHELL(menu), widget, static_cast<gint>(position));
    gtk_widget_show_all(widget);
    return widget;
  }

  void remove(Handle, Handle widget) override { gtk_widget_destroy(GTK_WIDGET(widget)); }

  void set_label(Handle widget, const std::string& label) override {
    gtk_menu_item_set_label(GTK_MENU_ITEM(widget), escaped_label(label).c_str());
  }

  void set_enabled(Handle widget, bool enabled) override {
    gtk_widget_set_sensitive(GTK_WIDGET(widget), enabled);
  }

  void set_checked(Handle widget, bool checked) override {
    // Setting the tick activates the item: the handler must not see it as a click.
    g_signal_handlers_block_by_func(widget, reinterpret_cast<gpointer>(&on_activate), this);
    gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(widget), checked);
    g_signal_handlers_unblock_by_func(widget, reinterpret_cast<gpointer>(&on_activate), this);
  }

  void set_id(Handle widget, const std::string& id) override {
    g_object_set_data_full(G_OBJECT(widget), "tessal-id", g_strdup(id.c_str()), g_free);
  }

  Handle submenu_of(Handle widget) override {
    return gtk_menu_item_get_submenu(GTK_MENU_ITEM(widget));
  }

  static void on_activate(GtkMenuItem* item, gpointer self_pointer) {
    auto* self = static_cast<AppIndicatorTray*>(self_pointer);
    // A check item has flipped its own tick; the menu shows the data last
    // applied until the page sends new data, also when nothing changes.
    if (auto tick = self->sync_->checked(item)) self->set_checked(item, *tick);
    const char* id = static_cast<const char*>(g_object_get_data(G_OBJECT(item), "tessal-id"));
    if (id == nullptr || !self->options_.on_menu_click) return;
    // The handler may change the menu; the id is copied first.
    const std::string copy = id;
    self->options_.on_menu_click(copy);
  }

  TrayIconOptions options_;
  std::filesystem::path folder_;
  AppIndicator* indicator_ = nullptr;
  GtkWidget* menu_ = nullptr;
  std::optional<TrayMenuSync> sync_;  // made with the menu
  int icon_count_ = 0;
};

}  // namespace

void* app_indicator_menu(TrayIcon& tray) {
  auto* indicator = dynamic_cast<AppIndicatorTray*>(&tray);
  return indicator != nullptr ? indicator->menu() : nullptr;
}

Result<std::unique_ptr<TrayIcon>> make_app_indicator(TrayIconOptions options) {
  auto tray = std::make_unique<AppIndicatorTray>(std::move(options));
  if (auto created = tray->create(); !created) return created.error();
  return std::unique_ptr<TrayIcon>(std::move(tray));
}

}  // namespace platform
