/*
 * Creates the conversations table, its index by workspace and update time, and the table of
 * answers keyed by conversation, turn and request.
 */
#include "core/work/conversations/conversations.h"

namespace corvandel::conversations {
namespace {

// Kept byte for byte as older stores were created with it.
constexpr const char* kSchema =
    "CREATE TABLE IF NOT EXISTS conversations (\n"
    "        id TEXT PRIMARY KEY, workspace TEXT NOT NULL, turn INTEGER NOT NULL, owner TEXT NOT NULL,\n"
    "        status TEXT NOT NULL, cancelled INTEGER NOT NULL DEFAULT 0, updated_at INTEGER NOT NULL,\n"
    "        record TEXT NOT NULL, summary TEXT NOT NULL);\n"
    "        CREATE INDEX IF NOT EXISTS conversations_workspace ON conversations(workspace,updated_at);\n"
    "        CREATE TABLE IF NOT EXISTS conversation_answers (\n"
    "        conversation_id TEXT NOT NULL REFERENCES conversations(id), turn INTEGER NOT NULL,\n"
    "        request_id TEXT NOT NULL, answer TEXT NOT NULL, PRIMARY KEY(conversation_id,turn,request_id));";

}  // namespace

// Can run on a store that already has the tables, since IF NOT EXISTS skips them. For the same
// reason a column added to the text would not reach an existing table.
Result<void> initialize(util::Database& db) { return db.exec(kSchema); }

}  // namespace corvandel::conversations
