#include <gtest/gtest.h>

#include "qm/native/scrub.hpp"

using qm::native::scrub_text;

TEST(Scrub, SecretsAndUrlsInFreeText) {
  struct Case {
    const char* in;
    std::vector<std::string> secrets;
    const char* out;
  };
  const Case cases[] = {
      {"Incorrect API key provided: sk-abc123", {"sk-abc123"}, "Incorrect API key provided: ***"},
      {"k=sk-1 and again sk-1.", {"sk-1"}, "k=*** and again ***."},
      {"no secret here", {"sk-1"}, "no secret here"},
      {"empty secret ignored", {""}, "empty secret ignored"},
      // The longer secret is hidden whole even when a shorter one is part of it.
      {"token abcdef", {"abc", "abcdef"}, "token ***"},
      {"connect to http://bob:pw@db:5432/x failed", {}, "connect to http://***@db:5432/x failed"},
      {"GET 'https://h/v1?api_key=s3cr3t&q=1': 401", {}, "GET 'https://h/v1?api_key=***&q=1': 401"},
      {"two: http://a:b@h1 https://c@h2/p", {}, "two: http://***@h1 https://***@h2/p"},
      {"not a url :// here", {}, "not a url :// here"},
      {"http://plain.host/path", {}, "http://plain.host/path"},
  };
  for (const auto& c : cases) EXPECT_EQ(scrub_text(c.in, c.secrets), c.out) << c.in;
}

TEST(Scrub, LibraryLogLines) {
  using qm::native::scrub_log_text;
  struct Case {
    const char* in;
    std::vector<std::string> secrets;
    const char* out;
  };
  const Case cases[] = {
      // urllib3's request line: the path and query without the address.
      {"https://h:443 \"GET /search.json?engine=google&q=x&api_key=s3cr3t&num=3 HTTP/1.1\" 200 None", {},
       "https://h:443 \"GET /search.json?engine=google&q=x&api_key=***&num=3 HTTP/1.1\" 200 None"},
      {"body: token=abc;password='p w'&n=1", {}, "body: token=***;password='***'&n=1"},
      // JSON and Python reprs: dict entries and header pairs.
      {R"(SEND: {"headers": {"Authorization": "Bearer a\"b", "X-Api-Key":"k1", "Accept": "x"}})", {},
       R"(SEND: {"headers": {"Authorization": "***", "X-Api-Key":"***", "Accept": "x"}})"},
      {"opts {'api_key': 'k2', 'n': 'v'} [(b'cookie', b'c=1'), (b'host', b'h')]", {},
       "opts {'api_key': '***', 'n': 'v'} [(b'cookie', b'***'), (b'host', b'h')]"},
      // A quoted text holding a secret-like word is a value, not a name.
      {R"({"title":"h:1/p?q=1&api_key=s9","url":"x","ok":true})", {},
       R"({"title":"h:1/p?q=1&api_key=***","url":"x","ok":true})"},
      // Header lines, to the end of the line only.
      {"> Authorization: Bearer t1\r\n> Host: h\n< Set-Cookie: s=1; Path=/", {},
       "> Authorization: ***\r\n> Host: h\n< Set-Cookie: ***"},
      // A signer's canonical headers: no blank after the colon.
      {"CanonicalRequest:\nGET\n/\n\nhost:h\nx-amz-date:20240101T000000Z\nx-amz-security-token:IQo+tok/1=\n\nhost;x",
       {}, "CanonicalRequest:\nGET\n/\n\nhost:h\nx-amz-date:20240101T000000Z\nx-amz-security-token:***\n\nhost;x"},
      {"Token:\tt2 and more\nnext", {}, "Token:\t***\nnext"},
      {"Authorization : Bearer t3\naws_secret_access_key = s4 \nsecret= 's 5'", {},
       "Authorization : ***\naws_secret_access_key = *** \nsecret= '***'"},
      // An address's scheme is no header.
      {"token://h/p ok", {}, "token://h/p ok"},
      // Configured secrets and URLs as in scrub_text.
      {"using sk-LIVE-123 at http://u:p@h/?key=k3", {"sk-LIVE-123"}, "using *** at http://***@h/?key=***"},
      // What is not a secret stays.
      {"keys=3 monkey wrench: fine; q='a' token", {}, "keys=*** monkey wrench: fine; q='a' token"},
      {"status: 200 'name': None \"token\": null", {}, "status: 200 'name': None \"token\": null"},
  };
  for (const auto& c : cases) EXPECT_EQ(scrub_log_text(c.in, c.secrets), c.out) << c.in;
}
