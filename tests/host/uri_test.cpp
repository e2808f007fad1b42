/*
 * Tests two checks on addresses: is_uri() for the syntax alone, and openable_url(), which also
 * asks for an allowed scheme and is therefore the narrower one.
 */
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
  // The near misses show the rules: % needs two hexadecimal digits after it, a second # is refused
  // while a further ? is allowed in query and fragment, and bytes outside ASCII must be encoded.
  // https: alone passes, since a URI needs neither a host nor a path.
  const std::vector<Case> cases = {
      {"https://127.0.0.2", true},
      {"https://127.0.0.2/", true},
      {"https://127.0.0.1:pw@127.0.0.2:8443/a/b;c=d?x=1&y=%2F#top", true},
      {"http://127.0.0.1:5173/api/record", true},
      {"http://[::1]:8080/", true},
      {"http://[0:0:0:0:0:0:0:1]/c=GB?objectClass?one", true},
      {"http://[v7.fe80::a+en1]/", true},
      {"mailto:help@127.0.0.2?subject=Hi%20there&body=a%0Ab", true},
      {"mailto:a@127.0.0.2", true},
      {"urn:isbn:0451450523", true},
      {"https://127.0.0.2/?q=a/b?c#frag/x?y", true},
      {"https:", true},
      {"https://127.0.0.2/a b", false},
      {"https://127.0.0.2/a\tb", false},
      {" https://127.0.0.2", false},
      {"https://127.0.0.2\n", false},
      {"https://127.0 .0.2/", false},
      {"https://127.0.0.2/%", false},
      {"https://127.0.0.2/%2", false},
      {"https://127.0.0.2/%zz", false},
      {"https://127.0.0.2/#a#b", false},
      {"https://127.0.0.2/\"x\"", false},
      {"https://127.0.0.2/<script>", false},
      {"https://127.0.0.2/a\\b", false},
      {"https://127.0.0.2/{x}", false},
      {"https://127.0.0.2/caf\xc3\xa9", false},
      {"https://127.0.0.1@127.0.0.1@127.0.0.2/", false},
      {"https://127.0.0.2:80a/", false},
      {"https://[::1/", false},
      {"https://[not-v6]/", false},
      {"https://[::1]x/", false},
      {"https://127.0.0.2[/", false},
      {"1https://127.0.0.2", false},
      {"://127.0.0.2", false},
      {"127.0.0.2", false},
      {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_uri(c.text), c.uri) << c.text;
}

TEST(Uri, OpenableAddressesAreUrisWithAnAllowedScheme) {
  EXPECT_TRUE(openable_url("https://127.0.0.2/x"));
  EXPECT_TRUE(openable_url("http://127.0.0.2/x"));
  EXPECT_TRUE(openable_url("mailto:help@127.0.0.2"));
  // Schemes are compared exactly, in small letters: Https is valid in a URI but is not openable.
  EXPECT_FALSE(openable_url("Https://127.0.0.2/x"));
  EXPECT_FALSE(openable_url("ftp://127.0.0.2/x"));
  // An allowed scheme is not enough: the space makes it no URI, and the same holds in a mail body.
  EXPECT_FALSE(openable_url("https://127.0.0.2/a b"));
  EXPECT_FALSE(openable_url("mailto:help@127.0.0.2?body=two words"));
}

}  // namespace
}  // namespace velatone::host
