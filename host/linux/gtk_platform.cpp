/*
 * Drives the GTK window, its WebKit view, the tray menu, dialogs, downloads and the session bus,
 * and hands what happens to the application through app_. Signals enter through static callbacks
 * that get the object as user data. A download passes from the policy decision to its start, its
 * destination and its end, with refused_ carrying the status of a refused answer from the first
 * step to the second. build_menu must run before build_window for the shortcuts to work, and
 * closing the window runs through on_delete, on_destroy and quit. Work from other threads enters
 * by run_on_main.
 */
#include "linux/gtk_platform.h"

#include <gdk/gdkx.h>
#include <libayatana-appindicator/app-indicator.h>
#include <sys/utsname.h>

#include <cstdlib>
#include <thread>

#include "common/files.h"
#include "common/process.h"
#include "core/downloads.h"
#include "core/native_log.h"
#include "core/page_policy.h"
#include "core/support_report.h"
#include "core/texts.h"

namespace velatone::host {

namespace {

// Wraps a std::function on the heap, so that it can travel through GLib's plain data pointer.
// run_task runs it and delete_task frees it.
struct Task {
  std::function<void()> run;
};

// Runs one queued task inside GLib's loop. Exceptions stop here because they must not unwind
// through GLib's C frames. G_SOURCE_REMOVE makes the source fire once, and its removal then calls
// delete_task.
gboolean run_task(gpointer data) {
  try {
    static_cast<Task*>(data)->run();
  } catch (const std::exception& e) {
    NativeLog::write("main_task_failed", "error", {{"error", e.what()}});
  } catch (...) {
  }
  return G_SOURCE_REMOVE;
}

void delete_task(gpointer data) { delete static_cast<Task*>(data); }

struct ChildWatch {
  std::function<void(int)> on_exit;
};

// What a menu entry and its shortcut both point to. The two callbacks share one binding, so it
// must not be freed with either of them alone.
struct MenuBinding {
  GtkPlatform* platform;
  MenuAction action;
};

void on_menu_item(GtkMenuItem*, gpointer data) {
  auto* b = static_cast<MenuBinding*>(data);
  b->platform->menu(b->action);
}

gboolean on_accel(GtkAccelGroup*, GObject*, guint, GdkModifierType, gpointer data) {
  auto* b = static_cast<MenuBinding*>(data);
  b->platform->menu(b->action);
  // TRUE marks the shortcut as handled, so the key press goes no further.
  return TRUE;
}

// A modal panel with the page's text, "OK" and, when asked, "Cancel", and
// an optional field below the text. Answers whether "OK" was chosen.
bool run_panel(GtkWindow* parent, const char* message, bool with_cancel, GtkWidget* field) {
  // The text is passed as an argument to "%s", so a percent sign in the page's message is shown
  // and not read as a format.
  GtkWidget* dialog = gtk_message_dialog_new(parent, GTK_DIALOG_MODAL, GTK_MESSAGE_OTHER, GTK_BUTTONS_NONE, "%s",
                                             message ? message : "");
  if (with_cancel) gtk_dialog_add_button(GTK_DIALOG(dialog), kButtonCancel, GTK_RESPONSE_CANCEL);
  gtk_dialog_add_button(GTK_DIALOG(dialog), kButtonOk, GTK_RESPONSE_OK);
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_OK);
  if (field) {
    GtkWidget* area = gtk_message_dialog_get_message_area(GTK_MESSAGE_DIALOG(dialog));
    gtk_container_add(GTK_CONTAINER(area), field);
    gtk_widget_show(field);
    // With the focus in the field the user can type at once.
    gtk_widget_grab_focus(field);
  }
  // Closing the panel with Escape or from the title bar gives another response than OK and so
  // counts as a cancel.
  bool ok = gtk_dialog_run(GTK_DIALOG(dialog)) == GTK_RESPONSE_OK;
  gtk_widget_destroy(dialog);
  return ok;
}

}  // namespace

GtkPlatform::GtkPlatform(UserDefaults defaults) : defaults_(std::move(defaults)) {}

// Takes things down in an order that keeps late callbacks harmless. app_ goes first, so signals
// raised during the teardown no longer reach the application. The download handler is disconnected
// because the context may live on through references held elsewhere, and it would then call into a
// destroyed object.
GtkPlatform::~GtkPlatform() {
  app_ = nullptr;
  if (bus_name_) g_bus_unown_name(bus_name_);
  if (context_ && download_handler_) g_signal_handler_disconnect(context_, download_handler_);
  if (window_) {
    GtkWidget* w = GTK_WIDGET(window_);
    window_ = nullptr;
    // Destroying the window fires on_destroy, which calls quit; with this flag set quit returns at
    // once and leaves the main loop alone.
    quitting_ = true;
    gtk_widget_destroy(w);
  }
  if (context_) g_object_unref(context_);
}

void GtkPlatform::show_alert(const std::string& title, const std::string& text) {
  // The alert has no parent window, so it can be shown before build_window has run.
  GtkWidget* dialog =
      gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_WARNING, GTK_BUTTONS_NONE, "%s", title.c_str());
  gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", text.c_str());
  gtk_dialog_add_button(GTK_DIALOG(dialog), kButtonOk, GTK_RESPONSE_OK);
  gtk_window_set_title(GTK_WINDOW(dialog), kAppName);
  gtk_dialog_run(GTK_DIALOG(dialog));
  gtk_widget_destroy(dialog);
}

