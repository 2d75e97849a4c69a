/*
 * Walks the new menu data and a tree of remembered nodes side by side and turns the differences
 * into widget calls. apply() starts at the root; apply_level() handles one level, and make() and
 * update() call it again for submenus. The nodes record what was last set, so both the next
 * comparison and checked() rely on them matching the widgets.
 */
#include "platform/tray_menu_sync.h"

namespace platform {

TrayMenuSync::Node TrayMenuSync::make(TrayMenuWidgets::Handle menu, std::size_t position,
                                      const TrayMenuItem& item) {
  Node node;
  node.item = item;
  node.item.children.clear();
  node.widget = widgets_.insert(menu, position, node.item);
  if (item.kind == TrayMenuItem::Kind::Submenu) {
    // The new node has no children yet, so each item of the submenu is appended.
    apply_level(widgets_.submenu_of(node.widget), node.children, item.children);
  }
  return node;
}

// The kinds already match, as apply_level() checked; a change of kind needs a new widget.
void TrayMenuSync::update(Node& node, const TrayMenuItem& item) {
  if (node.item.label != item.label) widgets_.set_label(node.widget, item.label);
  if (node.item.enabled != item.enabled) widgets_.set_enabled(node.widget, item.enabled);
  if (item.kind == TrayMenuItem::Kind::Check && node.item.checked != item.checked) {
    widgets_.set_checked(node.widget, item.checked);
  }
  if (node.item.id != item.id) widgets_.set_id(node.widget, item.id);
  node.item.label = item.label;
  node.item.enabled = item.enabled;
  node.item.checked = item.checked;
  node.item.id = item.id;
  if (item.kind == TrayMenuItem::Kind::Submenu) {
    apply_level(widgets_.submenu_of(node.widget), node.children, item.children);
  }
}

void TrayMenuSync::apply_level(TrayMenuWidgets::Handle menu, std::vector<Node>& nodes,
                               const std::vector<TrayMenuItem>& items) {
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i < nodes.size() && nodes[i].item.kind == items[i].kind) {
      update(nodes[i], items[i]);
      continue;
    }
    if (i < nodes.size()) {
      // The old widget goes first, so the new one takes over index i and later siblings keep their
      // places.
      widgets_.remove(menu, nodes[i].widget);
      nodes[i] = make(menu, i, items[i]);
    } else {
      nodes.push_back(make(menu, i, items[i]));
    }
  }
  // Trims from the end: with five nodes and three items, index 4 goes, then 3.
  while (nodes.size() > items.size()) {
    widgets_.remove(menu, nodes.back().widget);
    nodes.pop_back();
  }
}

void TrayMenuSync::apply(const TrayMenu& menu) { apply_level(root_, nodes_, menu); }

const TrayMenuSync::Node* TrayMenuSync::find(const std::vector<Node>& nodes,
                                             TrayMenuWidgets::Handle widget) {
  for (const Node& node : nodes) {
    if (node.widget == widget) return &node;
    if (const Node* found = find(node.children, widget)) return found;
  }
  return nullptr;
}

std::optional<bool> TrayMenuSync::checked(TrayMenuWidgets::Handle widget) const {
  const Node* node = find(nodes_, widget);
  if (node == nullptr || node->item.kind != TrayMenuItem::Kind::Check) return std::nullopt;
  return node->item.checked;
}

}  // namespace platform
