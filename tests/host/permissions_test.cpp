#include "core/bridge.h"
#include "core/permissions.h"

#include <gtest/gtest.h>

#include "core/native_log.h"
#include "fake/fake_platform.h"
#include "fake/fake_recording.h"
#include "support/temp_dir.h"

namespace velatone::host {
namespace {

using testing::TempDir;

class FakeFacts : public PermissionFacts {
 public:
  std::string mic = "granted";
  std::optional<std::string> sound_error;
  std::string notify = "granted";
  Json info = {{"name", "USB Mic"}, {"volume", 0.5}};
  int settings_opened = 0;
  bool settings_found = true;
  std::string microphone() override { return mic; }
  std::optional<std::string> computer_sound() override { return sound_error; }
  std::string notifications() override { return notify; }
  Json mic_info() override { return info; }
  bool open_sound_settings() override {
    ++settings_opened;
    return settings_found;
  }
};

class PermissionsTest : public ::testing::Test {
 protected:
  PermissionsTest() : defaults_(dir_.path() / "defaults.ini") {
    AppOptions o;
    o.folders = host_folders(dir_.path() / "share");
    o.cpu_ok = [] { return true; };
    app_ = std::make_unique<App>(platform_, o);
    EXPECT_TRUE(app_->launch());
    perms_ = std::make_unique<Permissions>(platform_, *app_, facts_, defaults_);
    app_->set_permissions(perms_.get());
    logs_ = o.folders.logs;
  }

  // The "perms" events the page received, as unordered objects.
  std::vector<nlohmann::json> events() {
    std::vector<nlohmann::json> out;
    for (const std::string& s : platform_.scripts()) out.push_back(nlohmann::json::parse(s.substr(16, s.size() - 17)));
    return out;
  }
  // A page message as the bridge dispatches it (the engine gate in front of
  // it is the application's, tested with it).
  nlohmann::json command(const Json& body) {
    size_t before = events().size();
    handle_script_message(body, *app_);
    platform_.run_main_until([&] { return events().size() > before; });
    return events().size() > before ? events().back() : nlohmann::json();
  }
  std::vector<nlohmann::json> log_lines() {
    std::vector<nlohmann::json> out;
    for (const Json& j : native_log_lines(logs_)) out.push_back(nlohmann::json::parse(j.dump()));
    return out;
  }

