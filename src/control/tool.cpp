// The syscall tools: a model's call, turned into a request or a one-sentence refusal.
//
// Arguments are a value tree, so an object's keys are met in byte order: the first
// failing present key wins, then absent required keys in declaration order. The four
// tools without a record of their own read a local `Args` record that skips unknown
// keys; the others read the request's record, which refuses them.
#include <string>

#include "base/invariant.hpp"
#include "control/syscall.hpp"

namespace kernel::control {

namespace {

using json::field;
using json::Unknown;

// Arguments of the "skill" tool. `name` is required and `lease_turns` may be absent; both go
// unchanged into ActivateSkillRequest.
struct SkillArgs {
  std::string name;
  std::optional<std::uint32_t> lease_turns;
};
// Arguments of the "memory" tool. All three keys are defaulted, so `{}` decodes to an empty query,
// an empty kind list and no `top_k`.
struct MemoryArgs {
  std::string query;
  std::vector<MemoryKind> kinds;
  std::optional<std::uint32_t> top_k;
};
// Arguments of the "read_result" tool. `call_id` is kept as plain text here and is checked as a
// handle only after decoding succeeds.
struct ReadResultArgs {
  std::string call_id;
};
// Arguments of the "submit_workflow_nodes" tool. It wraps the node list because the arguments
// arrive as an object with a `nodes` key.
struct SubmitNodesArgs {
  std::vector<WorkflowNode> nodes;
};

// All four local records use the record name "Args" and Unknown::Skip, so extra keys in a model's
// call are ignored instead of refused.
const json::RecordMeta& describe(json::Tag<SkillArgs>) {
  // The function-local static builds the metadata once, on first use, and every call returns a
  // reference to that one object.
  static const json::RecordMeta m = json::record<SkillArgs>(
      "Args", Unknown::Skip, {field<&SkillArgs::name>("name"), field<&SkillArgs::lease_turns>("lease_turns").defaulted()});
  return m;
}
const json::RecordMeta& describe(json::Tag<MemoryArgs>) {
  static const json::RecordMeta m = json::record<MemoryArgs>("Args", Unknown::Skip,
                                                             {
                                                                 field<&MemoryArgs::query>("query").defaulted(),
                                                                 field<&MemoryArgs::kinds>("kinds").defaulted(),
                                                                 field<&MemoryArgs::top_k>("top_k").defaulted(),
                                                             });
  return m;
}
const json::RecordMeta& describe(json::Tag<ReadResultArgs>) {
  static const json::RecordMeta m = json::record<ReadResultArgs>("Args", Unknown::Skip, {field<&ReadResultArgs::call_id>("call_id")});
  return m;
}
const json::RecordMeta& describe(json::Tag<SubmitNodesArgs>) {
  static const json::RecordMeta m = json::record<SubmitNodesArgs>("Args", Unknown::Skip, {field<&SubmitNodesArgs::nodes>("nodes")});
  return m;
}

}  // namespace

// Linear scan with exact, case-sensitive byte comparison against kSyscallToolNames.
bool is_syscall_tool_name(std::string_view name) {
  for (std::string_view t : kSyscallToolNames)
    if (t == name) return true;
  return false;
}

// Keeps only the message text of HandleId::make's error, which is what the refusal needs.
base::Result<wire::HandleId, std::string> handle_id_from_string(std::string text) {
  auto r = wire::HandleId::make(text);
  if (!r.ok()) return base::err(std::move(r).error().message);
  return std::move(r).value();
}

// The refusal always names "read_result" as its tool, whoever calls it. For example, rule message
// "x" becomes "malformed handle: x".
SyscallRefusal malformed_handle_refusal(std::string_view rule_message) {
  return SyscallRefusal{"malformed handle: " + std::string(rule_message), "read_result"};
}

namespace {

using Outcome = base::Result<SyscallRequest, SyscallRefusal>;

// Decodes the arguments as R and hands the record to `make`; a decode failure is the
// "malformed arguments" refusal carrying the decoder's text.
template <class R, class F>
Outcome decode_args(std::string_view tool, const json::Node& arguments, F&& make) {
  // The arguments are decoded from the value tree, so the key-order rules in the header comment
  // apply here.
  auto r = json::from_value<R>(arguments);
  // The refusal text is "malformed arguments: " followed by the decoder's message, and the tool
  // name is copied for the refusal.
  if (!r.ok()) return base::err(SyscallRefusal{"malformed arguments: " + r.error().message(), std::string(tool)});
  return make(std::move(r).value());
}

// Used where the request type is itself the decoded record, so that record's own unknown-key rule
// applies instead of Args' skipping.
template <class R>
Outcome as_request(std::string_view tool, const json::Node& arguments) {
  return decode_args<R>(tool, arguments, [](R rec) -> Outcome { return SyscallRequest{std::move(rec)}; });
}

}  // namespace

// Dispatch is by exact tool name. Each branch chooses which record to decode and how to wrap it
// into a SyscallRequest.
base::Result<SyscallRequest, SyscallRefusal> SyscallRequest::from_tool_call(std::string_view name, const json::Node& arguments) {
  if (name == "skill")
    return decode_args<SkillArgs>(name, arguments, [](SkillArgs a) -> Outcome {
      return SyscallRequest{ActivateSkillRequest{std::move(a.name), a.lease_turns}};
    });
  if (name == "memory")
    return decode_args<MemoryArgs>(name, arguments, [](MemoryArgs a) -> Outcome {
      return SyscallRequest{RequestMemoryQueryRequest{MemoryQueryProposal{std::move(a.query), std::move(a.kinds), a.top_k}}};
    });
  if (name == "read_object") return as_request<ReadObjectRequest>(name, arguments);
  if (name == "read_result")
    return decode_args<ReadResultArgs>(name, arguments, [](ReadResultArgs a) -> Outcome {
      // Because the handle is checked after decoding, a missing `call_id` is refused as "malformed
      // arguments", while a present but ill-formed one is refused as "malformed handle".
      auto handle = handle_id_from_string(std::move(a.call_id));
      if (!handle.ok()) return base::err(malformed_handle_refusal(handle.error()));
      return SyscallRequest{PageInRequest{std::move(handle).value()}};
    });
  if (name == "update_plan")
    return decode_args<TaskUpdate>(name, arguments, [](TaskUpdate u) -> Outcome { return SyscallRequest{UpdateTaskRequest{std::move(u)}}; });
  if (name == "send_message") return as_request<SendMessageRequest>(name, arguments);
  if (name == "start_workflow")
    return decode_args<WorkflowSpec>(name, arguments,
                                     [](WorkflowSpec s) -> Outcome { return SyscallRequest{SubmitWorkflowRequest{std::move(s)}}; });
  if (name == "publish_channel") return as_request<PublishChannelRequest>(name, arguments);
  if (name == "receive_mailbox") return as_request<ReceiveMailboxRequest>(name, arguments);
  if (name == "receive_channel") return as_request<ReceiveChannelRequest>(name, arguments);
  if (name == "submit_workflow_nodes")
    return decode_args<SubmitNodesArgs>(name, arguments, [](SubmitNodesArgs a) -> Outcome {
      return SyscallRequest{AppendWorkflowNodesRequest{std::move(a.nodes)}};
    });
  // The name must be a recognised tool. Any other name ends here as an invariant failure, not as a
  // refusal the model could see.
  base::invariant_failed("only recognised syscall tools reach the decoder");
}

}  // namespace kernel::control
