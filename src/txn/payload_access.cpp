#include "txn/payload_access.hpp"

#include <type_traits>
#include <variant>

#include "control/host_command.hpp"

namespace kernel::txn {
namespace {

template <class C>
const control::CancelCommand* cancel_of(const C& command) {
  if constexpr (std::is_same_v<C, control::HostCommand>)
    return std::get_if<control::CancelCommand>(&command.v);
  else
    return nullptr;
}

}  // namespace

const config::ResolvedOperationConfig& configuration_of(const input::NormalizedInput& in) {
  return std::get<0>(in.input.v).config;
}

const control::CancelCommand* cancel_command_of(const input::NormalizedInput& in) {
  const auto* control = std::get_if<4>(&in.input.v);
  if (control == nullptr) return nullptr;
  return cancel_of(control->command);
}

config::ConfigResult<input::NormalizedInput> normalize_envelope(const input::WireEnvelope& envelope,
                                                                const config::ResolvedOperationConfig& baseline) {
  input::NormalizedInput out;
  out.operation_id = envelope.operation_id;
  out.input_id = envelope.input_id;
  out.observed_at_ms = envelope.observed_at_ms;
  const auto& payload = envelope.input.v;
  switch (payload.index()) {
    case 0: {
      KTRY(auto resolved, config::resolve_operation_config(std::get<0>(payload).config, baseline, config::kAbsoluteLimits));
      out.input.v.emplace<0>(config::ResolvedConfiguration{std::move(resolved)});
      break;
    }
    case 1:
      out.input.v.emplace<1>(std::get<1>(payload));
      break;
    case 2:
      out.input.v.emplace<2>(std::get<2>(payload));
      break;
    case 3:
      out.input.v.emplace<3>(std::get<3>(payload));
      break;
    default:
      out.input.v.emplace<4>(std::get<4>(payload));
      break;
  }
  return out;
}

}  // namespace kernel::txn
