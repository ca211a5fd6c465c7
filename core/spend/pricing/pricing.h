// Built-in list prices of the models the supported agents run.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace corvandel::pricing {

// One model's prices, US dollars per million tokens.
struct Row {
  // Lower-case model id, matched anywhere inside a model name.
  std::string model;
  double input = 0;
  double output = 0;
  double cache_read = 0;
  // The public price page the row was read from.
  std::string source;
  // The day that page was read, "YYYY-MM-DD".
  std::string as_of;

  bool operator==(const Row&) const = default;
};

// The rows of the embedded price document, in document order. Parsed once,
// on the first call of rows() or find(), and kept for the life of the
// process; a document that does not parse stops the process.
const std::vector<Row>& rows();

// The first row whose model id occurs in the ASCII-lower-cased name;
// nullptr when none does. Specific ids stand before their prefixes in the
// document, so the first match is the most specific one.
const Row* find(std::string_view model_name);

}  // namespace corvandel::pricing
