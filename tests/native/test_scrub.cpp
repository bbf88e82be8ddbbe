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
