// The permission facts against a private sound server and a private session
// bus (the test runs under dbus-run-session).
#include "linux/linux_permissions.h"

#include <gio/gio.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "pulse_server.h"
#include "support/loopback.h"
#include "support/temp_dir.h"
#include "support/wait.h"
#include "recording/linux/pulse_microphone.h"

namespace velatone::host {
namespace {

using testing::PulseServer;
namespace fs = std::filesystem;

TEST(LinuxPermissions, WithoutASoundServer) {
  setenv("PULSE_SERVER", "unix:/nonexistent/velatone/pulse/native", 1);
  PulseConnection connection("test");
  PulseMicrophone mic(connection);
  LinuxPermissionFacts facts(mic);
  EXPECT_EQ(facts.microphone(), "denied");
  EXPECT_TRUE(facts.computer_sound());
  EXPECT_EQ(facts.mic_info(), (Json{{"name", nullptr}, {"volume", nullptr}}));
}

TEST(LinuxPermissions, SoundServerAnswers) {
  if (!testing::pulseaudio_available()) GTEST_SKIP() << "pulseaudio is not installed";
  struct Case {
    const char* name;
    std::vector<std::string> modules;
    const char* default_source;  // "" leaves the server's choice
    std::string mic;
    bool sound_works;
  };
  const std::vector<Case> cases = {
      {"only a monitor: no microphone", {"module-null-sink sink_name=speakers"}, "speakers.monitor", "ask", true},
      {"a real input",
       {"module-null-sink sink_name=speakers", "module-null-source source_name=mic description=Desk"},
       "mic", "granted", true},
      {"no output at all", {"module-null-source source_name=mic description=Desk"}, "mic", "granted", false},
  };
  for (const Case& c : cases) {
    PulseServer server(c.modules);
    if (*c.default_source) server.pactl({"set-default-source", c.default_source});
    PulseConnection connection("test");
    PulseMicrophone mic(connection);
    LinuxPermissionFacts facts(mic);
    EXPECT_EQ(facts.microphone(), c.mic) << c.name;
    EXPECT_EQ(!facts.computer_sound().has_value(), c.sound_works) << c.name;
    Json info = facts.mic_info();
    if (c.mic == "granted") {
      EXPECT_EQ(info["name"], "Desk") << c.name;
      EXPECT_EQ(info["volume"], 1.0) << c.name;
    } else {
      EXPECT_TRUE(info["name"].is_null()) << c.name;
    }
  }
}

TEST(LinuxPermissions, NotificationsFollowTheServiceOnTheBus) {
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (!bus) GTEST_SKIP() << "no session bus";
  PulseConnection connection("test");
  PulseMicrophone mic(connection);
  LinuxPermissionFacts facts(mic);
  EXPECT_EQ(facts.notifications(), "denied");
  // A second connection stands in for a notification daemon.
  GDBusConnection* daemon = g_dbus_connection_new_for_address_sync(
      g_getenv("DBUS_SESSION_BUS_ADDRESS"),
      GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT | G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, nullptr);
  ASSERT_TRUE(daemon);
  GVariant* r = g_dbus_connection_call_sync(daemon, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                            "org.freedesktop.DBus", "RequestName",
                                            g_variant_new("(su)", "org.freedesktop.Notifications", 0u), nullptr,
                                            G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
  ASSERT_TRUE(r);
  g_variant_unref(r);
  EXPECT_EQ(facts.notifications(), "granted");
  g_dbus_connection_close_sync(daemon, nullptr, nullptr);
  g_object_unref(daemon);
  // The bus lets the name go once it has seen the connection close.
  std::string after = facts.notifications();
  for (int i = 0; i < 100 && after != "denied"; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    after = facts.notifications();
  }
  EXPECT_EQ(after, "denied");
  g_object_unref(bus);
}

// The sound settings: the first program of the list found on PATH is
// started with its arguments; with none of them there, nothing starts and
// the caller learns it. Stand-ins on a PATH of their own write down how
// they were called.
TEST(LinuxPermissions, SoundSettingsProgramOrNone) {
  velatone::testing::TempDir dir;
  const fs::path called = dir.path() / "called";
  auto stand_in = [&](const fs::path& folder, const std::string& name) {
    velatone::testing::write_text(folder / name, "#!/bin/sh\necho \"" + name + " $*\" > " + called.string() + ".part\n/bin/mv " +
                                           called.string() + ".part " + called.string() + "\n");
    fs::permissions(folder / name, fs::perms::owner_all);
  };
  const fs::path both = dir.path() / "both", panel = dir.path() / "panel", none = dir.path() / "none";
  stand_in(both, "pavucontrol");
  stand_in(both, "gnome-control-center");
  stand_in(panel, "gnome-control-center");
  fs::create_directories(none);
  struct Case {
    fs::path path;
    bool opened;
    std::string call;
  } cases[] = {
      {both, true, "pavucontrol \n"},
      {panel, true, "gnome-control-center sound\n"},
      {none, false, ""},
  };
  setenv("PULSE_SERVER", "unix:/nonexistent/velatone/pulse/native", 1);
  PulseConnection connection("test");
  PulseMicrophone mic(connection);
  LinuxPermissionFacts facts(mic);
  for (const Case& c : cases) {
    fs::remove(called);
    velatone::testing::ScopedEnv path("PATH", c.path.string());
    EXPECT_EQ(facts.open_sound_settings(), c.opened) << c.path;
    if (c.opened) {
      EXPECT_TRUE(velatone::testing::wait_until([&] { return fs::exists(called); })) << c.path;
      EXPECT_EQ(velatone::testing::read_text(called), c.call);
    }
  }
}

}  // namespace
}  // namespace velatone::host
