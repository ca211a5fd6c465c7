// The local claude-mem worker as a memory store: finding a ready worker
// (version 15 or newer, listening on 127.0.0.1 on a socket of this user)
// and the store that saves notes to it and asks it for context.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <tl/expected.hpp>

#include "core/memory/memory_bridge/store.h"

namespace corvandel::memory_bridge {

namespace http {
class Client;
}

// A ready worker as discovery found it.
struct ClaudeMemWorker {
  std::string base_url;  // "http://127.0.0.1:" + port
  std::uint16_t port = 0;
  std::optional<std::string> token;  // as found, untrimmed; absent when blank
  std::string version;               // as its health check gave it
  uid_t owner = 0;                   // whose socket must listen on the port
  // Discovery's client, which the store goes on using; one request at a time.
  std::shared_ptr<http::Client> client;
};

// Discovery from the catalogue's claude-mem record, the worker's settings
// file below `home` (the user's home folder) and the environment. Fails
// with the sentence that backend selection shows.
tl::expected<ClaudeMemWorker, std::string> find_worker(const std::filesystem::path& home);

// The store for one hook call; `working_folder` goes with every request.
std::unique_ptr<MemoryStore> claude_mem_store(ClaudeMemWorker worker, std::string working_folder);

}  // namespace corvandel::memory_bridge