// Builds the tray menu and the window's shortcuts from the same list, so an entry and its key
// trigger the same action. The accelerator group is only filled here; build_window attaches it to
// the window, which is why this has to come first.
void GtkPlatform::build_menu() {
  accels_ = gtk_accel_group_new();
  GtkWidget* root = gtk_menu_new();
  GtkWidget* submenu = nullptr;
  std::string current;
  for (const MenuItem& item : menu_items()) {
    auto* binding = new MenuBinding{this, item.action};  // lives as long as the menus
    // A new submenu starts whenever the menu name changes, so items of one menu must stand next to
    // each other in the list, or the menu would appear twice. The first item needs a name that is
    // not empty, since current starts empty and submenu is still null.
    if (item.menu != current) {
      current = item.menu;
      GtkWidget* top = gtk_menu_item_new_with_label(item.menu.c_str());
      submenu = gtk_menu_new();
      gtk_menu_item_set_submenu(GTK_MENU_ITEM(top), submenu);
      gtk_menu_shell_append(GTK_MENU_SHELL(root), top);
    }
    GtkWidget* entry = gtk_menu_item_new_with_label(item.title.c_str());
    g_signal_connect(entry, "activate", G_CALLBACK(on_menu_item), binding);
    gtk_menu_shell_append(GTK_MENU_SHELL(submenu), entry);
    std::string accel = accelerator(item.key);
    // An item without a key gets its menu entry and no shortcut.
    if (!accel.empty()) {
      guint key = 0;
      GdkModifierType mods{};
      gtk_accelerator_parse(accel.c_str(), &key, &mods);
      GClosure* closure = g_cclosure_new(G_CALLBACK(on_accel), binding, nullptr);
      gtk_accel_group_connect(accels_, key, mods, GTK_ACCEL_VISIBLE, closure);
      GtkWidget* label = gtk_bin_get_child(GTK_BIN(entry));
      // This shows the key beside the title. The shortcut itself works through the accelerator
      // group, not through the label.
      if (GTK_IS_ACCEL_LABEL(label)) gtk_accel_label_set_accel(GTK_ACCEL_LABEL(label), key, mods);
    }
  }
  gtk_widget_show_all(root);
  AppIndicator* indicator =
      app_indicator_new(kAppId, "audio-input-microphone", APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
  app_indicator_set_title(indicator, kAppName);
  app_indicator_set_menu(indicator, GTK_MENU(root));
  // A new indicator starts out passive, which hides it; the menu appears in the tray once it is
  // active.
  app_indicator_set_status(indicator, APP_INDICATOR_STATUS_ACTIVE);
}

// Carries out an action from the tray or a shortcut. Window and editing actions are done here,
// about and help are passed to the application. Each branch tests its target first, because a menu
// entry can still fire when the window is gone.
void GtkPlatform::menu(MenuAction action) {
  auto edit = [this](const char* command) {
    if (web_) webkit_web_view_execute_editing_command(web_, command);
  };
  switch (action) {
    case MenuAction::quit:
    case MenuAction::close:
      // Asking the window to close, instead of destroying it, sends the delete event: on_delete
      // saves the frame, the window is destroyed, and on_destroy quits. Quit and close therefore
      // end the same way.
      if (window_) gtk_window_close(window_);
      break;
    case MenuAction::minimize:
      if (window_) gtk_window_iconify(window_);
      break;
    case MenuAction::undo: edit(WEBKIT_EDITING_COMMAND_UNDO); break;
    case MenuAction::redo: edit(WEBKIT_EDITING_COMMAND_REDO); break;
    case MenuAction::cut: edit(WEBKIT_EDITING_COMMAND_CUT); break;
    case MenuAction::copy: edit(WEBKIT_EDITING_COMMAND_COPY); break;
    case MenuAction::paste: edit(WEBKIT_EDITING_COMMAND_PASTE); break;
    case MenuAction::select_all: edit(WEBKIT_EDITING_COMMAND_SELECT_ALL); break;
    case MenuAction::about:
    case MenuAction::help:
      if (app_) app_->menu_action(action);
      break;
  }
}

// Puts the web view together from the inside out: the content manager and the context come first,
// since a web view takes both only when it is created. Then come the window, the drag strip over
// the page and the saved frame. An object's own reference is dropped once its new owner holds one.
void GtkPlatform::build_window(const std::filesystem::path& website_data) {
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  // The page learns which host it is in before its own script runs: this
  // one keeps its window controls out of the page.
  const char* ours[] = {kPageAddresses, nullptr};
  WebKitUserScript* platform_script =
      webkit_user_script_new(kPlatformScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, ours, nullptr);
  webkit_user_content_manager_add_script(content, platform_script);
  webkit_user_script_unref(platform_script);
  // Connected before the handler is registered, so that no early message from the page is lost.
  g_signal_connect(content, "script-message-received::native", G_CALLBACK(on_script_message), this);
  webkit_user_content_manager_register_script_message_handler(content, "native");
  // A context of our own keeps the website data, the page's local storage
  // among it, in the data folder instead of WebKit's default places; with
  // no folder, nowhere beyond the window's life.
  std::string cache = (website_data / "cache").string();
  WebKitWebsiteDataManager* data =
      website_data.empty() ? webkit_website_data_manager_new_ephemeral()
                           : webkit_website_data_manager_new("base-data-directory", website_data.c_str(),
                                                             "base-cache-directory", cache.c_str(), nullptr);
  context_ = webkit_web_context_new_with_website_data_manager(data);
  g_object_unref(data);
  web_ = WEBKIT_WEB_VIEW(
      g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_, "user-content-manager", content, nullptr));
  g_object_unref(content);
  g_signal_connect(web_, "decide-policy", G_CALLBACK(on_decide_policy), this);
  g_signal_connect(web_, "load-changed", G_CALLBACK(on_load_changed), this);
  g_signal_connect(web_, "load-failed", G_CALLBACK(on_load_failed), this);
  g_signal_connect(web_, "script-dialog", G_CALLBACK(on_script_dialog), this);
  g_signal_connect(web_, "run-file-chooser", G_CALLBACK(on_file_chooser), this);
  // The handler's number is kept for the destructor: the context is not a child of the window, so
  // destroying the window does not end this connection.
  download_handler_ = g_signal_connect(context_, "download-started", G_CALLBACK(on_download_started), this);

  // The desktop's own title bar with its controls (close, minimise,
  // maximise) stays: the window manager's on X11, GTK's on Wayland. The web
  // view fills everything below it and never gets smaller than its minimum.
  window_ = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
  gtk_window_set_title(window_, kWindowTitle);
  // The minimum is set on the web view and not on the window, so the title bar's height does not
  // eat into it.
  gtk_widget_set_size_request(GTK_WIDGET(web_), kMinWidth, kMinHeight);
  gtk_window_set_default_size(window_, kContentWidth, kContentHeight);

  GtkWidget* overlay = gtk_overlay_new();
  gtk_container_add(GTK_CONTAINER(overlay), GTK_WIDGET(web_));
  strip_ = gtk_event_box_new();
  // Without a visible window the event box takes clicks but paints nothing over the page.
  gtk_event_box_set_visible_window(GTK_EVENT_BOX(strip_), FALSE);
  gtk_widget_set_valign(strip_, GTK_ALIGN_START);
  gtk_widget_set_halign(strip_, GTK_ALIGN_FILL);
  // -1 leaves the width to the fill alignment; the height alone is fixed.
  gtk_widget_set_size_request(strip_, -1, static_cast<int>(DragStrip::kHeight));
  gtk_widget_add_events(strip_, GDK_BUTTON_PRESS_MASK);
  g_signal_connect(strip_, "button-press-event", G_CALLBACK(on_strip_press), this);
  g_signal_connect(strip_, "size-allocate", G_CALLBACK(on_strip_allocate), this);
  gtk_overlay_add_overlay(GTK_OVERLAY(overlay), strip_);
  gtk_container_add(GTK_CONTAINER(window_), overlay);
  // accels_ is null when build_menu has not run, and the window then has no shortcuts.
  if (accels_) gtk_window_add_accel_group(window_, accels_);

  auto saved = defaults_.frame(kWindowFrameName);
  if (saved && frame_on_monitors(*saved, monitor_areas())) {
    gtk_window_set_default_size(window_, saved->width, saved->height);
    gtk_window_move(window_, saved->x, saved->y);
    // Taking the saved frame over at once means that closing before any configure event writes the
    // same values back.
    frame_ = *saved;
  } else {
    gtk_window_set_position(window_, GTK_WIN_POS_CENTER);
  }
  g_signal_connect(window_, "configure-event", G_CALLBACK(on_configure), this);
  g_signal_connect(window_, "notify::is-active", G_CALLBACK(on_active), this);
  g_signal_connect(window_, "delete-event", G_CALLBACK(on_delete), this);
  g_signal_connect(window_, "destroy", G_CALLBACK(on_destroy), this);
  gtk_widget_show_all(GTK_WIDGET(window_));
  gtk_window_present(window_);
  // The input shape needs a realized strip, which showing the window provides.
  update_input_shape();
}

