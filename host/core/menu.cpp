/*
 * Supplies the fixed menu table and turns its key letters into GTK accelerator text.
 */
#include "core/menu.h"

namespace velatone::host {

const std::vector<MenuItem>& menu_items() {
  // Built on the first call and kept until the process ends, so callers may hold the reference.
  static const std::vector<MenuItem> items = {
      {"Velatone", "About Velatone", MenuAction::about, ""},
      {"Velatone", "Quit Velatone", MenuAction::quit, "q"},
      {"Edit", "Undo", MenuAction::undo, "z"},
      {"Edit", "Redo", MenuAction::redo, "Z"},
      {"Edit", "Cut", MenuAction::cut, "x"},
      {"Edit", "Copy", MenuAction::copy, "c"},
      {"Edit", "Paste", MenuAction::paste, "v"},
      {"Edit", "Select All", MenuAction::select_all, "a"},
      {"Window", "Minimize", MenuAction::minimize, "m"},
      {"Window", "Close", MenuAction::close, "w"},
      {"Help", "Get Help\u2026", MenuAction::help, "?"},
  };
  return items;
}

std::string accelerator(const std::string& key) {
  if (key.empty()) return "";
  if (key == "?") return "<Control>question";
  char c = key[0];
  // GTK wants the lower-case letter with Shift named apart: 'Z' - 'A' + 'a' is 'z'. Just the first
  // character of such a key counts.
  if (c >= 'A' && c <= 'Z') return std::string("<Control><Shift>") + char(c - 'A' + 'a');
  return "<Control>" + key;
}

}  // namespace velatone::host
