// MenuBar on Linux: an AppIndicator (libayatana-appindicator3) whose label
// is the title, with a GTK 3 menu; notifications go to the freedesktop
// notification service over D-Bus without waiting for its answer.
#include <gio/gio.h>
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

#include <cstdlib>
#include <vector>

#include "app/menu_bar.h"

namespace velatone::app {

namespace {

// Puts a function on the heap so that C handlers can reach it through a single gpointer.
// GtkMenuBar owns each one until its destructor.
struct Callback {
  std::function<void()> fn;
};

// The common entry for menu clicks and timer ticks. An empty function is skipped, since calling it
// would throw std::bad_function_call into GLib's C code.
void run_callback(gpointer data) {
  auto* cb = static_cast<Callback*>(data);
  if (cb->fn) cb->fn();  // the callbacks catch what they throw themselves
}

// Builds the indicator and its menu, and keeps the timers and callbacks that hang on them. GTK
// must be initialised before one is constructed, which open_menu_bar sees to. Items are added but
// not removed, so an index into items_ stays a valid handle.
class GtkMenuBar : public MenuBar {
 public:
  GtkMenuBar(const std::string& title, const std::string& quit_title) {
    indicator_ = app_indicator_new("velatone-backend", "audio-input-microphone",
                                   APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
    app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_ACTIVE);
    menu_ = gtk_menu_new();
    quit_ = gtk_menu_item_new_with_label(quit_title.c_str());
    // Choosing quit ends gtk_main, which lets run() return. The unary plus turns the lambda into a
    // plain function pointer that G_CALLBACK can cast.
    g_signal_connect(quit_, "activate", G_CALLBACK(+[](GtkMenuItem*, gpointer) { gtk_main_quit(); }), nullptr);
    gtk_menu_shell_append(GTK_MENU_SHELL(menu_), quit_);
    gtk_widget_show_all(menu_);
    app_indicator_set_menu(indicator_, GTK_MENU(menu_));
    set_title(title);
  }

  ~GtkMenuBar() override {
    // Timers go before the callbacks are deleted; a source left running would call into a freed
    // Callback.
    for (guint id : timers_) g_source_remove(id);
    if (indicator_) g_object_unref(indicator_);
    for (Callback* cb : callbacks_) delete cb;
  }

  void set_title(const std::string& title) override {
    // The last argument is a guide for the width of the label, not a text to show.
    app_indicator_set_label(indicator_, title.c_str(), "🔴 00:00");
    app_indicator_set_title(indicator_, title.c_str());
  }

  size_t add_item(const std::string& title, std::function<void()> on_click) override {
    GtkWidget* item = gtk_menu_item_new_with_label(title.c_str());
    auto* cb = new Callback{std::move(on_click)};
    callbacks_.push_back(cb);
    // The swapped form passes `cb` as the first argument, which is where run_callback expects its
    // data.
    g_signal_connect_swapped(item, "activate", G_CALLBACK(run_callback), cb);
    // Before the quit item, which stays last.
    gtk_menu_shell_insert(GTK_MENU_SHELL(menu_), item, static_cast<gint>(items_.size()));
    // The constructor's gtk_widget_show_all reached only the quit item, so an item added later has
    // to be shown by itself.
    gtk_widget_show(item);
    items_.push_back(item);
    // The handle is the item's index: the first item goes in at position 0 and returns 0, the
    // second at 1 and returns 1, each pushing the quit item down.
    return items_.size() - 1;
  }

  void set_item_title(size_t item, const std::string& title) override {
    // at() throws std::out_of_range for a handle that add_item did not return.
    gtk_menu_item_set_label(GTK_MENU_ITEM(items_.at(item)), title.c_str());
  }

  void every(unsigned seconds, std::function<void()> tick) override {
    auto* cb = new Callback{std::move(tick)};
    callbacks_.push_back(cb);
    timers_.push_back(g_timeout_add_seconds(seconds,
                                            +[](gpointer data) -> gboolean {
                                              run_callback(data);
                                              // Keeps the timer repeating, and keeps its id in
                                              // timers_ valid for the destructor to remove.
                                              return G_SOURCE_CONTINUE;
                                            },
                                            cb));
  }

  void notify(const std::string& title, const std::string& subtitle, const std::string& message) override {
    const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    if (!address || !*address) return;  // no session bus: nothing is shown
    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (!bus) {
      if (error) g_error_free(error);
      return;  // no session bus: nothing is shown
    }
    std::string body = subtitle + "\n" + message;
    GVariantBuilder actions, hints;
    g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
    g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
    // Replaces-id 0 asks for a new notification, and the timeout of -1 leaves its duration to the
    // notification service. The 5000 is the limit in milliseconds for the reply, which arrives in
    // the callback while the main loop runs.
    g_dbus_connection_call(bus, "org.freedesktop.Notifications", "/org/freedesktop/Notifications",
                           "org.freedesktop.Notifications", "Notify",
                           g_variant_new("(susssasa{sv}i)", title.c_str(), 0u, "", title.c_str(), body.c_str(),
                                         &actions, &hints, -1),
                           nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START, 5000, nullptr,
                           +[](GObject* source, GAsyncResult* result, gpointer) {
                             GError* err = nullptr;
                             // Finishing the call collects its result; reply and error are both
                             // freed unread, so a failed notification does not reach the caller.
                             GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &err);
                             if (reply) g_variant_unref(reply);
                             if (err) g_error_free(err);
                           },
                           nullptr);
    // Gives up this function's reference only; the pending call holds its own on the connection.
    g_object_unref(bus);
  }

  void run() override { gtk_main(); }

 private:
  AppIndicator* indicator_ = nullptr;
  GtkWidget* menu_ = nullptr;
  GtkWidget* quit_ = nullptr;
  std::vector<GtkWidget*> items_;
  std::vector<guint> timers_;
  std::vector<Callback*> callbacks_;
};

// A variable that is set but empty counts as no display.
bool has_display() {
  const char* x11 = std::getenv("DISPLAY");
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  return (x11 && *x11) || (wayland && *wayland);
}

}  // namespace

std::unique_ptr<MenuBar> open_menu_bar(const std::string& title, const std::string& quit_title) {
  if (!has_display()) return nullptr;
  // Unlike gtk_init, this returns false instead of ending the program when the display cannot be
  // opened.
  if (!gtk_init_check(nullptr, nullptr)) return nullptr;
  return std::make_unique<GtkMenuBar>(title, quit_title);
}

}  // namespace velatone::app
