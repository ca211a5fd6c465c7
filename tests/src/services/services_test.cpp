/*
 * Calls the services_list command through a shell harness and compares its JSON answers with a
 * registry file written below a temporary project folder. Every call registers the command in a
 * new table and builds a new harness, so what carries over between calls is the files in tmp and
 * the process's current folder. GoogleTest creates the fixture anew for each test, which gives
 * each one an empty tmp.
 */
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "src/services/services.h"
#include "tests/src/shell/shell_fixture.h"
#include "tests/support/test_support.h"

namespace corvandel::services {
namespace {

namespace fs = std::filesystem;
using corvandel::testing::TempDir;
using corvandel::testing::write_file;
using nlohmann::json;

class ServicesList : public ::testing::Test {
 protected:
  json call(const json& args) {
    shell::CommandTable table;
    register_services_list(table);
    shell::testing::Harness harness(std::move(table));
    json answer = harness.call("services_list", args);
    // The id belongs to the call and not to the registry, so dropping it lets tests compare whole
    // answers.
    answer.erase("id");
    return answer;
  }
  void write_registry(const fs::path& project, const std::string& content) {
    write_file(project / ".corvandel/services.json", content);
  }
  TempDir tmp;
};

TEST_F(ServicesList, AnswersTheProjectsRegistry) {
  const fs::path registry = tmp / ".corvandel/services.json";
  struct Case {
    const char* name;
    const char* content;  // nullptr: no registry
    json answer;
  };
  // The repeated "web" entry is expected twice: the list is neither sorted nor freed of
  // duplicates. One entry without a port fails the whole registry instead of being left out.
  const std::vector<Case> cases = {
      {"no registry", nullptr, {{"ok", true}, {"result", json::array()}}},
      {"entries in file order, other keys ignored",
       " [{\"port\":5173,\"name\":\"web\",\"note\":1},{\"name\":\"api\",\"port\":8080},{\"name\":\"web\",\"port\":5173}]\n",
       {{"ok", true},
        {"result",
         {{{"name", "web"}, {"port", 5173}}, {{"name", "api"}, {"port", 8080}}, {{"name", "web"}, {"port", 5173}}}}}},
      {"entry without port", "[{\"name\":\"web\"}]",
       {{"ok", false},
        {"error", "invalid service registry " + registry.string() +
                      "; back up and repair the JSON before retrying"}}},
      {"object, not a list", "{\"name\":\"web\",\"port\":1}",
       {{"ok", false},
        {"error", "invalid service registry " + registry.string() +
                      "; back up and repair the JSON before retrying"}}},
  };
  for (const Case& test : cases) {
    // Clears the previous case's registry; the case with null content needs the folder to be
    // absent.
    fs::remove_all(tmp / ".corvandel");
    if (test.content != nullptr) write_registry(tmp.path(), test.content);
    EXPECT_EQ(call({{"cwd", tmp.path().string()}}), test.answer) << test.name;
  }
}

TEST_F(ServicesList, WithoutAFolderReadsTheCurrentOne) {
  write_registry(tmp.path(), "[{\"name\":\"here\",\"port\":3000}]");
  const fs::path before = fs::current_path();
  fs::current_path(tmp.path());
  const json expected = {{"ok", true}, {"result", {{{"name", "here"}, {"port", 3000}}}}};
  EXPECT_EQ(call(json::object()), expected);
  // A null cwd counts the same as a missing one.
  EXPECT_EQ(call({{"cwd", nullptr}}), expected);
  fs::current_path(before);
}

TEST_F(ServicesList, AnUnreadableRegistryIsNamed) {
  // A folder stands where the file should be, so reading fails even for root, whom permission bits
  // would not stop.
  fs::create_directories(tmp / ".corvandel/services.json");
  json answer = call({{"cwd", tmp.path().string()}});
  EXPECT_EQ(answer["error"], "could not read service registry " + (tmp / ".corvandel/services.json").string() +
                                 "; check permissions and repair the file before retrying");
}

}  // namespace
}  // namespace corvandel::services
