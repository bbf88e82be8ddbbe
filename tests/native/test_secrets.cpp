/*
 * Tests is_secret_key on variable names and mask_url on URLs and paths.
 */
#include <gtest/gtest.h>

#include "qm/native/secrets.hpp"

using qm::native::is_secret_key;
using qm::native::mask_url;

TEST(Secrets, SecretKeyNames) {
  for (const char* k : {"OPENAI_API_KEY", "api_key", "client_secret", "TOKEN", "refresh_token",
                        "PASSWORD", "db_password", "Authorization", "cookie", "Keyring"})
    EXPECT_TRUE(is_secret_key(k)) << k;
  // For these plain names the answer must match whether the name contains "key":
  // "monkey_business_pass" counts as secret, and no other name here does.
  for (const char* k : {"HOST", "PORT", "model", "URL", "user", "monkey_business_pass"})
    EXPECT_EQ(is_secret_key(k), std::string(k).find("key") != std::string::npos) << k;
}

TEST(Secrets, UrlMasking) {
  struct Case { const char* in; const char* out; };
  // The cases cover user info masked whole, secret query values masked regardless of case and
  // ending before a fragment, an @ in a path left alone, and URLs without credentials unchanged.
  const Case cases[] = {
      {"http://user:pw@host:19530/db", "http://***@host:19530/db"},
      {"https://host/path?api_key=abc&x=1", "https://host/path?api_key=***&x=1"},
      {"https://u@h?Token=t#frag", "https://***@h?Token=***#frag"},
      {"https://host/a@b", "https://host/a@b"},
      {"./data/milvus.db", "./data/milvus.db"},
      {"http://host", "http://host"},
  };
  for (const auto& c : cases) EXPECT_EQ(mask_url(c.in), c.out) << c.in;
}
