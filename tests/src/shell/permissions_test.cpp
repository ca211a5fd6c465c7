#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "src/shell/permissions.h"

namespace corvandel::shell {
namespace {

TEST(ShellOrigins, OriginOfAnAddress) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"corvandel-app://localhost/index.html", "corvandel-app://localhost"},
      {"CORVANDEL-APP://LocalHost", "corvandel-app://localhost"},
      {"http://127.0.0.1:1420/src/main.ts?x#y", "http://127.0.0.1:1420"},
      {"https://user:secret@localhost:8443/", "https://localhost:8443"},
      {"corvandel-preview://x/0a1b/index.html", "corvandel-preview://x"},
      {"about:blank", ""},
      {"data:text/html,<p>", ""},
      {"file:///etc/passwd", ""},
      {"", ""},
  };
  for (const auto& [url, origin] : cases) EXPECT_EQ(origin_of(url), origin) << url;
}

TEST(ShellPermissions, ACallMatchesByOriginAndWindowPattern) {
  PermissionTable table;
  table.local_origin("corvandel-app://localhost").local_origin("http://127.0.0.1:1420");
  table.allow("preview_token", Grant{{"main"}, {}, true, {}});
  table.allow("event|listen", Grant{{"main", "project-*"}, {}, true, {}});
  table.allow("webview|set_zoom", Grant{{}, {"viewer"}, true, {}});
  table.allow("remote_hosts", Grant{{"main"}, {}, false, {"https://*.corvandel.dev"}});

  struct Case {
    std::string key;
    CallSource source;
    bool allowed;
  };
  const std::vector<Case> cases = {
      {"preview_token", {"main", "main", "corvandel-app://localhost"}, true},
      {"preview_token", {"main", "main", "http://127.0.0.1:1420"}, true},
      {"preview_token", {"settings", "settings", "corvandel-app://localhost"}, false},
      // A page of another origin in the main window, a preview page, or no origin.
      {"preview_token", {"main", "main", "http://localhost:5173"}, false},
      {"preview_token", {"main", "main", "corvandel-preview://x"}, false},
      {"preview_token", {"main", "main", ""}, false},
      {"event|listen", {"project-2", "project-2", "corvandel-app://localhost"}, true},
      {"event|listen", {"project", "project", "corvandel-app://localhost"}, false},
      {"webview|set_zoom", {"other", "viewer", "corvandel-app://localhost"}, true},
      {"remote_hosts", {"main", "main", "https://app.corvandel.dev"}, true},
      {"remote_hosts", {"main", "main", "corvandel-app://localhost"}, false},
      {"Preview_token", {"main", "main", "corvandel-app://localhost"}, false},
      {"unknown_command", {"main", "main", "corvandel-app://localhost"}, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(table.permits(c.key, c.source), c.allowed) << c.key << " from " << c.source.window << " at "
                                                         << c.source.origin;
  }
}

TEST(ShellPermissions, RefusalTexts) {
  EXPECT_EQ(not_allowed_text("memory_status"), "Command memory_status not allowed by ACL");
  EXPECT_EQ(not_found_text("memory_status"), "Command memory_status not found");
}

}  // namespace
}  // namespace corvandel::shell
