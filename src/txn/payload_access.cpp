/*
 * Reads the payload of a stored input by its variant alternative and forwards envelope
 * normalization, with the absolute limits, to the input layer.
 */
#include "txn/payload_access.hpp"

#include <type_traits>
#include <utility>
#include <variant>

#include "control/host_command.hpp"

namespace kernel::txn {
namespace {

// Only a HostCommand's variant can hold a cancel, so any other command type resolves to null at
// compile time.
template <class C>
const control::CancelCommand* cancel_of(const C& command) {
  if constexpr (std::is_same_v<C, control::HostCommand>)
    return std::get_if<control::CancelCommand>(&command.v);
  else
    return nullptr;
}

}  // namespace

// The input must hold a ResolvedConfiguration, since std::get throws otherwise.
const config::ResolvedOperationConfig& configuration_of(const input::NormalizedInput& in) {
  return std::get<input::ResolvedConfiguration>(in.input.v).config;
}

const control::CancelCommand* cancel_command_of(const input::NormalizedInput& in) {
  const auto* control = std::get_if<input::HostControl>(&in.input.v);
  if (control == nullptr) return nullptr;
  return cancel_of(control->command);
}

config::ConfigResult<input::NormalizedInput> normalize_envelope(input::WireEnvelope envelope,
                                                                const config::ResolvedOperationConfig& baseline) {
  return input::normalize_kernel_input(std::move(envelope), baseline, config::kAbsoluteLimits);
}

}  // namespace kernel::txn
