/*
 * Checks that platform::TrayMenuSync turns one menu into the next by editing the widgets already
 * there instead of building them anew. FakeWidgets stands in for the toolkit: it holds a tree of
 * Widget nodes and counts insertions, removals and changes. The fixture feeds menus from
 * build_menu into one long-lived sync, then compares the tree with one built from nothing for the
 * same menu. The counts and the widgets' addresses show how the result was reached, which the
 * rendered text alone can't.
 */
#include "platform/tray_menu_sync.h"

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tray/tray.h"

namespace tray {
namespace {

using Kind = platform::TrayMenuItem::Kind;
using Handle = platform::TrayMenuWidgets::Handle;

// Widgets as GTK keeps them: a tree of items, where a click on a check item
// flips its tick before the click is reported, as GtkCheckMenuItem does.
struct Widget {
  Kind kind = Kind::Item;
  std::string id;
  std::string label;
  bool enabled = true;
  bool checked = false;
  std::vector<Widget*> children;  // the submenu's items
};

// A handle is a pointer to a Widget, either the root or an item. The counters add up until
// reset_counts clears them, so a test must reset them before the step it measures.
class FakeWidgets : public platform::TrayMenuWidgets {
 public:
  Handle insert(Handle menu, std::size_t position, const platform::TrayMenuItem& item) override {
    ++inserted;
    auto widget = std::make_unique<Widget>();
    widget->kind = item.kind;
    widget->id = item.id;
    widget->label = item.label;
    widget->enabled = item.enabled;
    widget->checked = item.checked;
    auto& items = static_cast<Widget*>(menu)->children;
    // A position equal to the size is allowed and appends.
    EXPECT_LE(position, items.size());
    items.insert(items.begin() + static_cast<std::ptrdiff_t>(position), widget.get());
    owned_.push_back(std::move(widget));
    return owned_.back().get();
  }
  // Takes the widget out of its parent's list but leaves it in owned_. Its address is therefore
  // not reused, and comparing pointers can tell a kept widget from a replaced one.
  void remove(Handle menu, Handle widget) override {
    ++removed;
    auto& items = static_cast<Widget*>(menu)->children;
    std::erase(items, static_cast<Widget*>(widget));
  }
  void set_label(Handle widget, const std::string& label) override {
    ++changed;
    static_cast<Widget*>(widget)->label = label;
  }
  void set_enabled(Handle widget, bool enabled) override {
    ++changed;
    static_cast<Widget*>(widget)->enabled = enabled;
  }
  void set_checked(Handle widget, bool checked) override {
    ++changed;
    static_cast<Widget*>(widget)->checked = checked;
  }
  void set_id(Handle widget, const std::string& id) override {
    ++changed;
    static_cast<Widget*>(widget)->id = id;
  }
  // A Widget holds its children itself, so the item also serves as the handle of its submenu.
  Handle submenu_of(Handle widget) override { return widget; }

  Widget root;
  int inserted = 0;
  int removed = 0;
  int changed = 0;

 private:
  std::vector<std::unique_ptr<Widget>> owned_;
};

// The item with `id` anywhere in the tree, or null.
Widget* find(Widget& menu, const std::string& id) {
  // Searches depth first and returns the first match. Separators and submenus built by tray.cpp
  // have an empty id, so look up named items only.
  for (Widget* child : menu.children) {
    if (child->id == id) return child;
    if (Widget* found = find(*child, id)) return found;
  }
  return nullptr;
}

// The tree in the one-line-per-entry form of the menu data.
void render(const Widget& menu, std::vector<std::string>& lines, int depth = 0) {
  for (const Widget* item : menu.children) {
    // Two spaces a level: an item in a submenu of the root has depth 1 and starts with two.
    std::string line(depth * 2, ' ');
    line += item->kind == Kind::Separator ? "---"
            : item->kind == Kind::Submenu ? "menu '" + item->label + "'"
                                          : item->id + " '" + item->label + "'";
    if (item->checked) line += " on";
    if (!item->enabled) line += " off";
    lines.push_back(line);
    render(*item, lines, depth + 1);
  }
}

std::vector<std::string> render(const Widget& menu) {
  std::vector<std::string> lines;
  render(menu, lines);
  return lines;
}

// Gives the reference for a comparison: the menu is applied once to fresh widgets, so nothing of
// an earlier menu can show in it.
std::vector<std::string> render(const platform::TrayMenu& menu) {
  FakeWidgets fresh;
  platform::TrayMenuSync sync(fresh, &fresh.root);
  sync.apply(menu);
  return render(fresh.root);
}

// The starting point of both tests: disconnected, TUN mode, global routing and one selected
// favourite. The preset and rule lists are empty, so their submenus begin with placeholders.
TrayMenuData sample() {
  TrayMenuData data;
  data.i18n = {"Show Window",  "Connect", "Disconnect", "Server", "Servers", "Mode",
               "Routing Mode", "Presets", "Rules",      "Quit",   "TUN",     "Proxy",
               "Global",       "Rules",   "Direct",     "None"};
  data.tun_mode = true;
  data.routing_mode = "global";
  data.favorites = {{"a", "Alpha", "available"}};
  data.selected_server_id = "a";
  data.server_name = "Alpha";
  return data;
}

class TrayMenuSyncTest : public ::testing::Test {
 protected:
  void apply(const TrayMenuData& data) { sync_.apply(build_menu(data)); }
  void reset_counts() { widgets_.inserted = widgets_.removed = widgets_.changed = 0; }

