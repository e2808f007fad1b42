// The platform on a Linux desktop: a GTK 3 window holding a WebKitGTK web
// view and the drag strip, panels for the page's dialogs, Ctrl shortcuts and
// an indicator menu, the GLib main loop.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <map>

#include "core/app.h"
#include "core/platform.h"
#include "core/user_defaults.h"

namespace velatone::host {

class GtkPlatform : public Platform {
 public:
  explicit GtkPlatform(UserDefaults defaults);
  // Keeps the window's frame in `defaults` from now on; before the window
  // is built.
  void use_defaults(UserDefaults defaults) { defaults_ = std::move(defaults); }
  ~GtkPlatform() override;

  // The application that receives the window's and menus' callbacks.
  void attach(App* app) { app_ = app; }

  void show_alert(const std::string& title, const std::string& text) override;
  void build_menu() override;
  void build_window(const std::filesystem::path& website_data) override;
  void load_html(const std::string& html) override;
  void load_url(const std::string& url) override;
  void evaluate_script(const std::string& script) override;
  void drag_strip_changed() override;
  void set_page_muted(bool muted) override;
  void run_on_main(std::function<void()> task) override;
  void run_in_background(std::function<void()> task) override;
  void watch_child(int pid, std::function<void(int wait_status)> on_exit) override;
  void open_uri(const std::string& uri) override;
  bool start_new_instance() override;
  void serve_activation() override;
  bool activate_running_instance() override;
  void quit() override;
  std::string os_version() override;
  std::optional<std::string> choose_save_path(const std::string& title, const std::string& name,
                                              const std::string& folder) override;
  bool compose_email(const std::string& address, const std::string& subject, const std::string& body,
                     const std::string& attachment) override;
  void reveal_file(const std::string& path) override;
  std::string desktop_folder() override;

  // Test hook: when set, answers every modal chooser instead of showing it
  // (nothing can click under a virtual display). Gets the kind ("save",
  // "open"), the proposed name and folder; answers the chosen paths, none
  // for Cancel.
  std::function<std::optional<std::vector<std::string>>(const std::string& kind, const std::string& name,
                                                        const std::string& folder)>
      chooser_answer;
  // Test hook: when set, gets the files that would be shown in the file
  // manager instead.
  std::function<void(const std::string& path)> reveal_hook;

  // The save chooser of an export: it proposes `name` in the folder of the
  // last export of this run, else in Downloads, else in the home folder.
  std::optional<std::string> choose_export_path(const std::string& name);

  // Downloads started and not yet finished or failed.
  int downloads_running() const { return downloads_running_; }
  void download_ended() { --downloads_running_; }
  // Tells the application that an export did not reach its file.
  void export_failed(const std::string& reason, const std::string& description,
                     const std::filesystem::path& folder = {});

  GtkWindow* window() const { return window_; }
  WebKitWebView* web_view() const { return web_; }
  GtkWidget* strip() const { return strip_; }

  // Carries out a menu action (also the ones the window and web view own).
  void menu(MenuAction action);
  // Brings the window to the front, with the launch's startup token when
  // one came; counted for tests.
  void present(const std::string& startup_id);
  int presented() const { return presented_; }

 private:
  static void on_script_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer self);
  static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer self);
  static gboolean on_load_failed(WebKitWebView*, WebKitLoadEvent, gchar* failing_uri, GError* error, gpointer self);
  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                   gpointer self);
  static void on_download_started(WebKitWebContext*, WebKitDownload* download, gpointer self);
  static gboolean on_script_dialog(WebKitWebView*, WebKitScriptDialog* dialog, gpointer self);
  static gboolean on_file_chooser(WebKitWebView*, WebKitFileChooserRequest* request, gpointer self);
  static gboolean on_strip_press(GtkWidget*, GdkEventButton* event, gpointer self);
  static void on_strip_allocate(GtkWidget*, GdkRectangle*, gpointer self);
  static gboolean on_configure(GtkWidget*, GdkEventConfigure*, gpointer self);
  static void on_active(GObject*, GParamSpec*, gpointer self);
  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer self);
  static void on_destroy(GtkWidget*, gpointer self);

  static void open_folder(const std::string& folder);
  // The areas of the connected monitors, in the screen's coordinates.
  static std::vector<WindowFrame> monitor_areas();
  void update_input_shape();
  void save_frame();

  App* app_ = nullptr;
  UserDefaults defaults_;
  GtkWindow* window_ = nullptr;
  WebKitWebView* web_ = nullptr;
  GtkWidget* strip_ = nullptr;
  GtkAccelGroup* accels_ = nullptr;
  WindowFrame frame_;
  bool quitting_ = false;
  int downloads_running_ = 0;
  int presented_ = 0;
  guint bus_name_ = 0;  // the session bus name that later launches call
  bool editor_shown_ = false;            // the last document committed is the editor page
  std::map<std::string, int> refused_;   // refused exports turned into downloads: address, status
  std::string last_export_folder_;       // where the last export of this run went
  WebKitWebContext* context_ = nullptr;  // the web view's, with its website data; owned
  gulong download_handler_ = 0;
};

}  // namespace velatone::host