// Without a display the list is empty. frame_on_monitors then finds no place for a saved frame,
// and build_window centres the window.
std::vector<WindowFrame> GtkPlatform::monitor_areas() {
  std::vector<WindowFrame> out;
  GdkDisplay* display = gdk_display_get_default();
  int n = display ? gdk_display_get_n_monitors(display) : 0;
  for (int i = 0; i < n; ++i) {
    GdkRectangle r{};
    gdk_monitor_get_geometry(gdk_display_get_monitor(display, i), &r);
    out.push_back({r.x, r.y, r.width, r.height});
  }
  return out;
}

// Limits the strip's clicks to the rectangles the application's drag strip gives for the present
// width. It runs again whenever the strip is given a size or the application reports a change,
// because the rectangles depend on both. Calls that come before the strip is realized do nothing,
// and build_window makes up for them at its end.
void GtkPlatform::update_input_shape() {
  if (!strip_ || !app_ || !gtk_widget_get_realized(strip_)) return;
  // The overlay gives the strip a window of its own; clicks outside its
  // input shape reach the web view below.
  GdkWindow* window = gtk_widget_get_parent_window(strip_);
  if (!window) return;
  int width = gtk_widget_get_allocated_width(strip_);
  // The region starts empty and grows by one rectangle at a time. With no rectangles it stays
  // empty, and the page gets every click.
  cairo_region_t* region = cairo_region_create();
  for (const PixelRect& r : app_->drag_strip().input_region(width)) {
    cairo_rectangle_int_t rect{r.x, r.y, r.width, r.height};
    cairo_region_union_rectangle(region, &rect);
  }
  gdk_window_input_shape_combine_region(window, region, 0, 0);
  cairo_region_destroy(region);
}

void GtkPlatform::drag_strip_changed() { update_input_shape(); }

void GtkPlatform::on_strip_allocate(GtkWidget*, GdkRectangle*, gpointer self) {
  static_cast<GtkPlatform*>(self)->update_input_shape();
}

// Makes the strip act like a title bar: a press starts a move, a double click switches between
// maximized and normal. Other buttons return FALSE and stay unhandled here.
gboolean GtkPlatform::on_strip_press(GtkWidget*, GdkEventButton* event, gpointer self) {
  auto* p = static_cast<GtkPlatform*>(self);
  if (event->button != GDK_BUTTON_PRIMARY) return FALSE;
  if (event->type == GDK_2BUTTON_PRESS) {
    if (gtk_window_is_maximized(p->window_))
      gtk_window_unmaximize(p->window_);
    else
      gtk_window_maximize(p->window_);
  } else if (event->type == GDK_BUTTON_PRESS) {
    // The window manager takes over the drag from here, so it needs the pointer's place on the
    // screen, not within the strip, and the time of the press.
    gtk_window_begin_move_drag(p->window_, static_cast<int>(event->button), static_cast<int>(event->x_root),
                               static_cast<int>(event->y_root), event->time);
  }
  return TRUE;
}

gboolean GtkPlatform::on_configure(GtkWidget*, GdkEventConfigure*, gpointer self) {
  auto* p = static_cast<GtkPlatform*>(self);
  // The frame is left alone while the window is maximized, so the one saved at closing is the
  // normal size and place to come back to.
  if (!gtk_window_is_maximized(p->window_)) {
    gtk_window_get_position(p->window_, &p->frame_.x, &p->frame_.y);
    gtk_window_get_size(p->window_, &p->frame_.width, &p->frame_.height);
  }
  // FALSE lets GTK go on with its own handling of the event.
  return FALSE;
}

void GtkPlatform::save_frame() {
  // A frame without a size means that no real one was ever recorded; writing it would replace a
  // good saved frame with one that cannot be read back.
  if (frame_.width > 0 && frame_.height > 0) defaults_.set_frame(kWindowFrameName, frame_);
}

void GtkPlatform::on_active(GObject*, GParamSpec*, gpointer self) {
  auto* p = static_cast<GtkPlatform*>(self);
  // The property changes when the window gains the focus and when it loses it; the test lets only
  // the gain through.
  if (p->app_ && gtk_window_is_active(p->window_)) p->app_->became_active();
}

gboolean GtkPlatform::on_delete(GtkWidget*, GdkEvent*, gpointer self) {
  static_cast<GtkPlatform*>(self)->save_frame();
  // FALSE lets GTK go on to destroy the window, which leads to on_destroy.
  return FALSE;
}

