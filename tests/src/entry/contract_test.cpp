// The front end's table of application commands (ui/src/contract/commands.json)
// against the desktop: every command the page calls must read exactly the
// keys the page passes (and the few optional ones the table names as read
// but never passed), and the commands the page never calls stay out of its
// table.
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "src/entry/command_table.h"
#include "src/entry/permission_table.h"

namespace corvandel::entry {
namespace {

using Names = std::set<std::string>;

struct Contract {
  // Command name → the argument keys the desktop should read.
  std::map<std::string, Names> commands;
  Names never_called;
};

Contract read_contract() {
  std::ifstream file(CORVANDEL_UI_CONTRACT);
  std::stringstream text;
  text << file.rdbuf();
  const nlohmann::json table = nlohmann::json::parse(text.str());
  Contract contract;
  for (const auto& [name, keys] : table.at("commands").items()) {
    Names& passed = contract.commands[name];
    for (const auto& [key, kind] : keys.items()) passed.insert(key);
  }
  for (const auto& [name, keys] : table.at("readButNeverPassed").items()) {
    for (const auto& key : keys) contract.commands.at(name).insert(key.get<std::string>());
  }
  for (const auto& name : table.at("neverCalled")) contract.never_called.insert(name.get<std::string>());
  return contract;
}

std::string joined(const Names& names) {
  std::string text;
  for (const std::string& name : names) text += (text.empty() ? "" : ", ") + name;
  return "{" + text + "}";
}

TEST(FrontEndContract, EveryCommandThePageCallsReadsExactlyThePagesKeys) {
  const Contract contract = read_contract();
  const shell::CommandTable table = command_table();
  int checked = 0;
  for (const std::string& name : table.names()) {
    auto passed = contract.commands.find(name);
    if (passed == contract.commands.end()) continue;
    const std::vector<std::string> keys = table.arg_keys(name);
    EXPECT_EQ(joined(Names(keys.begin(), keys.end())), joined(passed->second)) << name;
    ++checked;
  }
  // Saved tasks, terminals, preview, limits and usage have landed at least.
  EXPECT_GT(checked, 0);
}

TEST(FrontEndContract, EveryDesktopCommandIsEitherCalledOrNeverCalled) {
  const Contract contract = read_contract();
  for (const std::string& name : command_table().names()) {
    EXPECT_TRUE(contract.commands.contains(name) || contract.never_called.contains(name)) << name;
  }
}

TEST(FrontEndContract, ThePageNeverCallsWhatItsTableLeavesOutAndTogetherTheyArePermitted) {
  const Contract contract = read_contract();
  Names both;
  for (const std::string& name : contract.never_called) {
    EXPECT_FALSE(contract.commands.contains(name)) << name;
    both.insert(name);
  }
  for (const auto& [name, keys] : contract.commands) both.insert(name);
  const Names permitted(kAppCommandPermissions.begin(), kAppCommandPermissions.end());
  EXPECT_EQ(joined(both), joined(permitted));
}

}  // namespace
}  // namespace corvandel::entry
