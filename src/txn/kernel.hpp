// The canonical kernel: the object a host holds for one operation. One JSON input at a
// time goes through prepare (guards, one planned step, the journal record and a token);
// the host appends the record and commits, or aborts. A refused or replayed input leaves
// the kernel byte for byte as it was.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.hpp"
#include "config/resolved.hpp"
#include "driver/driver.hpp"
#include "txn/ledger.hpp"
#include "txn/shape_scan.hpp"
#include "wire/errors.hpp"

namespace kernel::txn {

// What prepare answers. Prepared and replayed carry what the host reads back; rejected
// carries the refusal.
struct PrepareOutcome {
  enum class Status : std::uint8_t { Prepared, Replayed, Rejected };
  Status status = Status::Rejected;
  std::optional<std::string> prepare_token;
  std::optional<std::uint64_t> step_seq;
  std::optional<std::string> expected_head;
  std::optional<std::string> record_digest;
  std::optional<std::string> record_bytes;
  std::optional<std::string> planned_step_json;
  std::optional<wire::KernelError> fault;
};

// A refusal of commit, abort or acknowledgement. A wire-scalar refusal of an argument is
// raised as the plain "wire scalar rejected: …" text; every other as the kernel error's
// JSON text.
struct Refusal {
  std::optional<std::string> wire_scalar;  // the branded rule's sentence
  wire::KernelError error;
  std::string text() const;
};

struct CommitAnswer {
  std::uint64_t step_seq = 0;
  std::string record_digest;
  std::string planned_step_json;
  std::optional<std::string> checkpoint_advice_json;
};

class CanonicalKernel {
 public:
  CanonicalKernel();

  PrepareOutcome prepare(std::string_view input_json);
  base::Result<CommitAnswer, Refusal> commit(std::string_view prepare_token, std::string_view appended_head);
  base::Result<void, Refusal> abort(std::string_view prepare_token);
  base::Result<void, Refusal> ack_checkpoint(std::uint64_t through_step_seq, std::string_view covered_head);

  std::string_view lifecycle() const { return lifecycle_name(ledger_.lifecycle); }
  // The committed terminal's JSON text, if any.
  std::optional<std::string> terminal_json() const;
  // {"state":"idle"}, {"state":"terminal","action":…} or {"state":"action","action":…}.
  std::string projection_json() const;
  // Every pending effect in effect-id order, as a JSON array.
  std::string pending_effects_json() const;

  const KernelLedger& ledger() const { return ledger_; }
  const driver::Driver& driver() const { return driver_; }
  const config::ResolvedOperationConfig& baseline() const { return *baseline_; }

  // Puts a rebuilt transaction state and driver in place of the current ones (the
  // candidate and latched fault go with the old ledger; the restore point serves only a
  // candidate the new ledger still holds); the baseline and the input ceilings stay.
  // Cannot fail.
  void replace_state(KernelLedger ledger, driver::Driver driver) {
    ledger_ = std::move(ledger);
    driver_ = std::move(driver);
    restore_point_current_ = false;
    retired_provider_calls_.clear();
  }

  // The whole runtime state (ledger and Driver) compares as a value, so a test can
  // assert that a refused input changed nothing. The restore point is scratch and is
  // not part of the state.
  bool operator==(const CanonicalKernel& o) const { return ledger_ == o.ledger_ && driver_ == o.driver_; }

 private:
  class RestorePointGuard;

  // Prepare past the raw-text scan against the absolute bounds, whose figures `shape`
  // holds.
  base::Result<PrepareOutcome, wire::KernelError> prepare_admitted(std::string_view input_json, InputShape& shape);
  const wire::KernelRecord* find_accepted_record(const std::string& input_id) const;
  base::Result<PrepareOutcome, wire::KernelError> replay_accepted_record(const wire::KernelRecord& record) const;
  // The answer to a re-delivery of the accepted input `input_id`: its record's answer from
  // the journal index, the index-only answer when the last checkpoint covers it, or
  // `missing` when neither holds it.
  base::Result<PrepareOutcome, wire::KernelError> answer_redelivery(const std::string& input_id,
                                                                    wire::KernelError missing) const;

  const config::ResolvedOperationConfig* baseline_;
  InputShapeBounds bounds_;
  KernelLedger ledger_;
  driver::Driver driver_;
  // The restore point: the Driver as it was before the step now planned or outstanding.
  // Commit assigns the Driver into it once the step is in place, so between steps it is
  // a copy of the Driver (`restore_point_current_`) and prepare copies nothing. The
  // assignment releases what the step's own changes left behind (a history list it
  // detached, a context snapshot it replaced), so that cost stays with the step that
  // caused it instead of falling on whatever input comes next.
  driver::Driver restore_driver_;
  bool restore_point_current_ = false;
  // Provider calls resolved since the last step that published one. A provider call
  // carries the whole rendered context, and releasing it costs as much as the history
  // is long; the next step that publishes a provider call renders a context anyway and
  // releases these with it, so the provider result itself costs the same however long
  // the operation has run. Not part of the state: never compared, never written.
  std::vector<effects::KernelEffect> retired_provider_calls_;
};

// The two faces that read only a planned-step text the host hands in.
base::Result<std::string, std::string> project_planned_step_json(std::string_view planned_step_json);
base::Result<std::string, std::string> published_effects_manifest_json(std::string_view planned_step_json);

}  // namespace kernel::txn
