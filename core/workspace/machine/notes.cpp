// What the control plane tells the machine session: approvals waiting and
// decided, and every stored quality-gate result.
#include <nlohmann/json.hpp>

#include "core/control/approvals/approvals.h"
#include "core/control/gate/gate.h"
#include "core/workspace/machine/machine.h"

namespace corvandel::machine {

void connect_control_plane() {
  namespace approvals = control::approvals;
  approvals::set_machine_notes(approvals::MachineNotes{
      [](const approvals::ApprovalRequest& request) {
        note_approval_requested(request.id, request.chat_id, request.run_id, request.source, request.tool_name,
                                summarize_tool_input(request.input));
      },
      [](const std::string& id, bool allowed, bool remembered) { note_approval_resolved(id, allowed, remembered); },
  });
  gate::set_gate_note([](const gate::GateReport& report) { note_gate(report); });
}

}  // namespace corvandel::machine
