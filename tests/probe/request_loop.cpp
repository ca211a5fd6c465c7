#include "tests/probe/request_loop.h"

#include <utility>

#include "core/base/util/json.h"
#include "core/base/util/json_read.h"

namespace corvandel::probe {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

struct Request {
  json id;
  std::string op;
  json args;
};

// The id may be read before the rest fails, so that the answer still
// names its request.
Result<Request> read_request(const json& line, json& id) {
  auto reader = TRY(util::ObjectReader::open(line, "struct Request"));
  id = TRY(reader.required<std::int64_t>("id"));
  Request request;
  request.id = id;
  request.op = TRY(reader.required<std::string>("op"));
  request.args = TRY(reader.optional<json>("args")).value_or(json::object());
  TRY(reader.finish_deny_unknown());
  if (!request.args.is_object()) return fail("args must be an object");
  return request;
}

ordered_json answer_of(const json& id, Result<ordered_json> result, const FailureKeys& failure_keys) {
  ordered_json answer;
  answer["id"] = id;
  answer["ok"] = result.has_value();
  if (result) {
    answer["result"] = std::move(*result);
  } else {
    answer["error"] = result.error().full_message();
    failure_keys(result.error(), answer);
  }
  return answer;
}

}  // namespace

int serve_lines(std::istream& in, std::ostream& out, const OpHandler& handle, const FailureKeys& failure_keys) {
  std::string line;
  while (std::getline(in, line)) {
    if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
    json id = nullptr;
    Result<ordered_json> result = [&]() -> Result<ordered_json> {
      const json parsed = TRY(util::parse_strict(line));
      const Request request = TRY(read_request(parsed, id));
      return handle(request.op, request.args);
    }();
    out << util::to_compact(answer_of(id, std::move(result), failure_keys)) << '\n' << std::flush;
  }
  return 0;
}

}  // namespace corvandel::probe