  // A click as GTK delivers it, and the backend's answer: the tick goes back
  // to the data's.
  void click(const std::string& id) {
    // The tick is flipped first, as the toolkit would, and then set back to what the sync holds.
    Widget* widget = find(widgets_.root, id);
    ASSERT_NE(widget, nullptr) << id;
    if (widget->kind == Kind::Check) widget->checked = !widget->checked;
    // The condition asks whether there is a value, not whether it is true: an unticked check item
    // gives false and is set back, while a plain item gives nothing and is left alone.
    if (auto tick = sync_.checked(widget)) widget->checked = *tick;
  }

  FakeWidgets widgets_;
  // Declared after widgets_, because members are initialised in this order and the sync is built
  // from the widgets and their root.
  platform::TrayMenuSync sync_{widgets_, &widgets_.root};
};

TEST_F(TrayMenuSyncTest, TheMenuIsBuiltOnceAndThenOnlyChangedInPlace) {
  sync_.apply(initial_menu());
  EXPECT_EQ(render(widgets_.root), render(initial_menu()));

  TrayMenuData data = sample();
  apply(data);
  // A copy of the twelve pointers, taken before the steps, so that later changes to the tree don't
  // alter it.
  const std::vector<Widget*> top = widgets_.root.children;
  ASSERT_EQ(top.size(), 12u);

  struct Step {
    const char* name;
    void (*change)(TrayMenuData&);
    int inserted;
    int removed;
    int changed;
  };
  // The steps build on one another, since `data` is carried along. Moving or dropping one changes
  // the counts that later ones expect.
  const Step steps[] = {
      {"the same data again", [](TrayMenuData&) {}, 0, 0, 0},
      {"proxy mode: two ticks", [](TrayMenuData& d) { d.tun_mode = false; }, 0, 0, 2},
      {"connected: one label", [](TrayMenuData& d) { d.connected = true; }, 0, 0, 1},
      {"two more favourites",
       [](TrayMenuData& d) {
         // Both are added behind the first favourite, whose widget stays: two insertions and no
         // change elsewhere.
         d.favorites.push_back({"b", "Beta", "available"});
         d.favorites.push_back({"c", "Gamma", "unavailable"});
       },
       2, 0, 0},
      {"another server chosen: two ticks and the label",
       [](TrayMenuData& d) {
         // Three changes: srv_a loses its tick, srv_b gains one, and current_server now reads
         // "Server: Beta".
         d.selected_server_id = "b";
         d.server_name = "Beta";
       },
       0, 0, 3},
      {"a renamed favourite: label and id",
       [](TrayMenuData& d) {
         // The first favourite was no longer selected, so its tick stays off and just the label
         // and the id, now srv_z, differ.
         d.favorites[0] = {"z", "Zeta", "available"};
       },
       0, 0, 2},
      {"no favourites: the placeholder replaces the first, the rest go",
       [](TrayMenuData& d) { d.favorites.clear(); }, 1, 3, 0},
      {"rules mode with a preset and a rule",
       [](TrayMenuData& d) {
         // The two placeholders are plain items and give way to check items, hence two removals
         // and two insertions. The two changes are the ticks moving from routing_global to
         // routing_rules.
         d.routing_mode = "rules";
         d.presets = {{"p1", "Block ads", true}};
         d.rules = {{"r1", "Mine", false}};
       },
       2, 2, 2},
      {"another language",
       [](TrayMenuData& d) {
         // One label belongs to a plain item and the other to a submenu; both are changed in
         // place.
         d.i18n.quit = "Выход";
         d.i18n.mode = "Режим";
       },
       0, 0, 2},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    reset_counts();
    step.change(data);
    apply(data);
    EXPECT_EQ(render(widgets_.root), render(build_menu(data)));
    EXPECT_EQ(widgets_.inserted, step.inserted);
    EXPECT_EQ(widgets_.removed, step.removed);
    EXPECT_EQ(widgets_.changed, step.changed);
    // Compares addresses, so an entry that was replaced by an equal one would fail here although
    // the rendered trees match.
    EXPECT_EQ(widgets_.root.children, top) << "the top entries keep their widgets";
  }
}

TEST_F(TrayMenuSyncTest, AClickLeavesTheTicksOfTheLastDataApplied) {
  TrayMenuData data = sample();
  data.routing_mode = "rules";
  data.presets = {{"p1", "Block ads", true}};
  apply(data);
  // Taken once before the clicks: every click below has to end in this same state, with no new
  // data applied in between.
  const std::vector<std::string> shown = render(widgets_.root);
  // The ticked item clicked again, an unticked one before the page answers,
  // a preset, and items that are no check items.
  for (const char* id : {"mode_tun", "mode_proxy", "routing_rules", "routing_direct", "preset_p1",
                         "srv_a", "connect_disconnect", "quit"}) {
    SCOPED_TRACE(id);
    click(id);
    EXPECT_EQ(render(widgets_.root), shown);
  }
  // The page's answer moves the ticks.
  data.tun_mode = false;
  // Applied to the same widgets after the clicks, which shows that the sync's record of the ticks
  // still agrees with the tree.
  apply(data);
  EXPECT_TRUE(find(widgets_.root, "mode_proxy")->checked);
  EXPECT_FALSE(find(widgets_.root, "mode_tun")->checked);
  click("mode_proxy");
  EXPECT_TRUE(find(widgets_.root, "mode_proxy")->checked);
  // Neither a plain item nor a null handle has a tick to restore, so the result holds no value.
  EXPECT_FALSE(sync_.checked(find(widgets_.root, "quit")));
  EXPECT_FALSE(sync_.checked(nullptr));
}

}  // namespace
}  // namespace tray
