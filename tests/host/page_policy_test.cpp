#include "core/page_policy.h"

#include <gtest/gtest.h>

namespace velatone::host {
namespace {

TEST(PagePolicy, OnlyOurPageIsShownAndHeard) {
  struct Case {
    const char* uri;
    bool navigate;
    bool message;
    bool editor = false;
  };
  const std::vector<Case> cases = {
      {"http://127.0.0.1:5173/", true, true, true},
      {"http://127.0.0.1:5173/?x=1", true, true, true},
      {"http://127.0.0.1:5173/#top", true, true, true},
      {"http://127.0.0.1:5173/api/sessions/abc/export/pdf", true, true},
      {"http://127.0.0.1:5173/index.html", true, true},
      {"http://127.0.0.1:5173", false, false},
      {"http://127.0.0.1:51730/", false, false},
      {"http://127.0.0.1:5173@evil.example/", false, false},
      {"http://127.0.0.1.evil.example:5173/", false, false},
      {"http://localhost:5173/", false, false},
      {"https://127.0.0.1:5173/", false, false},
      {"HTTP://127.0.0.1:5173/", false, false},
      {"https://127.0.0.9/", false, false},
      {"file:///etc/passwd", false, false},
      {"data:text/html,<script>1</script>", false, false},
      {"about:blank", true, false},
      {"about:srcdoc", true, false},
      {"", false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(navigation_allowed(c.uri), c.navigate) << c.uri;
    EXPECT_EQ(message_allowed(c.uri), c.message) << c.uri;
    EXPECT_EQ(is_editor_page(c.uri), c.editor) << c.uri;
  }
}

}  // namespace
}  // namespace velatone::host
