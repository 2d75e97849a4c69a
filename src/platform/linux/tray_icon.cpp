#include "platform/linux/tray_icon.h"

#include <filesystem>
#include <string>
#include <system_error>

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <unistd.h>

namespace platform {
namespace {

// AppIndicator takes icons by file name only: each image is written as a PNG
// into a private folder of the user's runtime directory.
std::filesystem::path icon_folder() {
  const char* runtime = g_get_user_runtime_dir();
  std::filesystem::path folder = std::filesystem::path(runtime != nullptr ? runtime : "/tmp") /
                                 ("tessal-tray-" + std::to_string(::getpid()));
  std::error_code error;
  std::filesystem::create_directories(folder, error);
  std::filesystem::permissions(folder, std::filesystem::perms::owner_all, error);
  return folder;
}

class AppIndicatorTray : public TrayIcon {
 public:
  explicit AppIndicatorTray(TrayIconOptions options)
      : options_(std::move(options)), folder_(icon_folder()) {}

  ~AppIndicatorTray() override {
    if (indicator_ != nullptr) g_object_unref(indicator_);
    std::error_code error;
    std::filesystem::remove_all(folder_, error);
  }

  Result<void> create() {
    auto first = write_icon(options_.image);
    if (!first) return first.error();
    indicator_ =
        app_indicator_new_with_path(options_.id.c_str(), first->c_str(),
                                    APP_INDICATOR_CATEGORY_APPLICATION_STATUS, folder_.c_str());
    if (indicator_ == nullptr) return Error{"creating the tray icon failed"};
    app_indicator_set_title(indicator_, options_.tooltip.c_str());
    app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_ACTIVE);
    return set_menu(options_.menu);
  }

  Result<void> set_image(const RgbaImage& image) override {
    auto name = write_icon(image);
    if (!name) return name.error();
    app_indicator_set_icon_full(indicator_, name->c_str(), options_.tooltip.c_str());
    return {};
  }

  Result<void> set_menu(const TrayMenu& menu) override {
    GtkWidget* widget = build_menu(menu);
    gtk_widget_show_all(widget);
    app_indicator_set_menu(indicator_, GTK_MENU(widget));
    return {};
  }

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

  GtkWidget* build_menu(const TrayMenu& items) {
    GtkWidget* menu = gtk_menu_new();
    for (const TrayMenuItem& item : items) {
      GtkWidget* widget = nullptr;
      switch (item.kind) {
        case TrayMenuItem::Kind::Separator:
          widget = gtk_separator_menu_item_new();
          break;
        case TrayMenuItem::Kind::Check:
          widget = gtk_check_menu_item_new_with_label(item.label.c_str());
          // Set before the handler is connected, so it reports no click.
          gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(widget), item.checked);
          break;
        case TrayMenuItem::Kind::Submenu:
          widget = gtk_menu_item_new_with_label(item.label.c_str());
          gtk_menu_item_set_submenu(GTK_MENU_ITEM(widget), build_menu(item.children));
          break;
        case TrayMenuItem::Kind::Item:
          widget = gtk_menu_item_new_with_label(item.label.c_str());
          break;
      }
      gtk_widget_set_sensitive(widget, item.enabled);
      if (!item.id.empty() && item.kind != TrayMenuItem::Kind::Submenu) {
        g_object_set_data_full(G_OBJECT(widget), "tessal-id", g_strdup(item.id.c_str()), g_free);
        g_signal_connect(widget, "activate", G_CALLBACK(&AppIndicatorTray::on_activate), this);
      }
      gtk_menu_shell_append(GTK_MENU_SHELL(menu), widget);
    }
    return menu;
  }

  static void on_activate(GtkMenuItem* item, gpointer self_pointer) {
    auto* self = static_cast<AppIndicatorTray*>(self_pointer);
    const char* id = static_cast<const char*>(g_object_get_data(G_OBJECT(item), "tessal-id"));
    if (id != nullptr && self->options_.on_menu_click) self->options_.on_menu_click(id);
  }

  TrayIconOptions options_;
  std::filesystem::path folder_;
  AppIndicator* indicator_ = nullptr;
  int icon_count_ = 0;
};

}  // namespace

Result<std::unique_ptr<TrayIcon>> make_app_indicator(TrayIconOptions options) {
  auto tray = std::make_unique<AppIndicatorTray>(std::move(options));
  if (auto created = tray->create(); !created) return created.error();
  return std::unique_ptr<TrayIcon>(std::move(tray));
}

}  // namespace platform
