// The conversation tables of the shared workflow store.
#pragma once

#include "core/base/util/error.h"
#include "core/base/util/sqlite.h"

namespace corvandel::conversations {

// Creates, when missing, `conversations` with its workspace index and
// `conversation_answers`. Safe at every open of the store.
[[nodiscard]] Result<void> initialize(util::Database& db);

}  // namespace corvandel::conversations
