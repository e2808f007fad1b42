// The engine started on a data folder whose disk is full: it serves the
// page and its API so that the user can read, export and delete sessions to
// make room. The data folder is a tmpfs in this process's own mount
// namespace (set up by main, in full_disk_job_test.cpp).
#include <gtest/gtest.h>
#include <sys/mount.h>

#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

#include "running_backend.h"
#include "support/small_disk.h"
#include "support/temp_dir.h"
#include "support/wav.h"

namespace velatone::testing {
namespace {

namespace fs = std::filesystem;

// The content of the meta tag `name` of a page, or "".
std::string meta(const std::string& page, const std::string& name) {
  const std::string head = "<meta name=\"" + name + "\" content=\"";
  size_t at = page.find(head);
  if (at == std::string::npos) return "";
  at += head.size();
  return page.substr(at, page.find('"', at) - at);
}

class FullDiskStart : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(disk_);
    if (const std::string why = mount_small_disk(disk_, 16); !why.empty()) GTEST_SKIP() << why;
    mounted_ = true;
  }
  void TearDown() override {
    backend_.reset();
    if (mounted_) ::umount2(disk_.c_str(), MNT_DETACH);
  }
  void start() {
    backend_ = std::make_unique<RunningBackend>(
        BackendFolders{disk_ / "data", dir_.path() / "models", dir_.path() / "cache", "", "", ""});
  }
  // The editor page as the user's own navigation gets it.
  std::string page() {
    httplib::Headers navigation = {{"Sec-Fetch-Site", "none"}, {"Sec-Fetch-Mode", "navigate"}, {"Sec-Fetch-Dest", "document"}};
    auto r = backend_->client().Get("/", navigation);
    return r && r->status == 200 ? r->body : "";
  }

  TempDir dir_;
  fs::path disk_ = dir_.path() / "disk";
  bool mounted_ = false;
  std::unique_ptr<RunningBackend> backend_;
};

// A session made while there was room; then the disk fills, and the engine
// that starts on it has never kept its secret there: it starts all the
// same, serves the page with its keys and a token, lists, reads and exports
// the session, says why a save fails, and deletes it to make room. An
// engine started again has keys of its own, as the secret could not be kept.
TEST_F(FullDiskStart, TheEngineStartsAndTheUserCanReadExportAndDelete) {
  start();
  ASSERT_TRUE(backend_->started());
  std::vector<float> tone(16000);
  for (size_t i = 0; i < tone.size(); ++i) tone[i] = 0.1f * static_cast<float>(std::sin(i * 0.05));
  write_wav(dir_.path() / "tone.wav", tone);
  const std::string sid = backend_->upload(read_bytes(dir_.path() / "tone.wav"), "full");
  ASSERT_FALSE(sid.empty());
  backend_->wait_settled(sid, std::chrono::seconds(120));
  backend_->terminate();
  fs::remove(disk_ / "data" / "engine-proof");
  fill_disk(disk_ / "filler");

  start();
  ASSERT_TRUE(backend_->started()) << read_bytes(disk_ / "backend-output.log");
  EXPECT_FALSE(fs::exists(disk_ / "data" / "engine-proof"));
  EXPECT_FALSE(fs::exists(disk_ / "data" / "page-token"));
  const std::string first = page();
  const std::string key = meta(first, "velatone-engine");
  EXPECT_EQ(key.size(), 130u);
  EXPECT_EQ(meta(first, "velatone-page").size(), 64u);
  httplib::Client c = backend_->client();
  Json system = backend_->get_json("/api/system");
  EXPECT_EQ(system.value("level", ""), "no_disk");
  EXPECT_EQ(system.value("free_gb", -1.0), 0.0);
  Json list = backend_->get_json("/api/sessions");
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].value("id", ""), sid);
  EXPECT_EQ(backend_->session(sid).value("id", ""), sid);
  auto exported = c.Get("/api/sessions/" + sid + "/export/txt");
  ASSERT_TRUE(exported);
  EXPECT_EQ(exported->status, 200);
  auto saved = c.Put("/api/sessions/" + sid, "{\"title\": \"Renamed\"}", "application/json");
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->status, 500);
  EXPECT_NE(saved->body.find("There is not enough free space in "), std::string::npos) << saved->body;
  auto deleted = c.Delete("/api/sessions/" + sid);
  ASSERT_TRUE(deleted);
  EXPECT_EQ(deleted->status, 200);
  EXPECT_TRUE(backend_->get_json("/api/sessions").empty());

  fill_disk(disk_ / "filler-2");
  backend_->restart();
  ASSERT_TRUE(backend_->started());
  EXPECT_NE(meta(page(), "velatone-engine"), key);
}

}  // namespace
}  // namespace velatone::testing
