#include "corvane/providers/aws/sdk/http.h"

#include <gtest/gtest.h>

namespace corvane::aws::sdk {
namespace {

TEST(UriEncode, KeepsOnlyUnreservedCharacters) {
  const std::tuple<const char*, bool, const char*> cases[] = {
      {"AZaz09-_.~", false, "AZaz09-_.~"},
      {"a b+c/d=e&f", false, "a%20b%2Bc%2Fd%3De%26f"},
      {"dir/sub dir/f", true, "dir/sub%20dir/f"},
      {"\xc3\xa9*", false, "%C3%A9%2A"},
      {"", false, ""},
  };
  for (const auto& [text, keep_slash, encoded] : cases) {
    EXPECT_EQ(uri_encode(text, keep_slash), encoded) << text;
    EXPECT_EQ(uri_decode(encoded), text);
  }
  // Broken escapes stay as they are instead of reading past the end.
  EXPECT_EQ(uri_decode("100%"), "100%");
  EXPECT_EQ(uri_decode("%4"), "%4");
  EXPECT_EQ(uri_decode("%zz"), "%zz");
}

TEST(HttpHeaders, LookupIsCaseInsensitiveAndSetReplacesEveryCopy) {
  HttpRequest r;
  r.headers = {{"Content-Type", "a"}, {"content-type", "b"}, {"X-Other", "c"}};
  EXPECT_EQ(r.header("CONTENT-TYPE"), "a");
  r.set_header("content-TYPE", "z");
  EXPECT_EQ(r.headers.size(), 2u);
  EXPECT_EQ(r.header("Content-Type"), "z");
  EXPECT_EQ(r.header("missing"), "");
  HttpResponse s{200, {{"x-amzn-RequestId", "id"}}, ""};
  EXPECT_EQ(s.header("X-Amzn-Requestid"), "id");
}

}  // namespace
}  // namespace corvane::aws::sdk