// Clears the pointers to the widgets before calling quit, so that quit does not destroy the window
// a second time and later calls such as load_url find no view and do nothing. When quit itself
// destroyed the window, the nested call returns at once.
void GtkPlatform::on_destroy(GtkWidget*, gpointer self) {
  auto* p = static_cast<GtkPlatform*>(self);
  p->web_ = nullptr;
  p->window_ = nullptr;
  p->strip_ = nullptr;
  // Closing the last window quits the application.
  p->quit();
}

// Takes a message from the page to the application: the script value becomes JSON text, the text
// is parsed, and the result is passed on with the address the view shows. A value that has no JSON
// form, or text that does not parse, is dropped without a log line. No exception may leave this
// function, since its caller is C code.
void GtkPlatform::on_script_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer self) {
  auto* p = static_cast<GtkPlatform*>(self);
  try {
    if (!p->app_ || !p->web_) return;
    JSCValue* value = webkit_javascript_result_get_js_value(result);
    char* json = jsc_value_to_json(value, 0);
    if (!json) return;
    // Copied and freed before the parsing, which may throw and would otherwise leak the text.
    std::string text = json;
    g_free(json);
    Json body;
    try {
      body = parse_json(text);
    } catch (...) {
      return;
    }
    const char* uri = webkit_web_view_get_uri(p->web_);
    p->app_->script_message(body, uri ? uri : "");
  } catch (const std::exception& e) {
    NativeLog::write("bridge_failed", "error", {{"error", e.what()}});
  } catch (...) {
  }
}

void GtkPlatform::on_load_changed(WebKitWebView* web, WebKitLoadEvent event, gpointer self) {
  // From the commit on, the view's address is that of the page really shown; before it, a load may
  // still fail or turn into a download. The flag set here steers on_load_failed and
  // on_decide_policy.
  if (event != WEBKIT_LOAD_COMMITTED) return;
  const char* uri = webkit_web_view_get_uri(web);
  static_cast<GtkPlatform*>(self)->editor_shown_ = uri && is_editor_page(uri);
}

gboolean GtkPlatform::on_load_failed(WebKitWebView*, WebKitLoadEvent, gchar* failing_uri, GError* error,
                                     gpointer self) {
  auto* p = static_cast<GtkPlatform*>(self);
  // Before the editor page is shown, the web view shows its own error page.
  if (!p->editor_shown_) return FALSE;
  // A navigation that became a download, or was stopped, is no failure.
  if (g_error_matches(error, WEBKIT_POLICY_ERROR, WEBKIT_POLICY_ERROR_FRAME_LOAD_INTERRUPTED_BY_POLICY_CHANGE) ||
      g_error_matches(error, WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED) ||
      g_error_matches(error, WEBKIT_PLUGIN_ERROR, WEBKIT_PLUGIN_ERROR_WILL_HANDLE_LOAD))
    return TRUE;
  std::string uri = failing_uri ? failing_uri : "";
  std::string description = uri + ": " + (error ? error->message : "?");
  // A failed load of the editor page itself is only logged. Any other address that fails while the
  // editor is up is told to the application as a failed export.
  if (is_editor_page(uri)) {
    NativeLog::write("page_load_failed", "error", {{"error", description}});
  } else {
    p->export_failed(kEngineNotAnswering, description);
  }
  return TRUE;  // the editor page stays
}

// Decides what becomes of an answer or a navigation. TRUE means that the decision was made here,
// FALSE leaves it to WebKit's default. Answers are either shown or turned into downloads;
// navigations are followed, dropped, or handed to the application to be opened outside.
gboolean GtkPlatform::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                       gpointer self) {
  auto* p = static_cast<GtkPlatform*>(self);
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
    // Attachments (exports) become downloads; everything else is shown,
    // except in place of the editor page: such an answer (an export the
    // backend refused) is taken as a download too, so that its reason can
    // be read and told while the page stays.
    auto* response_decision = WEBKIT_RESPONSE_POLICY_DECISION(decision);
    WebKitURIResponse* response = webkit_response_policy_decision_get_response(response_decision);
    SoupMessageHeaders* headers = response ? webkit_uri_response_get_http_headers(response) : nullptr;
    const char* value = headers ? soup_message_headers_get_one(headers, "Content-Disposition") : nullptr;
    if (!is_attachment(value ? std::optional<std::string>(value) : std::nullopt)) {
      const char* raw = response ? webkit_uri_response_get_uri(response) : nullptr;
      std::string uri = raw ? raw : "";
      // Three kinds of answer keep WebKit's default: those that arrive while the editor is not
      // shown, those that are not the main document, such as scripts or images, and the editor
      // page itself.
      if (!p->editor_shown_ || !webkit_response_policy_decision_is_main_frame_main_resource(response_decision) ||
          is_editor_page(uri))
        return FALSE;
      // on_download_started looks the status up by this address and so knows the download for a
      // refused one. With a 404, the description given at the end starts with "the engine answered
      // 404: ".
      p->refused_[uri] = static_cast<int>(webkit_uri_response_get_status_code(response));
    }
    webkit_policy_decision_download(decision);
    return TRUE;
  }
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
    return FALSE;
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* raw = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  std::string uri = raw ? raw : "";
  bool allowed = navigation_allowed(uri);
  // A request for a new window is never followed, not even to an allowed address: it falls through
  // to the ignore below, and being allowed it is not opened outside either.
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && allowed) {
    webkit_policy_decision_use(decision);
    return TRUE;
  }
  webkit_policy_decision_ignore(decision);
  // A link the user followed out of the page leaves through the open-URL
  // rules; nothing else is opened.
  if (!allowed && webkit_navigation_action_is_user_gesture(action) && p->app_ && openable_url(uri))
    p->app_->open_url(uri);
  return TRUE;
}

