#include "core/downloads.h"

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace velatone::host {
namespace {

namespace fs = std::filesystem;
using testing::read_text;
using testing::TempDir;
using testing::write_text;

TEST(Downloads, AttachmentRule) {
  struct Case {
    std::optional<std::string> header;
    bool download;
  };
  const std::vector<Case> cases = {
      {"attachment; filename=\"a.pdf\"", true},
      {"attachment", true},
      {"Attachment; filename=\"a.pdf\"", false},
      {"inline; filename=\"a.pdf\"", false},
      {" attachment", false},
      {"", false},
      {std::nullopt, false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_attachment(c.header), c.download) << c.header.value_or("<none>");
}

TEST(Downloads, ExistingFileIsReplacedOnlyWhenComplete) {
  TempDir dir;
  fs::path dest = dir.path() / "Talk.pdf";
  write_text(dest, "old");

  auto failed = download_temp_file(dest);
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->parent_path(), dir.path());
  write_text(*failed, "half");
  abandon_download(*failed);
  EXPECT_EQ(read_text(dest), "old");
  EXPECT_FALSE(fs::exists(*failed));

  auto done = download_temp_file(dest);
  ASSERT_TRUE(done);
  write_text(*done, "new");
  EXPECT_TRUE(finish_download(*done, dest));
  EXPECT_EQ(read_text(dest), "new");
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);

  EXPECT_FALSE(download_temp_file(dir.path() / "missing" / "x.pdf"));
}

}  // namespace
}  // namespace velatone::host
