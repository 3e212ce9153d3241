// Shared pieces of the fuzz targets: kernels at the stages an input can meet, the
// contract every prepare and restore must keep, and the failure report.
//
// Each target is a file fuzz/<name>.cpp defining LLVMFuzzerTestOneInput. It is built two
// ways: as a libFuzzer binary (clang, `make fuzz`) and, with any compiler, linked with
// seed_runner.cpp into a program that runs the target over its seed corpus (`make test`).
// A broken contract aborts through `contract_broken`, so both ways report it as a crash.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "txn/kernel.hpp"

namespace kernel::fuzz {

[[noreturn]] void contract_broken(std::string_view what, std::string_view detail = {});

// One operation driven to a point by a scripted host: the kernel there, the records it
// wrote, and the pending effect ids in effect-id order.
struct Stage {
  std::string name;
  txn::CanonicalKernel kernel;
  std::vector<std::string> records;
  std::vector<std::string> pending;
  std::uint64_t inputs = 0;  // inputs sent so far, so the next input id is fresh
};

// A new kernel; configured; an agent root waiting on its first model call; the same root
// waiting on a tool batch the model asked for. Built once per process.
const std::vector<Stage>& stages();
const Stage& stage(std::string_view name);

// The host envelope around one input payload (already JSON text, not checked).
std::string envelope(std::string_view input_id, std::string_view payload_json);

// Prepares `text` on a copy of `kernel` and checks the transaction contract: the same
// text prepared on two copies answers byte for byte the same; a refused or replayed input
// leaves the kernel equal to what it was; a prepared input's planned step reads back
// through both planned-step faces, it commits, its record reads back and chains to the
// head, a re-delivery is answered with that record, an aborted twin prepares it again the
// same, and strict replay of `records` plus that record rebuilds a kernel with the
// committed one's faces.
void check_prepare(const txn::CanonicalKernel& kernel, const std::vector<std::string>& records,
                   std::string_view text);

// Restores a new kernel from the given checkpoint and records and checks the restore
// contract: a refusal leaves the kernel as new; a success is deterministic (a second
// restore of the same bytes gives an equal kernel). The same restore into a kernel already
// running an operation (as the host's restore method does) either leaves that kernel as
// it was or gives the kernel a new one gets.
void check_restore(const std::optional<std::string>& checkpoint, const std::vector<std::string>& records);

// The faces a host reads: lifecycle, projection, pending effects, terminal.
bool same_faces(const txn::CanonicalKernel& a, const txn::CanonicalKernel& b);

// Prepares `text` on copies of a live kernel and of one restored from a checkpoint and
// requires the same answer: the same status, step, record digest and refusal, and for a
// prepared input the same record and planned step. A re-delivery the restored kernel
// answers from its index alone carries no record bytes, so those are not compared.
void check_same_answer(const txn::CanonicalKernel& live, const txn::CanonicalKernel& restored, std::string_view text);

// A checkpoint object with its three digests recomputed over the canonical forms of its
// parts, so that a changed checkpoint gets past the digest checks to the rebuild. Bytes
// that are not such an object come back unchanged.
std::string reseal_checkpoint(std::string_view bytes);

// A module function of one JSON text: answering the same request twice gives the same
// answer or the same refusal, and a refusal has a message.
using TextFunction = base::Result<std::string, std::string> (*)(std::string_view request);
void check_text_function(TextFunction function, std::string_view request);

// Journal records with their input and record digests recomputed over their changed
// content, each previous-record link that named the record before it moved to that
// record's new digest. Lines that are not record objects stay as they are.
void reseal_records(std::vector<std::string>& records);

// Splits a line of a scripted target at tabs; `field_at` is the field or "" past the end.
std::vector<std::string> split_fields(const std::string& line);
const std::string& field_at(const std::vector<std::string>& fields, std::size_t i);

// Splits fuzz bytes at '\n' (journal records and checkpoints are written without raw
// newlines).
std::vector<std::string> split_lines(std::string_view bytes);

}  // namespace kernel::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);