namespace {

// One download from its start to its end. It is written to a temporary file
// beside the chosen one, which replaces that file only when complete. A
// refused export is written to a private file instead, read for its reason
// and removed.
struct Download {
  GtkPlatform* platform = nullptr;
  // temp stays empty until a place for the file is settled, and destination stays empty for a
  // refused export. The later callbacks read both as signs of how far the download came.
  std::string destination, temp;
  bool failed = false;
  std::optional<int> refused;  // the status of a refused export
  std::string error;           // for the page
  bool write_failed = false;   // the document could not be written into its folder
  std::string logged;          // for the log: no path, which would name the title
};

// Chooses where the bytes go, before any are written. A refused export gets a file in a new
// temporary folder, a normal one asks the user. Each cancel here is followed by the failed and
// finished signals, so cleaning up is left to on_download_finished.
gboolean on_decide_destination(WebKitDownload* download, gchar* suggested, gpointer data) {
  auto* d = static_cast<Download*>(data);
  std::optional<std::string> path;
  if (d->refused) {
    GError* error = nullptr;
    // GLib replaces the X's to make a folder name not yet in use and opens the folder to this user
    // alone.
    char* folder = g_dir_make_tmp("velatone-export-XXXXXX", &error);
    if (!folder) {
      d->error = error ? error->message : "no temporary folder";
      g_clear_error(&error);
      webkit_download_cancel(download);
      return TRUE;
    }
    d->temp = std::string(folder) + "/reply";
    g_free(folder);
  } else {
    path = d->platform->choose_export_path(suggested ? suggested : "");
    if (!path) {
      webkit_download_cancel(download);  // the user cancelled: nothing to tell
      return TRUE;
    }
    try {
      d->temp = download_temp_file(*path).string();
    } catch (const std::system_error& e) {
      // The reason is told here, while the error code is at hand. The cancel that follows leaves
      // d->error empty, so the finished handler does not tell it a second time.
      d->platform->export_failed(write_failure_reason(e.code()), save_failure_description("cannot start the export", e.code()),
                                 std::filesystem::path(*path).parent_path());
      webkit_download_cancel(download);
      return TRUE;
    }
    // Set only once the temporary file is settled, so a destination that is not empty tells
    // on_download_failed that a document was being written.
    d->destination = *path;
  }
  // WebKit takes the destination as a URI here, not as a path.
  char* uri = g_filename_to_uri(d->temp.c_str(), nullptr, nullptr);
  // Without this WebKit refuses a destination that already exists.
  webkit_download_set_allow_overwrite(download, TRUE);
  webkit_download_set_destination(download, uri);
  g_free(uri);
  return TRUE;
}

// Only takes notes: the finished signal follows a failure, and on_download_finished does the
// telling and the cleaning up.
void on_download_failed(WebKitDownload*, GError* error, gpointer data) {
  auto* d = static_cast<Download*>(data);
  d->failed = true;
  // A cancel is the user's answer, or follows a failure already told.
  if (error && !g_error_matches(error, WEBKIT_DOWNLOAD_ERROR, WEBKIT_DOWNLOAD_ERROR_CANCELLED_BY_USER)) {
    // WebKit's own message stands unless writing the file proves to be the cause; then the reason
    // drawn from that message replaces it below.
    d->error = error->message;
    // Writing the file failed: the folder is named with the system's reason.
    if (!d->destination.empty() && (g_error_matches(error, WEBKIT_DOWNLOAD_ERROR, WEBKIT_DOWNLOAD_ERROR_DESTINATION) ||
                                    download_write_failure_reason(error->message) == kDiskFull)) {
      d->write_failed = true;
      d->error = download_write_failure_reason(error->message);
    }
    d->logged = std::string("the download failed: ") + g_quark_to_string(error->domain) + " " +
                std::to_string(error->code);
  }
}

// The first 64 KiB of a file.
std::string read_head(const std::string& path) {
  InputFile in(path);
  std::string out(65536, '\0');
  in.read(out.data(), static_cast<std::streamsize>(out.size()));
  // Cuts the buffer to what was really read: a reply of 120 bytes gives 120 characters, not 120
  // followed by thousands of zero bytes.
  out.resize(static_cast<size_t>(in.gcount()));
  return out;
}

// Ends a download in one of three ways: a refused export is read for its reason and removed, a
// failed one is dropped and told, a complete one is moved into place and shown. It is the last
// signal of a download, after a failure too, so the count of running downloads is lowered here
// before any return.
void on_download_finished(WebKitDownload*, gpointer data) {
  auto* d = static_cast<Download*>(data);
  d->platform->download_ended();
  if (d->refused) {
    // Without a usable reply the body is empty and the reason has to come from the status alone.
    std::string body = d->failed || d->temp.empty() ? "" : read_head(d->temp);
    if (!d->temp.empty()) {
      abandon_download(d->temp);
      std::error_code ec;
      // The folder goes after the file in it, since remove takes only an empty folder. A failure
      // lands in ec and is passed over.
      std::filesystem::remove(std::filesystem::path(d->temp).parent_path(), ec);
    }
    std::string reason = refused_export_reason(*d->refused, body);
    d->platform->export_failed(reason, "the engine answered " + std::to_string(*d->refused) + ": " + reason);
    return;
  }
  if (d->failed) {
    if (!d->temp.empty()) abandon_download(d->temp);
    // An empty error means that the user cancelled or that the failure was told already.
    if (!d->error.empty())
      d->platform->export_failed(d->error, d->logged,
                                 d->write_failed ? std::filesystem::path(d->destination).parent_path()
                                                 : std::filesystem::path());
    return;
  }
  if (d->temp.empty()) return;
  try {
    // The chosen file is touched here for the first time, so a download that broke off earlier has
    // left an existing document as it was.
    finish_download(d->temp, d->destination);
  } catch (const std::system_error& e) {
    d->platform->export_failed(write_failure_reason(e.code()), save_failure_description("cannot save the export", e.code()),
                               std::filesystem::path(d->destination).parent_path());
    return;
  }
  d->platform->reveal_file(d->destination);
}

}  // namespace

void GtkPlatform::export_failed(const std::string& reason, const std::string& description,
                                const std::filesystem::path& folder) {
  // Once the destructor has cleared app_, late failures are dropped.
  if (app_) app_->export_failed(reason, description, folder);
}

// Counts the download and ties a Download record to its three signals. The record belongs to the
// finished handler; the other two borrow it.
void GtkPlatform::on_download_started(WebKitWebContext*, WebKitDownload* download, gpointer self) {
  auto* p = static_cast<GtkPlatform*>(self);
  ++p->downloads_running_;
  auto* d = new Download;
  d->platform = p;
  WebKitURIRequest* request = webkit_download_get_request(download);
  const char* raw = request ? webkit_uri_request_get_uri(request) : nullptr;
  if (auto it = p->refused_.find(raw ? raw : ""); it != p->refused_.end()) {
    d->refused = it->second;
    // The entry is used up, so a later download from the same address counts as a normal export
    // again.
    p->refused_.erase(it);
  }
  g_signal_connect(download, "decide-destination", G_CALLBACK(on_decide_destination), d);
  g_signal_connect(download, "failed", G_CALLBACK(on_download_failed), d);
  // The record is freed together with this connection, not inside the handler, so it stays valid
  // while the finished handler runs.
  g_signal_connect_data(download, "finished", G_CALLBACK(on_download_finished), d,
                        [](gpointer data, GClosure*) { delete static_cast<Download*>(data); }, GConnectFlags(0));
}

