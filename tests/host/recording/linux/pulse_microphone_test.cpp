/*
 * Checks the microphone's name and volume on a private PulseAudio server, with pactl as the
 * independent party that sets or reads the same state. The fixture's server sets the environment
 * that PulseConnection connects through, so it is started before a test opens its connection.
 */
#include "recording/linux/pulse_microphone.h"

#include <gtest/gtest.h>

#include "pulse_server.h"

namespace velatone::host {
namespace {

using testing::PulseServer;

struct PulseMicrophoneTest : ::testing::Test {
  std::unique_ptr<PulseServer> server;
  void SetUp() override {
    if (!testing::pulseaudio_available()) GTEST_SKIP() << "pulseaudio is not installed (scripts/setup installs it)";
    // The remapped source counts as a real input although it wraps a null sink's monitor, so no
    // hardware is needed. Its description is the name the tests expect.
    server = std::make_unique<PulseServer>(std::vector<std::string>{
        "module-null-sink sink_name=room",
        "module-remap-source source_name=mic master=room.monitor source_properties=device.description=DeskMic"});
    server->pactl({"set-default-source", "mic"});
  }
};

TEST_F(PulseMicrophoneTest, NameAndVolume) {
  PulseConnection connection("Velatone");
  PulseMicrophone mic(connection);
  struct Case {
    const char* set;  // by pactl
    double want;
  };
  // Volumes above normal are reported as full: 150% reads as 1.0.
  for (Case c : {Case{"100%", 1.0}, Case{"50%", 0.5}, Case{"150%", 1.0}}) {
    server->pactl({"set-source-volume", "mic", c.set});
    EXPECT_EQ(mic.info(), (MicInfo{"DeskMic", c.want})) << c.set;
  }
}

TEST_F(PulseMicrophoneTest, SettingTheVolumeSetsEveryChannel) {
  PulseConnection connection("Velatone");
  PulseMicrophone mic(connection);
  EXPECT_TRUE(mic.set_volume(0.25f));
  std::string out = server->pactl({"get-source-volume", "mic"});
  // PulseAudio's normal volume is 65536, so 0.25 gives 16384 on both channels.
  EXPECT_NE(out.find("front-left: 16384 /  25%"), std::string::npos) << out;
  EXPECT_NE(out.find("front-right: 16384 /  25%"), std::string::npos) << out;
  EXPECT_EQ(mic.info().volume, 0.25);
}

TEST_F(PulseMicrophoneTest, AMonitorIsNoInputDevice) {
  // The source named mic still exists here, so the empty answer also shows that there is no
  // fallback to a source other than the default.
  server->pactl({"set-default-source", "room.monitor"});
  PulseConnection connection("Velatone");
  PulseMicrophone mic(connection);
  EXPECT_EQ(mic.info(), MicInfo{});
  EXPECT_EQ(mic.info().json(), (Json{{"name", nullptr}, {"volume", nullptr}}));
  EXPECT_FALSE(mic.set_volume(0.5f));
}

}  // namespace
}  // namespace velatone::host
