/*
 * Gives window tests a way to wait on GTK and WebKit from straight-line code. Everything rests on
 * spin_until, which turns the default main loop by hand: run_script starts an asynchronous
 * evaluation and spins until its callback has stored an answer, and screenshot spins merely to let
 * time pass. The private home has to be set before GTK starts, since GLib remembers the user's
 * folders once it has looked them up.
 */
#include "window_support.h"

#include <gtk/gtk.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <thread>

#include "core/backend_process.h"
#include "support/temp_dir.h"

using velatone::host::kBackendExecutable;
using velatone::host::kBaseUrl;

namespace velatone::testing {

namespace fs = std::filesystem;

void use_private_home() {
  static TempDir home;  // removed as the process ends
  setenv("HOME", home.path().c_str(), 1);
  setenv("XDG_DATA_HOME", (home.path() / "data").c_str(), 1);
  setenv("XDG_CACHE_HOME", (home.path() / "cache").c_str(), 1);
  setenv("XDG_CONFIG_HOME", (home.path() / "config").c_str(), 1);
}

bool spin_until(const std::function<bool()>& done, double seconds) {
  // The steady clock keeps the limit right even if the system time is changed meanwhile.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  // The condition is asked before the time, so it is tried at least once even with a limit of 0.
  // The limit is only looked at between calls, so a slow condition can overrun it.
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    // FALSE keeps the iteration from blocking. Otherwise a quiet loop could sleep past the
    // deadline, or miss a condition that changes without any GLib event.
    g_main_context_iteration(nullptr, FALSE);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

fs::path backend_folder() {
  fs::path real = VELATONE_BACKEND_DIR;
  if (fs::exists(real / kBackendExecutable)) return real;
  return VELATONE_STAND_IN_DIR;
}

bool editor_loaded(WebKitWebView* web) {
  const char* uri = webkit_web_view_get_uri(web);
  // The address is null before the first load, and it must match exactly: a failure page or
  // another path does not count.
  return uri && std::string(uri) == kBaseUrl && !webkit_web_view_is_loading(web);
}

std::string run_script(WebKitWebView* web, const std::string& script, double seconds) {
  struct Result {
    // Empty until the callback has run, which tells a script that answered "" from one that has
    // not answered.
    std::optional<std::string> text;
  } result;
  webkit_web_view_evaluate_javascript(
      web, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr, nullptr,
      [](GObject* source, GAsyncResult* async, gpointer data) {
        auto* r = static_cast<Result*>(data);
        GError* error = nullptr;
        JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), async, &error);
        if (!value) {
          r->text = std::string("<error: ") + (error ? error->message : "?") + ">";
          g_clear_error(&error);
          return;
        }
        // Both become "", so a caller cannot tell them apart. Other values get JavaScript's own
        // conversion: true arrives as "true", while an object needs JSON.stringify in the script.
        if (jsc_value_is_undefined(value) || jsc_value_is_null(value)) {
          r->text = "";
        } else {
          char* s = jsc_value_to_string(value);
          r->text = s ? s : "";
          g_free(s);
        }
        g_object_unref(value);
      },
      &result);
  spin_until([&] { return result.text.has_value(); }, seconds);
  return result.text.value_or("<no answer>");
}

fs::path screenshot(const std::string& name) {
  fs::path folder = VELATONE_SCREENSHOT_DIR;
  // With an error code the call does not throw when the folder cannot be made.
  std::error_code ec;
  fs::create_directories(folder, ec);
  fs::path file = folder / (name + ".png");
  // The web process paints on its own time: give it a moment (a picture,
  // not a condition, depends on it).
  spin_until([] { return false; }, 1.5);
  gdk_display_sync(gdk_display_get_default());
  GdkWindow* root = gdk_get_default_root_window();
  GdkPixbuf* shot =
      gdk_pixbuf_get_from_window(root, 0, 0, gdk_window_get_width(root), gdk_window_get_height(root));
  // A picture that could not be taken is passed over silently; the path is returned in either
  // case.
  if (shot) {
    gdk_pixbuf_save(shot, file.c_str(), "png", nullptr, nullptr);
    g_object_unref(shot);
  }
  return file;
}

}  // namespace velatone::testing
