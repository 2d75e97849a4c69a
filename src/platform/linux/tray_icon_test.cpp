// The AppIndicator tray on a real (virtual) display: its menu as the
// indicator exports it to the tray host (the menu export's own items, looked
// up in the library loaded with the indicator), and its check items clicked
// as GTK delivers a click. Run under Xvfb (xvfb-run); skips without a display.

#include "platform/linux/tray_icon.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <unistd.h>

#include "testing/temp_dir.h"

namespace platform {
namespace {

using Kind = TrayMenuItem::Kind;

// The label the host receives for `widget`: the menu export's item for it
// (libdbusmenu-gtk, loaded with the indicator; it ships no headers here).
std::string exported_label(GtkWidget* widget) {
  using CachedItem = void* (*)(GtkWidget*);
  using PropertyGet = const char* (*)(void*, const char*);
  static auto cached =
      reinterpret_cast<CachedItem>(::dlsym(RTLD_DEFAULT, "dbusmenu_gtk_parse_get_cached_item"));
  static auto property =
      reinterpret_cast<PropertyGet>(::dlsym(RTLD_DEFAULT, "dbusmenu_menuitem_property_get"));
  if (cached == nullptr || property == nullptr) return "<no menu export loaded>";
  void* item = cached(widget);
  if (item == nullptr) return "<not exported>";
  const char* label = property(item, "label");
  return label != nullptr ? label : "<no label>";
}

std::vector<GtkWidget*> items_of(GtkWidget* menu) {
  std::vector<GtkWidget*> items;
  GList* children = gtk_container_get_children(GTK_CONTAINER(menu));
  for (GList* child = children; child != nullptr; child = child->next) {
    items.push_back(GTK_WIDGET(child->data));
  }
  g_list_free(children);
  return items;
}

class AppIndicatorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::getenv("DISPLAY") == nullptr || !gtk_init_check(nullptr, nullptr)) {
      GTEST_SKIP() << "no display (run under xvfb-run)";
    }
    setenv("XDG_RUNTIME_DIR", dir_.path().c_str(), 1);
    TrayIconOptions options;
    options.id = "tessal-test-tray";
    options.tooltip = "Tessal";
    options.image = RgbaImage{.width = 1, .height = 1, .rgba = {0, 0, 0, 255}};
    options.menu = menu("Delta_Prod", false);
    options.on_menu_click = [this](const std::string& id) { clicks_.push_back(id); };
    auto made = make_app_indicator(std::move(options));
    ASSERT_TRUE(made) << made.error().message;
    tray_ = std::move(*made);
    menu_ = static_cast<GtkWidget*>(app_indicator_menu(*tray_));
    ASSERT_NE(menu_, nullptr);
  }

  static TrayMenu menu(const std::string& server, bool ticked) {
    return {
        TrayMenuItem{.kind = Kind::Item, .id = "server", .label = server},
        TrayMenuItem{.kind = Kind::Check, .id = "mode_tun", .label = "TUN_Mode", .checked = ticked},
    };
  }

  testing_support::TempDir dir_;
  std::vector<std::string> clicks_;
  std::unique_ptr<TrayIcon> tray_;
  GtkWidget* menu_ = nullptr;
};

// The host takes a lone underscore for a mnemonic: every label it gets has
// its underscores doubled, whether the item was made with it or changed to
// it in place, and the window's own menu shows them single.
TEST_F(AppIndicatorTest, LabelsKeepTheirUnderscoresWhenChangedInPlace) {
  std::vector<GtkWidget*> items = items_of(menu_);
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(exported_label(items[0]), "Delta__Prod");
  EXPECT_EQ(exported_label(items[1]), "TUN__Mode");

  ASSERT_TRUE(tray_->set_menu(menu("Server: Echo_Test_1", false)));
  ASSERT_EQ(items_of(menu_), items) << "changed in place";
  EXPECT_EQ(exported_label(items[0]), "Server: Echo__Test__1");
  EXPECT_STREQ(gtk_label_get_text(GTK_LABEL(gtk_bin_get_child(GTK_BIN(items[0])))),
               "Server: Echo_Test_1");
  EXPECT_EQ(exported_label(items[1]), "TUN__Mode");
}

// GTK flips a check item's tick before the click is reported; the menu goes
// on showing the tick of the data last applied until new data comes.
TEST_F(AppIndicatorTest, AClickedCheckItemKeepsTheTickOfTheData) {
  for (bool ticked : {false, true}) {
    SCOPED_TRACE(ticked ? "ticked" : "unticked");
    clicks_.clear();
    ASSERT_TRUE(tray_->set_menu(menu("Delta_Prod", ticked)));
    GtkWidget* check = items_of(menu_).at(1);
    ASSERT_EQ(gtk_check_menu_item_get_active(GTK_CHECK_MENU_ITEM(check)), ticked);
    gtk_menu_item_activate(GTK_MENU_ITEM(check));
    EXPECT_EQ(clicks_, std::vector<std::string>{"mode_tun"});
    EXPECT_EQ(gtk_check_menu_item_get_active(GTK_CHECK_MENU_ITEM(check)), ticked);
  }
}

// Without a StatusNotifier host (as here) the indicator shows a status icon
// of its own and, at each change, looks for its image folder on the default
// icon theme's search path with a loop that reads past the end of the list
// unless it finds the folder there: the folder is on that path once the icon
// exists, before the main loop runs the fallback.
TEST_F(AppIndicatorTest, TheImageFolderIsOnTheIconSearchPathBeforeTheFallbackRuns) {
  const std::string folder =
      (std::filesystem::path(g_get_user_runtime_dir()) / "tessal-tray" / std::to_string(::getpid()))
          .string();
  GtkIconTheme* theme = gtk_icon_theme_get_default();
  const auto search_path = [theme] {
    gchar** path = nullptr;
    gint count = 0;
    gtk_icon_theme_get_search_path(theme, &path, &count);
    std::vector<std::string> entries(path, path + count);
    g_strfreev(path);
    return entries;
  };
  // A fresh start: the search path without the folder, whatever ran before.
  tray_.reset();
  std::vector<std::string> without = search_path();
  std::erase(without, folder);
  std::vector<const gchar*> pointers;
  for (const std::string& entry : without) pointers.push_back(entry.c_str());
  gtk_icon_theme_set_search_path(theme, pointers.data(), static_cast<gint>(pointers.size()));

  TrayIconOptions options;
  options.id = "tessal-test-tray";
  options.image = RgbaImage{.width = 1, .height = 1, .rgba = {0, 0, 0, 255}};
  auto made = make_app_indicator(std::move(options));
  ASSERT_TRUE(made) << made.error().message;
  const std::vector<std::string> entries = search_path();
  EXPECT_EQ(std::count(entries.begin(), entries.end(), folder), 1) << "among " << entries.size();
}

}  // namespace
}  // namespace platform
