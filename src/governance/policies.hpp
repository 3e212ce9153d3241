// Installing an operation's policies into the semantic kernel: the resource quota, the
// governance pipeline, the signal queue and the two recovery bounds.
#pragma once

#include <cstdint>
#include <optional>

#include "config/resolved.hpp"
#include "governance/pipeline.hpp"

namespace kernel::signals {
class SignalQueue;
}

namespace kernel::governance {

// Why policies are being installed; it decides whether the signal queue is replaced.
enum class PolicyInstall : std::uint8_t {
  Configure,    // the kernel is built from its configuration
  Rebuild,      // the kernel is rebuilt from a checkpoint
  SignalPatch,  // a live patch replaced the signal policy
  OtherPatch,   // a live governance, quota or recovery patch
};

// The installed policies the semantic kernel holds (besides its signal queue).
struct InstalledPolicies {
  std::optional<config::ResourceQuota> quota;      // present or absent as a whole
  std::optional<GovernancePipeline> pipeline;      // a kernel starts without one
  std::uint8_t provider_recovery_attempts = 0;
  std::uint8_t output_recovery_attempts = 0;
  bool operator==(const InstalledPolicies&) const = default;
};

// True when the governance section asks for a pipeline at all: a default other than
// allow, hide_denied_tools, or any rule, veto, limit or constraint.
bool governance_section_set(const config::ResolvedGovernancePolicy& policy);

// A new pipeline from a resolved governance policy: rules and constraints in order (range
// bounds as millionths / 1,000,000), a later limit for the same tool replacing an
// earlier one, the default limit 60 calls per 60000 ms, no windows, clock 0.
GovernancePipeline build_pipeline(const config::ResolvedGovernancePolicy& policy);

// 1. The quota is copied when at least one of its five limits is set, else kept.
// 2. A pipeline is built only for a set governance section, else the installed one is
//    kept; a new pipeline takes over the call windows of the one it replaces, so a
//    rebuilt policy never grants a fresh burst (a checkpoint rebuild then restores the
//    captured windows through `set_call_windows`).
// 3. The signal queue is replaced by a fresh one at configure, at a rebuild and on a
//    signal patch; any other patch leaves it, its entries and its dedupe memory as they are.
// 4. The two recovery bounds are copied.
void install_policies(InstalledPolicies& kernel, signals::SignalQueue& queue, const config::ResolvedOperationConfig& cfg,
                      PolicyInstall why);

}  // namespace kernel::governance
