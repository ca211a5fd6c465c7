// Internal to the menu module (and its tests): what each menu item sends.
#pragma once

#include "src/menu/menu.h"

namespace corvandel::menu {

// The payload of the key or command item with this id (exact); none for any
// other id.
std::optional<MenuPayload> payload_for(std::string_view item_id);

}  // namespace corvandel::menu