  TempDir dir_;
  FakePlatform platform_;
  FakeFacts facts_;
  UserDefaults defaults_;
  std::unique_ptr<App> app_;
  std::unique_ptr<Permissions> perms_;
  std::filesystem::path logs_;
};

TEST_F(PermissionsTest, StatusKeysAndTheComputersSound) {
  nlohmann::json e = command({{"cmd", "perms"}});
  EXPECT_EQ(e, (nlohmann::json{{"event", "perms"}, {"mic", "granted"}, {"screen", true}, {"screen_asked", false},
                               {"notify", "granted"}, {"name", "USB Mic"}, {"volume", 0.5}}));

  // A failed probe: screen false with the error, "screenWorked" stored false.
  facts_.sound_error = "Connection refused";
  defaults_.set_bool("screenWorked", true);
  e = command({{"cmd", "perms"}, {"probe", true}});
  EXPECT_EQ(e["screen"], false);
  EXPECT_EQ(e["screen_error"], "Connection refused");
  EXPECT_EQ(defaults_.get_bool("screenWorked"), false);
  // Without a probe: the stored flag, no error.
  e = command({{"cmd", "perms"}});
  EXPECT_EQ(e["screen"], false);
  EXPECT_FALSE(e.contains("screen_error"));
  defaults_.set_bool("screenWorked", true);
  EXPECT_EQ(command({{"cmd", "perms"}})["screen"], true);
  // Working again: true, and the flag is left alone.
  facts_.sound_error.reset();
  defaults_.set_bool("screenWorked", false);
  EXPECT_EQ(command({{"cmd", "perms"}, {"probe", true}})["screen"], true);
  EXPECT_EQ(defaults_.get_bool("screenWorked"), false);

  // Only the probe writes a line, with its four keys.
  std::vector<nlohmann::json> checks;
  for (const auto& j : log_lines())
    if (j["ev"] == "perms_check") checks.push_back(j);
  ASSERT_EQ(checks.size(), 2u);
  EXPECT_EQ(checks[0]["screen_error"], "Connection refused");
  EXPECT_FALSE(checks[0].contains("name"));
  EXPECT_FALSE(checks[0].contains("volume"));
  EXPECT_FALSE(checks[0].contains("screen_asked"));
}

TEST_F(PermissionsTest, RequestsAndTheirLogLines) {
  facts_.sound_error = "No monitor";
  nlohmann::json e = command({{"cmd", "perm_request"}, {"which", "screen"}});
  EXPECT_EQ(e["screen"], false);
  EXPECT_EQ(e["screen_asked"], true);
  EXPECT_EQ(facts_.settings_opened, 0);  // the first request only asks
  command({{"cmd", "perm_request"}, {"which", "screen"}});
  EXPECT_EQ(facts_.settings_opened, 1);  // afterwards the settings open

  facts_.mic = "denied";
  e = command({{"cmd", "perm_request"}, {"which", "mic"}});
  EXPECT_EQ(e["mic"], "denied");
  EXPECT_EQ(facts_.settings_opened, 2);

  e = command({{"cmd", "perm_request"}, {"which", "camera"}});
  EXPECT_EQ(e["event"], "perms");
  EXPECT_EQ(facts_.settings_opened, 2);

  int perm_lines = 0, request_lines = 0;
  for (const auto& j : log_lines()) {
    if (j["ev"] == "perms") {
      ++perm_lines;
      EXPECT_TRUE(j.contains("volume"));
      EXPECT_FALSE(j.contains("name"));
    }
    if (j["ev"] == "perm_request") ++request_lines;
  }
  EXPECT_EQ(perm_lines, 4);
  EXPECT_EQ(request_lines, 4);
}

TEST_F(PermissionsTest, BecomingActiveSendsWithoutALogLine) {
  facts_.info = {{"name", nullptr}, {"volume", nullptr}};
  app_->became_active();
  platform_.run_main_until([&] { return !events().empty(); });
  ASSERT_EQ(events().size(), 1u);
  EXPECT_TRUE(events()[0]["name"].is_null());
  for (const auto& j : log_lines()) EXPECT_NE(j["ev"], "perms");
  handle_script_message({{"cmd", "open_sound"}}, *app_);
  handle_script_message({{"cmd", "open_privacy"}}, *app_);
  EXPECT_EQ(facts_.settings_opened, 2);
}

// Where no program for the sound settings is installed, each way to them
// tells the page so, with the program to install; where one is, the page
// hears nothing of it.
TEST_F(PermissionsTest, NoSoundSettingsProgramIsTold) {
  const nlohmann::json told = {{"event", "no_sound_settings"},
                               {"message", "No sound settings program was found on this computer. Install pavucontrol "
                                           "(PulseAudio Volume Control), for example with \"sudo apt install "
                                           "pavucontrol\", to choose the microphone and its volume."}};
  auto missing_told = [&] {
    int n = 0;
    for (const auto& e : events()) n += e == told;
    return n;
  };
  facts_.settings_found = false;
  struct Case {
    Json command;
    int told;
  } cases[] = {
      {{{"cmd", "open_sound"}}, 1},
      {{{"cmd", "open_privacy"}}, 2},
      {{{"cmd", "perm_request"}, {"which", "mic"}}, 3},
  };
  for (const Case& c : cases) {
    handle_script_message(c.command, *app_);
    EXPECT_TRUE(platform_.run_main_until([&] { return missing_told() == c.told; })) << c.command.dump();
  }
  // The request's status follows (built off the main thread).
  EXPECT_TRUE(platform_.run_main_until([&] {
    for (const auto& e : events())
      if (e["event"] == "perms") return true;
    return false;
  }));
  facts_.settings_found = true;
  handle_script_message({{"cmd", "open_sound"}}, *app_);
  EXPECT_EQ(facts_.settings_opened, 4);
  EXPECT_EQ(missing_told(), 3);
}

}  // namespace
}  // namespace velatone::host
