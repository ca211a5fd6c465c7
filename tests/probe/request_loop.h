// The probe's wire: one JSON request per line on standard input,
// {"id":N,"op":OP,"args":{…}}, and one answer per line on standard output,
// {"id":N,"ok":true,"result":…} or {"id":N,"ok":false,"error":…}. What a
// subsystem adds to a failed answer (its typed cause) comes from its own
// mode.
#pragma once

#include <functional>
#include <istream>
#include <ostream>
#include <string>

#include <nlohmann/json.hpp>

#include "core/base/util/error.h"

namespace corvandel::probe {

// Runs one op with its arguments (an object; {} when the request has none).
using OpHandler = std::function<Result<nlohmann::ordered_json>(const std::string& op, const nlohmann::json& args)>;
// Adds a mode's own keys to a failed answer, after "error".
using FailureKeys = std::function<void(const Error& error, nlohmann::ordered_json& answer)>;

// Answers every line of `in` until its end; a line that is no request is
// answered with the id null. Returns the exit status.
int serve_lines(std::istream& in, std::ostream& out, const OpHandler& handle, const FailureKeys& failure_keys);

}  // namespace corvandel::probe
