// A headless application with test commands, driven by request lines.
#pragma once

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "src/shell/app.h"
#include "src/shell/headless.h"

namespace corvandel::shell::testing {

inline constexpr const char* kLocalOrigin = "corvandel-app://localhost";

// Every command of the table (and the shell's listen commands) allowed to
// the window "main" from the application's own origin.
inline PermissionTable allow_main(const CommandTable& table) {
  PermissionTable permissions;
  permissions.local_origin(kLocalOrigin);
  for (const std::string& name : table.names()) permissions.allow(name, Grant{{"main"}, {}, true, {}});
  permissions.allow("event|listen", Grant{{"main"}, {}, true, {}});
  return permissions;
}

class Harness {
 public:
  explicit Harness(CommandTable table, AppBuilder builder = {}) {
    Context context;
    context.info = AppInfo{"dev.corvandel.test", "Corvandel", "0.10.2"};
    context.permissions = allow_main(table);
    context.windows.push_back(WindowConfig{.label = "main", .create_at_start = true});
    builder.invoke_handler(std::move(table)).runtime_sizes(Runtime::Sizes{2, 4});
    auto built = HeadlessApp::build(std::move(builder), std::move(context), out_);
    if (!built) throw std::runtime_error(built.error().full_message());
    app_ = std::move(*built);
    auto setup = app_->setup();
    if (!setup) throw std::runtime_error(setup.error().full_message());
  }

  HeadlessApp& headless() { return *app_; }
  App& app() { return app_->app(); }

  // Sends one request line and returns the lines written once every call
  // is answered.
  std::vector<nlohmann::json> send(const std::string& line) {
    app_->handle_line(line);
    app_->settle();
    return take_lines();
  }

  // The one answer of a call of `cmd` with `args` from `window`.
  nlohmann::json call(const std::string& cmd, const nlohmann::json& args = nlohmann::json::object(),
                      const std::string& window = "main") {
    nlohmann::json request = {{"id", ++last_id_}, {"window", window}, {"cmd", cmd}, {"args", args}};
    std::vector<nlohmann::json> answers;
    for (auto& line : send(request.dump())) {
      if (line.contains("id")) answers.push_back(std::move(line));
    }
    EXPECT_EQ(answers.size(), 1u) << "answers to " << cmd;
    return answers.empty() ? nlohmann::json() : answers.front();
  }

  std::vector<nlohmann::json> take_lines() {
    std::vector<nlohmann::json> lines;
    std::istringstream written(out_.str());
    out_.str("");
    for (std::string line; std::getline(written, line);) lines.push_back(nlohmann::json::parse(line));
    return lines;
  }

 private:
  std::ostringstream out_;
  std::unique_ptr<HeadlessApp> app_;
  int last_id_ = 0;
};

}  // namespace corvandel::shell::testing