// Shows the page's alert, confirm and prompt as GTK panels over the window. TRUE tells WebKit that
// the dialog was answered; other kinds get WebKit's own handling.
gboolean GtkPlatform::on_script_dialog(WebKitWebView*, WebKitScriptDialog* dialog, gpointer self) {
  auto* p = static_cast<GtkPlatform*>(self);
  const char* message = webkit_script_dialog_get_message(dialog);
  switch (webkit_script_dialog_get_dialog_type(dialog)) {
    case WEBKIT_SCRIPT_DIALOG_ALERT:
      run_panel(p->window_, message, false, nullptr);
      return TRUE;
    case WEBKIT_SCRIPT_DIALOG_CONFIRM:
      webkit_script_dialog_confirm_set_confirmed(dialog, run_panel(p->window_, message, true, nullptr));
      return TRUE;
    case WEBKIT_SCRIPT_DIALOG_PROMPT: {
      GtkWidget* field = gtk_entry_new();
      // Destroying the panel destroys the widgets in it. This extra reference keeps the entry
      // alive until its text is read, and the unref below gives it back.
      g_object_ref_sink(field);  // read after the panel is gone
      gtk_widget_set_size_request(field, 320, 24);
      const char* initial = webkit_script_dialog_prompt_get_default_text(dialog);
      gtk_entry_set_text(GTK_ENTRY(field), initial ? initial : "");
      // Enter in the field then presses the panel's default button, OK.
      gtk_entry_set_activates_default(GTK_ENTRY(field), TRUE);
      bool ok = run_panel(p->window_, message, true, field);
      // Without an answer the page's prompt() gives null.
      if (ok) webkit_script_dialog_prompt_set_text(dialog, gtk_entry_get_text(GTK_ENTRY(field)));
      g_object_unref(field);
      return TRUE;
    }
    default:
      return FALSE;
  }
}

// Answers the page's request for files from the hook when one is set, else from a GTK dialog.
// Either way the request is given files or cancelled before TRUE is returned, so the page is not
// left waiting.
gboolean GtkPlatform::on_file_chooser(WebKitWebView*, WebKitFileChooserRequest* request, gpointer self) {
  auto* p = static_cast<GtkPlatform*>(self);
  if (p->chooser_answer) {
    auto answer = p->chooser_answer("open", "", "");
    if (!answer) {
      webkit_file_chooser_request_cancel(request);
      return TRUE;
    }
    std::vector<const char*> names;
    // The array borrows its strings from answer, which lives past the call, and ends with a null
    // pointer because WebKit is given no count.
    for (const std::string& f : *answer) names.push_back(f.c_str());
    names.push_back(nullptr);
    webkit_file_chooser_request_select_files(request, names.data());
    return TRUE;
  }
  GtkWidget* chooser = gtk_file_chooser_dialog_new(kImportTitle, p->window_, GTK_FILE_CHOOSER_ACTION_OPEN,
                                                   kButtonCancel, GTK_RESPONSE_CANCEL, kImportButton,
                                                   GTK_RESPONSE_ACCEPT, nullptr);
  gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(chooser),
                                       webkit_file_chooser_request_get_select_multiple(request));
  if (gtk_dialog_run(GTK_DIALOG(chooser)) == GTK_RESPONSE_ACCEPT) {
    GSList* files = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(chooser));
    std::vector<const char*> names;
    for (GSList* f = files; f; f = f->next) names.push_back(static_cast<const char*>(f->data));
    names.push_back(nullptr);
    webkit_file_chooser_request_select_files(request, names.data());
    // Freed only after the call, because names points into this list.
    g_slist_free_full(files, g_free);
  } else {
    webkit_file_chooser_request_cancel(request);
  }
  gtk_widget_destroy(chooser);
  return TRUE;
}

void GtkPlatform::load_html(const std::string& html) {
  if (!web_) return;
  // Our own document replaces the editor page (the engine failed): it is
  // shown, never taken for a refused export.
  editor_shown_ = false;
  webkit_web_view_load_html(web_, html.c_str(), nullptr);
}

void GtkPlatform::load_url(const std::string& url) {
  if (web_) webkit_web_view_load_uri(web_, url.c_str());
}

// No callback is given, so the script's result and its errors are not reported back.
void GtkPlatform::evaluate_script(const std::string& script) {
  if (web_)
    webkit_web_view_evaluate_javascript(web_, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                        nullptr, nullptr, nullptr);
}

void GtkPlatform::set_page_muted(bool muted) {
  if (web_) webkit_web_view_set_is_muted(web_, muted);
}

// May be called from any thread, since GLib lets any thread add a source to the main loop. Default
// priority puts tasks ahead of idle work such as redrawing, and tasks of equal priority run in the
// order they were queued.
void GtkPlatform::run_on_main(std::function<void()> task) {
  g_idle_add_full(G_PRIORITY_DEFAULT, run_task, new Task{std::move(task)}, delete_task);
}

// Starts a detached thread that nobody waits for, so the task must own whatever it uses or be sure
// that it outlives the thread. An exception leaving the thread would end the whole program, hence
// the two catches.
void GtkPlatform::run_in_background(std::function<void()> task) {
  std::thread([task = std::move(task)] {
    try {
      task();
    } catch (const std::exception& e) {
      NativeLog::write("background_task_failed", "error", {{"error", e.what()}});
    } catch (...) {
    }
  }).detach();
}

// GLib collects the child's exit itself, so nothing else may wait for this pid. The callback runs
// once in the main loop and gets the raw wait status, not the exit code.
void GtkPlatform::watch_child(int pid, std::function<void(int)> on_exit) {
  g_child_watch_add_full(
      G_PRIORITY_DEFAULT, pid,
      [](GPid, gint status, gpointer data) {
        try {
          static_cast<ChildWatch*>(data)->on_exit(status);
        } catch (...) {
        }
      },
      new ChildWatch{std::move(on_exit)}, [](gpointer data) { delete static_cast<ChildWatch*>(data); });
}

