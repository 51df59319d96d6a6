/*
 * Pins the exact results of two text functions through tables: one reduces a user-entered service
 * URL to a bare origin or rejects it, the other builds the error message for a failed request. The
 * tests need no server or fixture. Messages are compared whole, so a change in wording or in the
 * order of checks shows up here.
 */
#include <gtest/gtest.h>

#include "zundra/zundra.hpp"

namespace {

constexpr std::string_view kInvalid = "Zundra URL is invalid";
constexpr std::string_view kCredentials = "Zundra URL must not contain credentials";
// One trailing slash is accepted, and "/." too because it resolves to it. A bare "?" or "#" is
// refused even with nothing after it.
constexpr std::string_view kNotOrigin = "Zundra URL must be an origin without a path, query, or fragment";
constexpr std::string_view kHttps = "Zundra URL must use HTTPS (HTTP is allowed only for localhost)";

// Hosts are compared after parsing, so other spellings of loopback count: 2130706433 is 127 * 2^24
// + 1, thus 127.0.0.1. A port is dropped when it is the scheme's default, so 0443 on https
// vanishes while 80 stays.
TEST(NormalizeBaseUrl, Table) {
  struct Case {
    std::string_view input;
    std::string_view ok;  // the normalized origin, or empty when it fails
    std::string_view error;
  } cases[] = {
      {"  https://Zundra.Example.COM/ \n", "https://zundra.example.com", ""},
      {"https://zundra.example.com:443", "https://zundra.example.com", ""},
      {"https://zundra.example.com:0443/", "https://zundra.example.com", ""},
      {"https://zundra.example.com:8443", "https://zundra.example.com:8443", ""},
      {"https://zundra.example.com:80", "https://zundra.example.com:80", ""},
      {"https://zundra.example.com:", "https://zundra.example.com", ""},
      {"HTTPS://zundra.example.com", "https://zundra.example.com", ""},
      {"https:zundra.example.com", "https://zundra.example.com", ""},
      {"https://bücher.example", "https://xn--bcher-kva.example", ""},
      {"https://%62ooks.example", "https://books.example", ""},
      {"http://localhost", "http://localhost", ""},
      {"http://LOCALHOST:3000/", "http://localhost:3000", ""},
      {"http://127.0.0.1:8080", "http://127.0.0.1:8080", ""},
      {"http://127.1", "http://127.0.0.1", ""},
      {"http://0x7f.0.0.1", "http://127.0.0.1", ""},
      {"http://2130706433", "http://127.0.0.1", ""},
      {"http://[::1]:9000", "http://[::1]:9000", ""},
      {"http://[0:0:0:0:0:0:0:1]", "http://[::1]", ""},
      {"https://[2001:DB8:0:0:1:0:0:1]", "https://[2001:db8::1:0:0:1]", ""},
      {"http://@localhost", "http://localhost", ""},
      {"https://z.example/.", "https://z.example", ""},
      {"http://127.0.0.2", "", kHttps},
      {"http://localhost.example.com", "", kHttps},
      {"http://[::2]", "", kHttps},
      {"http://zundra.example.com", "", kHttps},
      {"ftp://zundra.example.com", "", kHttps},
      {"wss://zundra.example.com", "", kHttps},
      {"foo://zundra.example.com", "", kHttps},
      {"https://zundra.example.com?", "", kNotOrigin},
      {"https://zundra.example.com#", "", kNotOrigin},
      {"https://zundra.example.com/?a=1", "", kNotOrigin},
      {"https://zundra.example.com//", "", kNotOrigin},
      {"https://zundra.example.com/api", "", kNotOrigin},
      {"http://zundra.example.com/api", "", kNotOrigin},  // the path is checked before the scheme
      {"mailto:someone@example.com", "", kNotOrigin},
      {"https://user@zundra.example.com", "", kCredentials},
      {"https://:pw@zundra.example.com", "", kCredentials},
      {"ftp://user:pw@zundra.example.com/path?q#f", "", kCredentials},
      {"", "", kInvalid},
      {"zundra.example.com", "", kInvalid},
      {"/relative", "", kInvalid},
      {"https://", "", kInvalid},
      {"https://exa mple.com", "", kInvalid},
      {"https://zundra.example.com:99999", "", kInvalid},
      {"https://zundra.example.com:12ab", "", kInvalid},
      {"https://[::1", "", kInvalid},
      {"http://256.0.0.1", "", kInvalid},
      {"https://user@", "", kInvalid},
  };
  // A wrong outcome kind stops the test at that row, since reading the value or error would make
  // no sense. A wrong text is reported and the loop goes on.
  for (const auto& c : cases) {
    auto r = zundra::normalize_base_url(c.input);
    // An empty expected origin marks a row that must fail, so a row needs just one of the two
    // texts.
    if (!c.ok.empty()) {
      ASSERT_TRUE(r) << c.input << ": " << r.error().message();
      EXPECT_EQ(*r, c.ok) << c.input;
    } else {
      ASSERT_FALSE(r) << c.input << " gave " << *r;
      EXPECT_EQ(r.error().message(), c.error) << c.input;
    }
  }
}

// The "error" field is used when it is a non-empty string. An empty string, a number or a missing
// field falls back to the body text, which is cut at 240 characters and has invalid UTF-8 replaced
// by U+FFFD.
TEST(RequestFailureText, MessageFromTheJsonErrorOrTheBodyText) {
  const std::string long_body(1000, 'x');
  std::string multibyte;
  // Two bytes per character tell a limit in characters from one in bytes: 300 characters are 600
  // bytes, and the expected cut keeps 240 characters, or 480 bytes.
  for (int i = 0; i < 300; ++i) multibyte += "\xC3\xA9";  // é
  struct Case {
    long status;
    std::string body, text;
  } cases[] = {
      {404, R"({"error": "no such project"})", "Zundra request failed (404 Not Found): no such project"},
      {500, R"({"error": ""})", R"(Zundra request failed (500 Internal Server Error): {"error": ""})"},
      {500, R"({"error": 5})", R"(Zundra request failed (500 Internal Server Error): {"error": 5})"},
      {500, R"({"message": "m"})", R"(Zundra request failed (500 Internal Server Error): {"message": "m"})"},
      {500, "", "Zundra request failed (500 Internal Server Error): "},
      {502, long_body, "Zundra request failed (502 Bad Gateway): " + long_body.substr(0, 240)},
      {503, multibyte, "Zundra request failed (503 Service Unavailable): " + multibyte.substr(0, 480)},
      {400, "bad \xFF byte", "Zundra request failed (400 Bad Request): bad \xEF\xBF\xBD byte"},
      {304, "", "Zundra request failed (304 Not Modified): "},
      {599, "x", "Zundra request failed (599 <unknown status code>): x"},
  };
  // A long JSON error is kept whole.
  const std::string long_error(500, 'e');
  // At 500 characters this is well past the 240 limit, which applies to the fallback text and not
  // to a parsed error.
  EXPECT_EQ(zundra::request_failure_text(409, R"({"error":")" + long_error + R"("})"),
            "Zundra request failed (409 Conflict): " + long_error);
  for (const auto& c : cases) EXPECT_EQ(zundra::request_failure_text(c.status, c.body), c.text) << c.body;
}

}  // namespace
