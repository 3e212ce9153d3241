// Host input and journal record costs.
//
// Without arguments: writing a journal record (input digest, record digest and record
// bytes from canonical input bytes and a step digest) against writing a general value
// tree of the record's canonical size canonically and hashing it, at canonical inputs of
// about 1 KB, 64 KB and 1 MB. Prints the time ratio (record / tree).
//
// With NAME FILE pairs (bench/host_input.py builds the corpus): decoding each file's
// envelopes (one per line) with WireEnvelope::from_json; prints one JSON object per line,
// {"case": ..., "mb_per_s": ...}, which the script sets against orjson.loads.
#include <cstdio>
#include <ctime>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "base/sha256.hpp"
#include "input/envelope.hpp"
#include "json/reader.hpp"
#include "json/write.hpp"
#include "wire/record.hpp"
#include "timing.hpp"

namespace {

volatile std::size_t sink;

// The process's CPU time: steadier than the wall clock on a shared machine.
double cpu_seconds() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// CPU seconds per call: best of three rounds of at least 0.2 s each.
template <class F>
double seconds_per_call(F&& work) {
  double best = 1e30;
  for (int round = 0; round < 3; ++round) {
    std::size_t calls = 0;
    const double start = cpu_seconds();
    double elapsed = 0;
    do {
      work();
      ++calls;
      elapsed = cpu_seconds() - start;
    } while (elapsed < 0.2);
    best = std::min(best, elapsed / static_cast<double>(calls));
  }
  return best;
}

// A canonical stored input of about `size` bytes: a tool result of plain text.
std::string canonical_input(std::size_t size) {
  std::string out = R"({"input":{"effect_id":"op-1:effect:7","kind":"resolve_effect","outcome":{"result":{"kind":"tools","results":[{"call_id":"call-1","kind":"inline","result":{"disposition":"recoverable","output":")";
  static const char* words[] = {"kernel ", "journal ", "record ", "digest ", "replay ", "budget ", "context "};
  for (std::size_t i = 0; out.size() < size; ++i) out += words[i % 7];
  out += R"("}}]},"status":"succeeded"}},"input_id":"in-1","observed_at_ms":"1700000000000","operation_id":"op-1"})";
  return out;
}

// A general value tree (rows of mixed members) whose canonical text has about `size` bytes.
kernel::json::Json general_tree(std::size_t size) {
  std::string text = "{\"rows\":[";
  for (std::size_t i = 0; text.size() < size; ++i) {
    if (i) text += ',';
    text += "{\"id\":" + std::to_string(1000003 * i % 999999937) + ",\"name\":\"row " + std::to_string(i) +
            " of the journal\",\"score\":" + std::to_string(i % 97) + ".25,\"tags\":[\"a\",\"b\"],\"active\":" +
            (i % 2 ? "true" : "false") + ",\"note\":null}";
  }
  text += "],\"count\":1}";
  return *kernel::json::parse_json(text);
}

void record_ratios() {
  using namespace kernel;
  const wire::OperationId op = *wire::OperationId::make("op-1");
  const wire::InputId in = *wire::InputId::make("in-1");
  const wire::Digest prev = wire::Digest::of_bytes("previous");
  const wire::Digest step = wire::Digest::of_bytes("step");
  std::printf("%-28s %12s %12s %12s\n", "journal record", "record bytes", "record us", "tree us");
  for (std::size_t size : {std::size_t{1} << 10, std::size_t{64} << 10, std::size_t{1} << 20}) {
    const std::string input = canonical_input(size);
    const std::size_t record_size = wire::seal_record(op, in, 7, prev, input, step).bytes.size();
    double record = seconds_per_call([&] {
      wire::SealedRecord s = wire::seal_record(op, in, 7, prev, input, step);
      sink = s.bytes.size();
    });
    json::Json tree = general_tree(record_size);
    double reference = seconds_per_call([&] {
      std::string out;
      (void)json::write_canonical_json(tree.root(), 1, out);
      sink = base::sha256(out)[0];
    });
    std::printf("%-28s %12zu %12.1f %12.1f  %s (target: no slower)\n",
                ("canonical input " + std::to_string(size >> 10) + " KB").c_str(), record_size, record * 1e6,
                reference * 1e6, bench_timing::versus(record, reference, "the value tree").c_str());
  }
}

std::string read_file(const char* path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

std::vector<std::string> lines(const std::string& all) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < all.size()) {
    std::size_t nl = all.find('\n', start);
    if (nl == std::string::npos) nl = all.size();
    if (nl > start) out.push_back(all.substr(start, nl - start));
    start = nl + 1;
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    record_ratios();
    return 0;
  }
  for (int i = 1; i + 1 < argc; i += 2) {
    std::vector<std::string> docs = lines(read_file(argv[i + 1]));
    std::size_t bytes = 0;
    for (const std::string& d : docs) {
      bytes += d.size();
      auto r = kernel::input::WireEnvelope::from_json(d);
      if (!r.ok()) {
        std::fprintf(stderr, "%s: %s\n", argv[i], r.error().text().c_str());
        return 1;
      }
    }
    double t = seconds_per_call([&] {
      for (const std::string& d : docs) {
        auto r = kernel::input::WireEnvelope::from_json(d);
        sink = r.ok();
      }
    });
    std::printf("{\"case\":\"%s\",\"mb_per_s\":%.1f}\n", argv[i], static_cast<double>(bytes) / t / 1e6);
  }
  return 0;
}
