#include "core/uri.h"

#include <gtest/gtest.h>

#include "core/bridge.h"

namespace velatone::host {
namespace {

TEST(Uri, ParsesByRfc3986Only) {
  struct Case {
    const char* text;
    bool uri;
  };
  const std::vector<Case> cases = {
      {"https://example.org", true},
      {"https://example.org/", true},
      {"https://user:pw@example.org:8443/a/b;c=d?x=1&y=%2F#top", true},
      {"http://127.0.0.1:5173/api/record", true},
      {"http://[::1]:8080/", true},
      {"http://[2001:db8::7]/c=GB?objectClass?one", true},
      {"http://[v7.fe80::a+en1]/", true},
      {"mailto:help@example.org?subject=Hi%20there&body=a%0Ab", true},
      {"mailto:a@example.org", true},
      {"urn:oasis:names:specification:docbook:dtd:xml:4.1.2", true},
      {"https://example.org/?q=a/b?c#frag/x?y", true},
      {"https:", true},
      {"https://example.org/a b", false},
      {"https://example.org/a\tb", false},
      {" https://example.org", false},
      {"https://example.org\n", false},
      {"https://exa mple.org/", false},
      {"https://example.org/%", false},
      {"https://example.org/%2", false},
      {"https://example.org/%zz", false},
      {"https://example.org/#a#b", false},
      {"https://example.org/\"x\"", false},
      {"https://example.org/<script>", false},
      {"https://example.org/a\\b", false},
      {"https://example.org/{x}", false},
      {"https://example.org/caf\xc3\xa9", false},
      {"https://a@b@example.org/", false},
      {"https://example.org:80a/", false},
      {"https://[::1/", false},
      {"https://[not-v6]/", false},
      {"https://[::1]x/", false},
      {"https://ex[ample.org/", false},
      {"1https://example.org", false},
      {"://example.org", false},
      {"example.org", false},
      {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_uri(c.text), c.uri) << c.text;
}

TEST(Uri, OpenableAddressesAreUrisWithAnAllowedScheme) {
  EXPECT_TRUE(openable_url("https://example.org/x"));
  EXPECT_TRUE(openable_url("http://example.org/x"));
  EXPECT_TRUE(openable_url("mailto:help@example.org"));
  EXPECT_FALSE(openable_url("Https://example.org/x"));
  EXPECT_FALSE(openable_url("ftp://example.org/x"));
  EXPECT_FALSE(openable_url("https://example.org/a b"));
  EXPECT_FALSE(openable_url("mailto:help@example.org?body=two words"));
}

}  // namespace
}  // namespace velatone::host
