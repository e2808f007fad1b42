// A new support e-mail through the real xdg-email, handed to a stand-in mail
// program (xdg-email runs $MAILER when it is set) that records its link.
#include <glib.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <map>

#include "core/support_report.h"
#include "linux/gtk_platform.h"
#include "support/temp_dir.h"

namespace velatone::host {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// The link's query fields, decoded.
std::map<std::string, std::string> query_fields(const std::string& link) {
  std::map<std::string, std::string> out;
  size_t q = link.find('?');
  if (q == std::string::npos) return out;
  gchar** parts = g_strsplit(link.c_str() + q + 1, "&", -1);
  for (gchar** p = parts; *p; ++p) {
    std::string field = *p;
    size_t eq = field.find('=');
    char* value = g_uri_unescape_string(field.substr(eq + 1).c_str(), nullptr);
    out[field.substr(0, eq)] = value ? value : "<undecodable>";
    g_free(value);
  }
  g_strfreev(parts);
  return out;
}

TEST(SupportMail, NoteArrivesAsWritten) {
  g_autofree gchar* xdg_email = g_find_program_in_path("xdg-email");
  if (!xdg_email) GTEST_SKIP() << "xdg-email is not installed";
  TempDir dir;
  fs::path seen = dir.path() / "seen";
  fs::path mailer = dir.path() / "mailer";
  testing::write_text(mailer, "#!/bin/sh\nprintf '%s' \"$1\" > '" + seen.string() + "'\n");
  chmod(mailer.c_str(), 0755);
  setenv("MAILER", mailer.c_str(), 1);
  fs::path archive = dir.path() / "Velatone-Support-VT-0A1B2C.zip";
  testing::write_text(archive, "zip");

  GtkPlatform platform(UserDefaults(dir.path() / "defaults.ini"));
  const std::vector<std::string> notes = {
      "It froze at \\c and after",
      "C:\\new\\table\\x41 \\\\ \\0101",
      "-n",
      "-e -n \\n",
      "\"quoted\" and 'single' and `ticks` $HOME $(id)",
      "Grüße – 東京 🎙",
      "line one\nline two\r\n\nlast",
      "100% & a=b ? #frag +plus",
  };
  for (const std::string& note : notes) {
    fs::remove(seen);
    std::string body = support_email_body(note, "VT-0A1B2C");
    ASSERT_TRUE(platform.compose_email("help@velatone.example", support_subject("VT-0A1B2C"), body, archive.string()))
        << note;
    std::string link = testing::read_text(seen);
    ASSERT_EQ(link.rfind("mailto:help@velatone.example?", 0), 0u) << link;
    auto fields = query_fields(link);
    EXPECT_EQ(fields["body"], body) << note;
    EXPECT_EQ(fields["subject"], "Velatone support (VT-0A1B2C)") << note;
    EXPECT_EQ(fields["attach"], archive.string()) << note;
  }
  unsetenv("MAILER");
}

}  // namespace
}  // namespace velatone::host
