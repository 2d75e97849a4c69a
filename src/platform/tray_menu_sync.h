#pragma once

// Keeps one toolkit menu in step with the menu data, for a backend whose menu
// must live as long as its icon (AppIndicator's host reads it over D-Bus and
// has crashed on whole-menu replacements). An item of the same kind at the
// same place keeps its widget, and only what differs is set on it; items of
// another kind, and the surplus or missing ones, are removed or inserted.
// Portable, so the bookkeeping is tested without a toolkit. UI thread only.

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "platform/tray_icon.h"

namespace platform {

// What a backend does to its widgets. Handles are the backend's own.
class TrayMenuWidgets {
 public:
  using Handle = void*;
  virtual ~TrayMenuWidgets() = default;
  // A new widget for `item` (its kind, label, state and id) at `position` of
  // `menu`; a submenu item comes with an empty menu of its own.
  virtual Handle insert(Handle menu, std::size_t position, const TrayMenuItem& item) = 0;
  // Removes `widget` (and its submenu) from `menu`.
  virtual void remove(Handle menu, Handle widget) = 0;
  virtual void set_label(Handle widget, const std::string& label) = 0;
  virtual void set_enabled(Handle widget, bool enabled) = 0;
  // Sets a check item's tick without reporting a click.
  virtual void set_checked(Handle widget, bool checked) = 0;
  virtual void set_id(Handle widget, const std::string& id) = 0;
  // The menu of a submenu item.
  virtual Handle submenu_of(Handle widget) = 0;
};

class TrayMenuSync {
 public:
  // `root` is the menu the backend keeps for the icon's life; it starts empty.
  TrayMenuSync(TrayMenuWidgets& widgets, TrayMenuWidgets::Handle root)
      : widgets_(widgets), root_(root) {}

  // Brings the menu to `menu`, changing only what differs from the last one.
  void apply(const TrayMenu& menu);

  // The tick `widget` shows in the last menu applied; nothing for a widget
  // that is not a check item of it. A backend whose check items flip their
  // own tick when clicked puts this one back.
  std::optional<bool> checked(TrayMenuWidgets::Handle widget) const;

 private:
  struct Node {
    TrayMenuItem item;  // without its children, which are the nodes below
    TrayMenuWidgets::Handle widget = nullptr;
    std::vector<Node> children;
  };

  Node make(TrayMenuWidgets::Handle menu, std::size_t position, const TrayMenuItem& item);
  void update(Node& node, const TrayMenuItem& item);
  void apply_level(TrayMenuWidgets::Handle menu, std::vector<Node>& nodes,
                   const std::vector<TrayMenuItem>& items);
  static const Node* find(const std::vector<Node>& nodes, TrayMenuWidgets::Handle widget);

  TrayMenuWidgets& widgets_;
  TrayMenuWidgets::Handle root_;
  std::vector<Node> nodes_;
};

}  // namespace platform
