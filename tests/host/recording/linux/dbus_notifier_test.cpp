/*
 * Runs the notifier against a real bus daemon whose notification service accepts calls and leaves
 * them unanswered, and checks that a recorder posting from its silence hook still goes on. The
 * service lives on its own thread with its own GLib main context. It shares two atomics with the
 * test thread and is found through the bus address in the environment, which is set before a
 * notifier is constructed. Audio comes from a fake source, so a minute of silence is pushed at
 * once instead of being waited for.
 */
#include "recording/linux/dbus_notifier.h"

#include <gio/gio.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <sstream>
#include <thread>

#include "common/process.h"
#include "recording/fake/fake_source.h"
#include "recording/recorder.h"
#include "recording_support.h"
#include "support/temp_dir.h"

namespace velatone::host {
namespace {

constexpr const char* kNotificationsXml =
    "<node><interface name='org.freedesktop.Notifications'><method name='Notify'>"
    "<arg type='s' direction='in'/><arg type='u' direction='in'/><arg type='s' direction='in'/>"
    "<arg type='s' direction='in'/><arg type='s' direction='in'/><arg type='as' direction='in'/>"
    "<arg type='a{sv}' direction='in'/><arg type='i' direction='in'/><arg type='u' direction='out'/>"
    "</method></interface></node>";

// A private session bus with a notification service that takes every call
// and never answers.
struct SilentService {
  // Stays 0 when the daemon printed no pid; the destructor then sends no signal.
  int bus_pid = 0;
  GMainContext* context = g_main_context_new();
  GMainLoop* loop = g_main_loop_new(context, false);
  GDBusConnection* connection = nullptr;
  std::atomic<int> calls{0};
  std::atomic<bool> owned{false};
  std::vector<GDBusMethodInvocation*> held;  // service thread only
  std::thread thread;

  SilentService() {
    auto result = run_process({"dbus-daemon", "--session", "--fork", "--print-address=1", "--print-pid=1"});
    std::istringstream out(result.out);
    std::string address;
    out >> address >> bus_pid;
    ::setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
    // The address is captured by copy because the constructor's local is gone while the thread
    // still runs.
    thread = std::thread([this, address] {
      // GDBus delivers method calls and name callbacks in the context that was the thread default
      // when they were registered. The push therefore comes before both registrations, and the
      // loop below runs that same context.
      g_main_context_push_thread_default(context);
      connection = g_dbus_connection_new_for_address_sync(
          address.c_str(),
          static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                            G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
          nullptr, nullptr, nullptr);
      GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kNotificationsXml, nullptr);
      static const GDBusInterfaceVTable vtable = {
          [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant*,
             GDBusMethodInvocation* invocation, gpointer self) {
            auto* s = static_cast<SilentService*>(self);
            s->held.push_back(invocation);  // never answered
            ++s->calls;
          },
          nullptr, nullptr, {}};
      g_dbus_connection_register_object(connection, "/org/freedesktop/Notifications", info->interfaces[0], &vtable,
                                        this, nullptr, nullptr);
      g_bus_own_name_on_connection(connection, "org.freedesktop.Notifications", G_BUS_NAME_OWNER_FLAGS_NONE,
                                   [](GDBusConnection*, const gchar*, gpointer self) {
                                     static_cast<SilentService*>(self)->owned = true;
                                   },
                                   nullptr, this, nullptr);
      g_main_loop_run(loop);
      // The loop has ended, so no handler can still be adding to the vector. A reply would have
      // consumed the handler's reference to the invocation; as none is sent, the references are
      // dropped here.
      for (auto* inv : held) g_object_unref(inv);
      g_dbus_node_info_unref(info);
      g_object_unref(connection);
      g_main_context_pop_thread_default(context);
    });
    // A timeout does not throw: the constructor returns with owned still false, and the test has
    // to check it.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!owned && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ~SilentService() {
    // Called from another thread, this queues the quit as a source on the service's context. It is
    // dispatched inside the loop, so a quit asked for before the loop has started is not lost.
    g_main_context_invoke(context, [](gpointer loop) -> gboolean {
      g_main_loop_quit(static_cast<GMainLoop*>(loop));
      return G_SOURCE_REMOVE;
    }, loop);
    // The thread uses the loop and the context until it returns, so both are released after the
    // join.
    thread.join();
    g_main_loop_unref(loop);
    g_main_context_unref(context);
    if (bus_pid > 0) ::kill(bus_pid, SIGTERM);
  }
};

TEST(DbusNotifierTest, ASilentServiceNeverHoldsUpTheRecorder) {
  SilentService service;
  ASSERT_TRUE(service.owned) << "the stand-in service did not get its name";
  velatone::testing::TempDir dir;
  FakeSource source;
  // Declared before the recorder and so destroyed after it, because the recorder's hook posts
  // through it from the writer thread.
  DbusNotifier notifier;
  NativeRecorder recorder(source, RecorderOptions{dir.path(), std::chrono::milliseconds(20), 2000000});
  std::atomic<int> warnings{0};
  recorder.on_silence = [&](std::int64_t minutes) {
    // As the application's silence handler does, on the writer thread.
    notifier.post("Still recording?", "Nothing has been heard for " + std::to_string(minutes) + " minutes.");
    ++warnings;
  };
  ASSERT_FALSE(recorder.start(false, 3600, 1, 0));
  // Two blocks of 480,000 zeros make 960,000 samples, which is one minute at 16 kHz and enough for
  // the first warning.
  for (int i = 0; i < 2; ++i) source.push_mic(std::vector<float>(480000, 0.0f));
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // The hook's count and the service's count rise on different threads, so the loop waits for both
  // before either is checked.
  while ((warnings == 0 || service.calls == 0) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_EQ(warnings, 1);
  EXPECT_EQ(service.calls, 1) << "the call reached the service";
  // The writer goes on flushing while the call is still unanswered.
  recorder.keep();
  // Another silent minute has to bring a second warning, which a writer stuck in the first call
  // could not give. The deadline is the one set above, so both waits share its 20 seconds.
  source.push_mic(std::vector<float>(960000, 0.0f));
  while (warnings < 2 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(warnings, 2);
  EXPECT_TRUE(recorder.stop());
}

// There is no expectation to check: the socket path does not exist, and the test passes when
// constructing, posting and destroying the notifier end without an exception or a crash.
TEST(DbusNotifierTest, NothingHappensWithoutASessionBus) {
  velatone::testing::TempDir dir;
  ::setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + (dir.path() / "none").string()).c_str(), 1);
  DbusNotifier notifier;
  notifier.post("Still recording?", "Nothing has been heard for 5 minutes.");
}

}  // namespace
}  // namespace velatone::host
