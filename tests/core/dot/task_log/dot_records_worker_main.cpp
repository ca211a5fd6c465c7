// A process of the dot records tests, on the dot home its CORVANDEL_HOME
// names.
//
//   dot_records_worker write <name> <rounds>
//     Each round opens the records as a dot command would, writes one task
//     line, one turn and one chat message named after the process and the
//     round, and drops them again.
//   dot_records_worker hold
//     Opens the task log, prints "open" and keeps it open until a line (or
//     the end) arrives on standard input; an open that fails prints its
//     error on standard error and exits 1.
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>

#include "core/dot/chat_log/chat_log.h"
#include "core/dot/task_log/task_log.h"
#include "tests/support/helper_program.h"

namespace {

using namespace corvandel;

using corvandel::testing::check;

dot::turns::TurnRecord turn(const std::string& name, int round) {
  dot::turns::TurnRecord record;
  record.id = "trn_" + name + "_" + std::to_string(round);
  record.job_id = name;
  record.seq = static_cast<std::uint32_t>(round) + 1;
  record.role = "work";
  record.started_at = dot::task_log::now();
  record.kind = "default";
  record.tier_reason = "test";
  record.model = "test-model";
  record.usage_source = "none";
  record.outcome = "done";
  return record;
}

void write_round(const std::string& name, int round) {
  const std::string id = name + "-" + std::to_string(round);
  auto log = check(dot::task_log::TaskLog::open_default(), "open task log");
  check(log.record({id, dot::task_log::now(), "/projects/" + name, "claude", "round " + std::to_string(round),
                    "done", "", "", false}),
        "record " + id);
  check(log.record_turns({turn(name, round)}), "record turn " + id);
  auto chat = check(dot::chat_log::ChatLog::open_default(), "open chat log");
  check(chat.record(dot::chat_log::ChatTurn::make("user", "/projects/" + name, id)), "record chat " + id);
}

int hold() {
  auto log = check(dot::task_log::TaskLog::open_default(), "open task log");
  std::printf("open\n");
  std::fflush(stdout);
  std::string line;
  std::getline(std::cin, line);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "hold" && argc == 2) return hold();
  if (mode == "write" && argc == 4) {
    int rounds = std::atoi(argv[3]);
    for (int round = 0; round < rounds; ++round) write_round(argv[2], round);
    return 0;
  }
  std::fprintf(stderr, "usage: %s write <name> <rounds> | hold\n", argv[0]);
  return 2;
}
