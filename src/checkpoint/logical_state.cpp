#include "checkpoint/logical_state.hpp"

namespace kernel::checkpoint {

const json::RecordMeta& describe(json::Tag<LogicalKernelState>) {
  using R = LogicalKernelState;
  static const json::RecordMeta m = json::record<R>(
      "LogicalKernelState", json::Unknown::Refuse,
      {json::field<&R::transition>("transition"), json::field<&R::syscall>("syscall"),
       json::field<&R::scheduler>("scheduler"), json::field<&R::context_vm>("context_vm")});
  return m;
}

json::Res<LogicalKernelState> LogicalKernelState::from_value(const json::Node& n) {
  return json::from_value<LogicalKernelState>(n);
}

}  // namespace kernel::checkpoint
