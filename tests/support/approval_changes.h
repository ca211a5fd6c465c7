// The window's side of "corvandel://approvals" for tests that play the
// window: each event is a change of the waiting list.
#pragma once

#include <algorithm>

#include <nlohmann/json.hpp>

namespace corvandel::testing {

// The list after one change: an added request replaces the one of its id
// or joins at the end; the removed ids leave.
inline nlohmann::json apply_approval_change(nlohmann::json list, const nlohmann::json& change) {
  auto same_id = [](const nlohmann::json& id) {
    return [&id](const nlohmann::json& request) { return request["id"] == id; };
  };
  for (const nlohmann::json& added : change["added"]) {
    auto found = std::find_if(list.begin(), list.end(), same_id(added["id"]));
    if (found == list.end()) {
      list.push_back(added);
    } else {
      *found = added;
    }
  }
  for (const nlohmann::json& id : change["removed"]) {
    list.erase(std::remove_if(list.begin(), list.end(), same_id(id)), list.end());
  }
  return list;
}

}  // namespace corvandel::testing