void GtkPlatform::open_uri(const std::string& uri) {
  GError* error = nullptr;
  if (!g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &error)) {
    NativeLog::write("open_url_failed", "warn", {{"error", error ? error->message : "?"}});
    g_clear_error(&error);
  }
}

bool GtkPlatform::start_new_instance() {
  std::error_code ec;
  // The link names the running program itself, whatever name or folder it was started with.
  std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return false;
  SpawnOptions options;
  options.argv = {self.string(), "--relaunched"};
  options.stdout_fd = 1;
  options.stderr_fd = 2;
  try {
    // Success means that the process was started, not that its window came up.
    spawn_process(options);
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

namespace {

// A later launch reaches the running instance on the session bus, under the
// application's id, through the standard org.freedesktop.Application
// interface: only Activate does something.
constexpr const char* kObjectPath = "/app/velatone/Velatone";
constexpr const char* kInterface = "org.freedesktop.Application";
// Open and ActivateAction are declared as well, so a caller gets an empty reply to them and not an
// unknown-method error.
constexpr const char* kIntrospection =
    "<node><interface name='org.freedesktop.Application'>"
    "<method name='Activate'><arg type='a{sv}' name='platform_data' direction='in'/></method>"
    "<method name='Open'><arg type='as' name='uris' direction='in'/>"
    "<arg type='a{sv}' name='platform_data' direction='in'/></method>"
    "<method name='ActivateAction'><arg type='s' name='action_name' direction='in'/>"
    "<arg type='av' name='parameter' direction='in'/><arg type='a{sv}' name='platform_data' direction='in'/></method>"
    "</interface></node>";

void on_bus_method(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                   GVariant* parameters, GDBusMethodInvocation* invocation, gpointer self) {
  try {
    if (g_strcmp0(method, "Activate") == 0) {
      // Holds a copy, because "&s" only lends the string out of data, which is released before
      // present is called.
      std::string startup_id;
      GVariant* data = g_variant_get_child_value(parameters, 0);
      const char* token = nullptr;
      if (g_variant_lookup(data, "activation-token", "&s", &token) ||
          g_variant_lookup(data, "desktop-startup-id", "&s", &token))
        startup_id = token;
      g_variant_unref(data);
      static_cast<GtkPlatform*>(self)->present(startup_id);
    }
  } catch (...) {
  }
  // The reply goes out for every method and after an exception too; without it the calling launch
  // would wait for its timeout of 5000 ms.
  g_dbus_method_invocation_return_value(invocation, nullptr);
}

// GLib calls this before it asks for the name, so the object is already there when a launch finds
// the name taken.
void on_bus_acquired(GDBusConnection* bus, const gchar*, gpointer self) {
  // Parsed once and kept for the life of the process, since the registered object goes on using
  // it.
  static GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
  static const GDBusInterfaceVTable vtable{on_bus_method, nullptr, nullptr, {}};
  if (!info) return;
  g_dbus_connection_register_object(bus, kObjectPath, info->interfaces[0], &vtable, self, nullptr, nullptr);
}

}  // namespace

void GtkPlatform::serve_activation() {
  // A second call changes nothing while the name is already requested.
  if (bus_name_) return;
  // The instance that holds the data folder takes the name over from any
  // instance still leaving.
  bus_name_ = g_bus_own_name(G_BUS_TYPE_SESSION, kAppId,
                             GBusNameOwnerFlags(G_BUS_NAME_OWNER_FLAGS_ALLOW_REPLACEMENT |
                                                G_BUS_NAME_OWNER_FLAGS_REPLACE),
                             on_bus_acquired, nullptr, nullptr, this, nullptr);
}

// Asks the instance that owns the bus name to show its window and waits for the answer. False
// covers a missing bus, a name without an owner, an error reply and no reply within 5000 ms. The
// launcher's tokens are sent along, since the window to be raised belongs to another process than
// the one the user started.
bool GtkPlatform::activate_running_instance() {
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!bus) {
    g_clear_error(&error);
    return false;
  }
  GVariantBuilder data;
  g_variant_builder_init(&data, G_VARIANT_TYPE("a{sv}"));
  // The launcher's token lets the window manager give the window the focus.
  if (const char* token = std::getenv("XDG_ACTIVATION_TOKEN"); token && g_utf8_validate(token, -1, nullptr))
    g_variant_builder_add(&data, "{sv}", "activation-token", g_variant_new_string(token));
  std::string startup_id;
  if (const char* id = std::getenv("DESKTOP_STARTUP_ID")) startup_id = id;
  GdkDisplay* display = gdk_display_get_default();
  if (startup_id.empty() && display && GDK_IS_X11_DISPLAY(display)) {
    // GTK took it from the environment as it started.
    if (const char* id = gdk_x11_display_get_startup_notification_id(display)) startup_id = id;
  }
  // D-Bus strings must be valid UTF-8, so an id that is not is left out and the call is still
  // made.
  if (!startup_id.empty() && g_utf8_validate(startup_id.c_str(), -1, nullptr))
    g_variant_builder_add(&data, "{sv}", "desktop-startup-id", g_variant_new_string(startup_id.c_str()));
  // Without auto-start the bus does not launch the program to answer the call, so a reply comes
  // from an instance that was already running.
  GVariant* reply = g_dbus_connection_call_sync(bus, kAppId, kObjectPath, kInterface, "Activate",
                                                g_variant_new("(a{sv})", &data), nullptr,
                                                G_DBUS_CALL_FLAGS_NO_AUTO_START, 5000, nullptr, &error);
  g_object_unref(bus);
  if (display) gdk_notify_startup_complete();  // this launch shows no window of its own
  if (!reply) {
    g_clear_error(&error);
    return false;
  }
  g_variant_unref(reply);
  return true;
}

// Brings the window to the front for a later launch. After the window is gone this does nothing,
// though the caller on the bus still gets its reply.
void GtkPlatform::present(const std::string& startup_id) {
  if (!window_) return;
  ++presented_;
  // The id is set before the window is raised, so the window manager can tie the request to the
  // user's launch.
  if (!startup_id.empty()) gtk_window_set_startup_id(window_, startup_id.c_str());
  gtk_window_deiconify(window_);
  // Without a user event to take the time from, the X server's time keeps a
  // window manager's focus-stealing rule from refusing the request.
  guint32 time = GDK_CURRENT_TIME;
  GdkWindow* gdk_window = gtk_widget_get_window(GTK_WIDGET(window_));
  // Off X11 the time stays GDK_CURRENT_TIME.
  if (gdk_window && GDK_IS_X11_WINDOW(gdk_window)) time = gdk_x11_get_server_time(gdk_window);
  gtk_window_present_with_time(window_, time);
}

// Can be entered twice in one closing, as destroying the window calls on_destroy, which calls this
// again; the flag stops the second round. If the user closed the window, window_ is already null
// and the frame already saved, so only the main loop is left to stop.
void GtkPlatform::quit() {
  if (quitting_) return;
  quitting_ = true;
  if (window_) {
    save_frame();
    GtkWidget* w = GTK_WIDGET(window_);
    window_ = nullptr;
    gtk_widget_destroy(w);
  }
  // GTK complains when asked to quit a main loop that is not running, as when quitting comes
  // before the loop starts.
  if (gtk_main_level() > 0) gtk_main_quit();
}

// Asks where to save and gives none when the user cancels. A set hook answers in place of the
// dialog, and an empty list from it counts as a cancel.
std::optional<std::string> GtkPlatform::choose_save_path(const std::string& title, const std::string& name,
                                                        const std::string& folder) {
  if (chooser_answer) {
    auto answer = chooser_answer("save", name, folder);
    if (!answer || answer->empty()) return std::nullopt;
    return answer->front();
  }
  GtkWidget* chooser = gtk_file_chooser_dialog_new(title.c_str(), window_, GTK_FILE_CHOOSER_ACTION_SAVE,
                                                   kButtonCancel, GTK_RESPONSE_CANCEL, kSaveButton,
                                                   GTK_RESPONSE_ACCEPT, nullptr);
  // The dialog itself asks before an existing file is chosen, so a returned path may name a file
  // that is to be replaced.
  gtk_file_chooser_set_do_overwrite_confirmation(GTK_FILE_CHOOSER(chooser), TRUE);
  if (!folder.empty()) gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(chooser), folder.c_str());
  gtk_file_chooser_set_current_name(GTK_FILE_CHOOSER(chooser), name.c_str());
  std::optional<std::string> chosen;
  if (gtk_dialog_run(GTK_DIALOG(chooser)) == GTK_RESPONSE_ACCEPT) {
    char* file = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(chooser));
    // A place that has no local path gives null here, which ends like a cancel.
    if (file) chosen = file;
    g_free(file);
  }
  gtk_widget_destroy(chooser);
  return chosen;
}

