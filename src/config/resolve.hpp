// Resolution of an authored configuration against the baseline, the validation rules
// that live patches share, and live policy patches.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/result.hpp"
#include "config/authored.hpp"
#include "config/resolved.hpp"

namespace kernel::config {

enum class ConfigRefusalKind : std::uint8_t {
  Invalid,        // reported as invalid_config
  BoundExceeded,  // a collection holds more entries than its bound; reported as malformed_envelope
};

struct ConfigRefusal {
  std::string message;
  ConfigRefusalKind kind = ConfigRefusalKind::Invalid;
  bool operator==(const ConfigRefusal&) const = default;
};

template <class T>
using ConfigResult = base::Result<T, ConfigRefusal>;

// Resolves every section in its fixed order; the first refusal ends resolution. Reads
// its inputs only.
ConfigResult<ResolvedOperationConfig> resolve_operation_config(const OperationConfig& config,
                                                               const ResolvedOperationConfig& baseline,
                                                               const AbsoluteLimits& limits);

// Count bound, then every rule, vetoed tool, rate limit and constraint in turn.
ConfigResult<void> validate_governance_policy(const ResolvedGovernancePolicy& policy, std::uint32_t governance_rules);
ConfigResult<void> validate_resource_quota(const ResourceQuota& quota);

// The memory rule, also used by the memory authority with the baseline's section as
// the default.
ConfigResult<ResolvedMemoryPolicy> resolve_memory_policy(const std::optional<MemoryPolicy>& authored,
                                                         const ResolvedMemoryPolicy& defaults);

// Applies a patch against `revision`. On success `live` and `revision` hold the patched
// configuration and the next revision (saturating), which is also returned; on refusal
// both are unchanged.
ConfigResult<std::uint64_t> apply_live_policy_patch(ResolvedOperationConfig& live, std::uint64_t& revision,
                                                    const ApplyPolicyPatchCommand& command);

}  // namespace kernel::config
