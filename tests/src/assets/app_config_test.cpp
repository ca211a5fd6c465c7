#include "src/assets/app_config.h"

#include <gtest/gtest.h>

namespace corvandel::assets {
namespace {

TEST(AppConfig, ProductionPolicyIsTheFixedOneLine) {
  std::string relay;
  for (const std::string& source : relay_sources(relay_origin())) relay += " " + source;
  EXPECT_EQ(policy_text(content_security_policy()),
            "default-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:; font-src 'self'; "
            "connect-src ipc: http://ipc.localhost http://127.0.0.1:8765 ws://127.0.0.1:8765" + relay + "; " +
                "frame-src corvandel-preview: http://corvandel-preview.localhost http://localhost:* "
                "http://127.0.0.1:* http://*.localhost:* https://localhost:* https://127.0.0.1:* https://*.localhost:*; "
                "base-uri 'none'; form-action 'none'; object-src 'none'");
}

TEST(AppConfig, RelayIsReachedOverHttpAndItsSocketScheme) {
  struct Case {
    std::string_view origin;
    std::vector<std::string> sources;
  };
  for (const Case& c : std::vector<Case>{
           {"wss://relay.example.dev", {"https://relay.example.dev", "wss://relay.example.dev"}},
           {"wss://relay.example.dev:8443", {"https://relay.example.dev:8443", "wss://relay.example.dev:8443"}},
           {"ws://127.0.0.1:47815", {"http://127.0.0.1:47815", "ws://127.0.0.1:47815"}},
           {"", {}},
       }) {
    EXPECT_EQ(relay_sources(c.origin), c.sources) << c.origin;
  }
}

TEST(AppConfig, DevelopmentPolicyAddsOnlyTheDevServer) {
  Policy production = content_security_policy(FrontendSource::Embedded);
  Policy development = content_security_policy(FrontendSource::DevServer);
  ASSERT_EQ(production.size(), development.size());
  for (std::size_t i = 0; i < production.size(); ++i) {
    if (production[i].name == "connect-src") {
      std::vector<std::string> expected = production[i].sources;
      expected.insert(expected.begin() + 2, {"http://127.0.0.1:1420", "ws://127.0.0.1:1420"});
      EXPECT_EQ(development[i].sources, expected);
    } else {
      EXPECT_EQ(development[i], production[i]);
    }
  }
}

TEST(AppConfig, MainWindowAndIdentity) {
  shell::WindowConfig window = main_window();
  EXPECT_EQ(window.label, "main");
  EXPECT_EQ(window.title, "Corvandel");
  EXPECT_EQ(window.url, "corvandel-app://localhost/index.html");
  EXPECT_EQ(window.width, 1440);
  EXPECT_EQ(window.height, 900);
  EXPECT_EQ(window.min_width, 720);
  EXPECT_EQ(window.min_height, 480);
  EXPECT_FALSE(window.max_width || window.max_height);
  EXPECT_TRUE(window.hidden_title);
  ASSERT_TRUE(window.background);
  EXPECT_EQ(window.background->alpha, 255);
  EXPECT_EQ(window.background->red + window.background->green + window.background->blue, 0);
  EXPECT_FALSE(window.create_at_start);
  EXPECT_EQ(main_window(FrontendSource::DevServer).url, "http://127.0.0.1:1420/");

  shell::AppInfo info = app_info();
  EXPECT_EQ(info.identifier, "dev.corvandel.terminal");
  EXPECT_EQ(info.product_name, "Corvandel");
  EXPECT_EQ(info.version, "0.10.2");
}

TEST(AppConfig, UpdaterChecksOneHttpsFeed) {
  UpdaterSettings updater = updater_settings();
  ASSERT_EQ(updater.endpoints.size(), 1u);
  EXPECT_TRUE(updater.endpoints[0].starts_with("https://"));
  EXPECT_TRUE(updater.endpoints[0].ends_with("/releases/desktop/latest.json"));
  EXPECT_TRUE(updater.require_signed_version);
}

}  // namespace
}  // namespace corvandel::assets
