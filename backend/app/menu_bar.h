// The menu-bar status item the backend shows in its menu-bar mode: a title,
// a menu of items whose titles can change, a quit item, a repeating timer
// and user notifications. On Linux an AppIndicator with a GTK 3 menu and
// notifications over D-Bus.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>

namespace velatone::app {

class MenuBar {
 public:
  virtual ~MenuBar() = default;
  // The text shown in the menu bar.
  virtual void set_title(const std::string& title) = 0;
  // Adds a menu item after the others (the quit item stays last) and
  // returns its handle. `on_click` runs on the interface thread.
  virtual size_t add_item(const std::string& title, std::function<void()> on_click) = 0;
  virtual void set_item_title(size_t item, const std::string& title) = 0;
  // Calls `tick` every `seconds` on the interface thread while run() runs.
  virtual void every(unsigned seconds, std::function<void()> tick) = 0;
  // Shows a notification; returns at once, whether or not one is shown.
  virtual void notify(const std::string& title, const std::string& subtitle, const std::string& message) = 0;
  // Runs the interface until the user chooses the quit item.
  virtual void run() = 0;
};

// The status item with `title` and a quit item titled `quit_title`, or
// nullptr when there is no display to show it on.
std::unique_ptr<MenuBar> open_menu_bar(const std::string& title, const std::string& quit_title);

}  // namespace velatone::app
