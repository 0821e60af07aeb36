// The pure pieces of the HTTP layer: path cleaning and escaping, header name
// canonicalisation, the form of peer addresses.
#include "quillmar/mcp/transport/routing.h"

#include <gtest/gtest.h>

#include <boost/asio/ip/address.hpp>

#include "quillmar/mcp/transport/exchange.h"
#include "transport/cross_origin.h"
#include "transport/listen_address.h"

namespace mcp::transport {
namespace {

TEST(CleanPathTest, ResolvesSegmentsAndKeepsATrailingSlash) {
  // Going up from the root stays at the root, so "/../.." gives "/". A slash at the end survives
  // even after "..": "/a/b/../" gives "/a/" but "/a/b/.." gives "/a". Names that merely begin with
  // dots, like "..a", are ordinary segments.
  const struct {
    const char* path;
    const char* clean;
  } cases[] = {
      {"", "/"},
      {"/", "/"},
      {"mcp", "/mcp"},
      {"//mcp", "/mcp"},
      {"/a/../mcp", "/mcp"},
      {"/./mcp", "/mcp"},
      {"/../..", "/"},
      {"/a/b/..", "/a"},
      {"/a/b/../", "/a/"},
      {"/mcp/", "/mcp/"},
      {"/a//b///", "/a/b/"},
      {"/a/./", "/a/"},
      {"/..a/.b", "/..a/.b"},
      {"/a/..", "/"},
      {"/a/../", "/"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CleanPath(c.path), c.clean) << c.path;
    // What cleaning returns must itself count as clean, so cleaning a second time has nothing left
    // to do.
    EXPECT_TRUE(IsCleanPath(c.clean)) << c.clean;
  }
}

TEST(IsCleanPathTest, AgreesWithCleaning) {
  for (const char* path : {"",       "/",     "mcp",    "/mcp",    "//mcp",     "/mcp/",  "/mcp//",
                           "/a/.",   "/a/..", "/a/./b", "/a/../b", "/.",        "/..",    "/...",
                           "/.a/b.", "/a//b", "./a",    "/a/b/",   "/a/b/.../", "/%2e%2e"}) {
    // The expected answer comes from CleanPath itself, so the two functions cannot drift apart on
    // these paths.
    EXPECT_EQ(IsCleanPath(path), CleanPath(path) == path) << path;
  }
}

TEST(EscapePathTest, EscapesAllButUnreservedAndPathDelimiters) {
  EXPECT_EQ(EscapePath("/a-b_c.d~e/$&+,:;=@"), "/a-b_c.d~e/$&+,:;=@");
  // The percent sign is escaped too, so a path that is already escaped would be escaped twice:
  // "%20" becomes "%2520". The last character is two bytes in UTF-8, and each gets its own escape.
  EXPECT_EQ(EscapePath("/a b?#%\"<>!*'()\xc3\xa9"),
            "/a%20b%3F%23%25%22%3C%3E%21%2A%27%28%29%C3%A9");
}

TEST(CanonicalHeaderNameTest, CapitalisesWordsOfValidNamesOnly) {
  EXPECT_EQ(CanonicalHeaderName("content-type"), "Content-Type");
  EXPECT_EQ(CanonicalHeaderName("X-FOO-bar"), "X-Foo-Bar");
  EXPECT_EQ(CanonicalHeaderName("x--y"), "X--Y");
  // Only the first character of a word is raised. In "1a" that is a digit, so the letter after it
  // stays small.
  EXPECT_EQ(CanonicalHeaderName("1a-b2c"), "1a-B2c");
  // A space or a parenthesis cannot stand in a header name; such text comes back untouched, its
  // first letter included.
  EXPECT_EQ(CanonicalHeaderName("x foo"), "x foo");
  EXPECT_EQ(CanonicalHeaderName("x(y)"), "x(y)");
  EXPECT_EQ(CanonicalHeaderName(""), "");
}

TEST(FormatPeerTest, ShowsIpv4PeersInIpv4Form) {
  using boost::asio::ip::make_address;
  EXPECT_EQ(FormatPeer({make_address("127.0.0.1"), 54321}), "127.0.0.1:54321");
  // This is the IPv4-mapped form in which a socket serving both families reports IPv4 clients.
  // Real IPv6 addresses get brackets, which part their colons from the port's.
  EXPECT_EQ(FormatPeer({make_address("::ffff:10.1.2.3"), 80}), "10.1.2.3:80");
  EXPECT_EQ(FormatPeer({make_address("::1"), 54321}), "[::1]:54321");
  EXPECT_EQ(FormatPeer({make_address("2001:db8::7"), 1}), "[2001:db8::7]:1");
}

}  // namespace
}  // namespace mcp::transport
