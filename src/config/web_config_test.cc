// The web section: its defaults, its keys, and the shipped configs/bbs.yaml
// spelling them out as the defaults.
#include <gtest/gtest.h>

#include "base/files.h"
#include "config/config.h"
#include "testing/testing.h"

namespace quorvalis::config {
namespace {

TEST(WebConfig, DefaultsAndKeys) {
  const WebConfig d = Default().web;
  EXPECT_TRUE(d.enabled);
  EXPECT_EQ(d.addr, ":8080");
  EXPECT_TRUE(d.allowed_origins.empty());
  EXPECT_TRUE(d.trusted_proxies.empty());

  auto c = Parse(R"(
web:
  enabled: false
  addr: "127.0.0.1:8443"
  allowed_origins: ["https://bbs.example.org"]
  trusted_proxies: [127.0.0.1, "::1"]
)",
                 "web.yaml");
  ASSERT_TRUE(c.ok()) << c.error().Text();
  EXPECT_FALSE(c->web.enabled);
  EXPECT_EQ(c->web.addr, "127.0.0.1:8443");
  EXPECT_EQ(c->web.allowed_origins, std::vector<std::string>{"https://bbs.example.org"});
  EXPECT_EQ(c->web.trusted_proxies, (std::vector<std::string>{"127.0.0.1", "::1"}));
  EXPECT_FALSE(Parse("web: {enabled: sometimes}", "web.yaml").ok());
}

TEST(WebConfig, ShippedFileHasTheDefaults) {
  auto text = ReadFile(testing::RepoRoot() + "/configs/bbs.yaml");
  ASSERT_TRUE(text.ok());
  auto c = Parse(*text, "bbs.yaml");
  ASSERT_TRUE(c.ok()) << c.error().Text();
  // The cap is written out in the file; its default is "unset".
  WebConfig shipped = c->web, want = Default().web;
  want.max_connections = want.MaxConnections();
  EXPECT_EQ(shipped, want);
}

}  // namespace
}  // namespace quorvalis::config
