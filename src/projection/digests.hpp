// Digests the transaction layer keeps of re-deliverable inputs (an effect's outcome, the
// cancel command).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "control/command.hpp"
#include "effects/effect.hpp"
#include "effects/outcome.hpp"
#include "wire/digest.hpp"
#include "wire/errors.hpp"

namespace kernel::projection {

// The digest of the outcome's canonical JSON; a value the canonical writer refuses is a
// malformed_envelope refusal with the writer's message.
base::Result<wire::Digest, wire::KernelError> effect_outcome_digest(const effects::EffectOutcome& outcome);
// The digest of the canonical JSON of the command's reason and pending call ids.
base::Result<wire::Digest, wire::KernelError> cancel_command_digest(const control::CancelCommand& command);

// The resolution a successful outcome names ("provider", "tools", ...); none for a failure.
std::optional<std::string_view> resolution_name_of(const effects::EffectOutcome& outcome);
// The resolution a pending effect of this kind expects.
std::string_view resolution_name(wire::HostEffectKind kind);

}  // namespace kernel::projection
