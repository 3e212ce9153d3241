// The host's projection of a planned step: what happens next (nothing, the next effect,
// or the operation's end) as one compact JSON object.
//
// The projection is written for the host to read, never read back by the kernel: every
// unsigned integer is a JSON number (the planned step carries its u64 values as decimal
// strings), members stand in a fixed order, most empty or absent members are left out,
// and free-form JSON values (tool arguments and parameters, task metadata) are written
// with their object keys in ascending byte order.
#pragma once

#include <string>
#include <string_view>

#include "base/result.hpp"
#include "effects/effect.hpp"
#include "effects/provider.hpp"
#include "projection/terminal.hpp"

namespace kernel::projection {

// Appends {"kind","effect_id","causation_input_id","payload"}: one effect as the host's
// action object. Both the planned-step projection and the kernel's own `projection_json()`
// write their action through it, so one effect projects to one text on both faces.
void write_effect_projection(const effects::KernelEffect& effect, std::string& out);
// Appends {"role","content","tool_calls","tool_call_id","is_error","tokens"}, leaving out
// empty calls, an absent id, a false error flag and absent tokens.
void write_message_projection(const effects::ProviderMessage& message, std::string& out);
// Appends {"kind", the variant's member, "usage"} with the token counts as numbers.
void write_terminal_projection(const KernelTerminal& terminal, std::string& out);

// The action object of one effect as a text.
std::string effect_action_json(const effects::KernelEffect& effect);

// Decodes a planned-step text and writes its projection: {"state":"idle"},
// {"state":"action","action":<first effect>} or {"state":"terminal","action":<terminal>}.
// A refused text gives "invalid planned step: <message at line L column C>".
base::Result<std::string, std::string> project_planned_step(std::string_view planned_step_json);

}  // namespace kernel::projection