std::optional<std::string> GtkPlatform::choose_export_path(const std::string& name) {
  const char* downloads = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD);
  auto path = choose_save_path(kExportTitle, name,
                               export_folder(last_export_folder_, downloads ? downloads : "", g_get_home_dir()));
  // Remembered only after a real choice, so a cancel keeps the earlier folder. It is held in this
  // object and not written to the defaults.
  if (path) last_export_folder_ = std::filesystem::path(*path).parent_path().string();
  return path;
}

// Waits for xdg-email to end and takes status 0 alone as success. A program that cannot be started
// ends in the same false as one that reports an error.
bool GtkPlatform::compose_email(const std::string& address, const std::string& subject, const std::string& body,
                                const std::string& attachment) {
  // xdg-email hands the message to the user's mail program; it fails when
  // there is none. The address has been checked to be a plain one.
  try {
    return run_process({"xdg-email", "--utf8", "--attach", attachment, compose_link(address, subject, body)}).status ==
           0;
  } catch (const std::exception&) {
    return false;
  }
}

// Shows a saved file to the user without blocking the window: the file manager is asked over the
// bus, and the callback deals with its answer later. The plain folder is the fallback when there
// is no bus, no URI for the path, or no file manager that answers.
void GtkPlatform::reveal_file(const std::string& path) {
  if (reveal_hook) {
    reveal_hook(path);
    return;
  }
  // The file manager's own interface selects the file; without one, the
  // folder opens.
  std::string uri;
  if (char* u = g_filename_to_uri(path.c_str(), nullptr, nullptr)) {
    uri = u;
    g_free(u);
  }
  std::string folder = std::filesystem::path(path).parent_path().string();
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (!bus || uri.empty()) {
    if (bus) g_object_unref(bus);
    open_folder(folder);
    return;
  }
  const char* uris[] = {uri.c_str(), nullptr};
  // The reply arrives after this function has returned, so the folder's name needs a copy of its
  // own; the callback takes it over and frees it.
  auto* data = new std::string(folder);
  g_dbus_connection_call(
      bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1",
      "ShowItems", g_variant_new("(^ass)", uris, ""), nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START, 5000, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer user) {
        std::unique_ptr<std::string> folder(static_cast<std::string*>(user));
        GError* error = nullptr;
        GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
        if (reply) {
          g_variant_unref(reply);
        } else {
          g_clear_error(&error);
          open_folder(*folder);
        }
      },
      data);
  // The pending call holds its own reference to the connection, so ours can go now.
  g_object_unref(bus);
}

void GtkPlatform::open_folder(const std::string& folder) {
  char* uri = g_filename_to_uri(folder.c_str(), nullptr, nullptr);
  if (!uri) return;
  GError* error = nullptr;
  if (!g_app_info_launch_default_for_uri(uri, nullptr, &error)) g_clear_error(&error);
  g_free(uri);
}

std::string GtkPlatform::desktop_folder() {
  const char* dir = g_get_user_special_dir(G_USER_DIRECTORY_DESKTOP);
  // GLib gives null when no desktop folder is set; callers get an empty string.
  return dir ? dir : "";
}

// Gives the system's readable name, else the kernel's name and release, else "?".
std::string GtkPlatform::os_version() {
  InputFile in("/etc/os-release");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("PRETTY_NAME=", 0) != 0) continue;
    // "PRETTY_NAME=" has 12 characters, so PRETTY_NAME="Test OS 1" leaves the quoted text, and the
    // next line strips the quotes to give Test OS 1.
    std::string v = line.substr(12);
    // Quotes go only as a matching pair; the length test keeps a lone quote from being taken for
    // both ends.
    if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front()) v = v.substr(1, v.size() - 2);
    if (!v.empty()) return v;
  }
  utsname u{};
  if (uname(&u) == 0) return std::string(u.sysname) + " " + u.release;
  return "?";
}

}  // namespace velatone::host
