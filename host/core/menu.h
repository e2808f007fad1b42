// The main menu: one table shared by the window's shortcuts and the
// indicator menu. Shortcuts use Ctrl; a capital letter adds Shift.
#pragma once

#include <string>
#include <vector>

namespace velatone::host {

enum class MenuAction { about, quit, undo, redo, cut, copy, paste, select_all, minimize, close, help };

struct MenuItem {
  std::string menu;   // "Velatone", "Edit", "Window", "Help"
  std::string title;
  MenuAction action;
  std::string key;    // "" for none
};

const std::vector<MenuItem>& menu_items();

// The GTK accelerator text of a key ("q" → "<Control>q", "Z" →
// "<Control><Shift>z", "?" → "<Control>question"); "" for no key.
std::string accelerator(const std::string& key);

}  // namespace velatone::host
