#include "scheduler/semantic_kernel.hpp"

namespace kernel::scheduler {

SemanticKernel SemanticKernel::from_config(const config::ResolvedOperationConfig&) { return SemanticKernel{}; }

}  // namespace kernel::scheduler
