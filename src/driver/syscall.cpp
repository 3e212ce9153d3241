// Syscall execution: what a calling task asks of the kernel, judged and applied inside
// the current transition.
#include "driver/driver.hpp"
#include "driver/internal.hpp"

namespace kernel::driver {

SyscallOutcome execute_syscall(Driver&, const TransitionContext&, const effects::SyscallCausation&,
                               const control::SyscallRequest& request, std::uint32_t&) {
  return SyscallOutcome{SyscallOutcome::Failed{detail::error(
      wire::KernelErrorCode::InvalidLifecycle,
      "this kernel cannot execute a " + std::string(request.kind_name()) + " syscall yet; its body is not built")}};
}

}  // namespace kernel::driver
