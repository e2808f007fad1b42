/*
 * Sends one Notify call for each post, straight away or in a task handed to run_on_main_, and
 * drops the notification without an error when there is no session bus.
 */
#include "recording/linux/dbus_notifier.h"

#include <gio/gio.h>

namespace velatone::host {

namespace {

void notify_now(const std::string& title, const std::string& body) {
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!bus) {
    g_clear_error(&error);
    return;
  }
  GVariantBuilder actions, hints;
  // Both builders stay empty: no buttons and no hints. g_variant_new takes over their contents, so
  // they need no clearing afterwards.
  g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
  g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
  g_dbus_connection_call(
      bus, "org.freedesktop.Notifications", "/org/freedesktop/Notifications", "org.freedesktop.Notifications",
      "Notify",
      g_variant_new("(susssasa{sv}i)", "Velatone", 0u, "", title.c_str(), body.c_str(), &actions, &hints, -1),
      G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NO_AUTO_START, -1, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer) {
        // The answer (or the service's absence) changes nothing.
        GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, nullptr);
        if (reply) g_variant_unref(reply);
      },
      nullptr);
  // The pending call holds its own reference to the connection, so this one can go before the
  // answer arrives.
  g_object_unref(bus);
}

}  // namespace

DbusNotifier::DbusNotifier(std::function<void(std::function<void()>)> run_on_main)
    : run_on_main_(std::move(run_on_main)) {}

void DbusNotifier::post(const std::string& title, const std::string& body) {
  // The texts are captured by copy because the task may run after post() has returned and the
  // caller's strings are gone.
  if (run_on_main_) run_on_main_([title, body] { notify_now(title, body); });
  else notify_now(title, body);
}

}  // namespace velatone::host
