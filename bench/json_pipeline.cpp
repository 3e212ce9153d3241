// Throughput of the JSON layer on a corpus of documents given as files:
//   parse (text -> value tree), canonical write (tree -> bytes), and the whole pipeline
//   (parse + canonical write + SHA-256).
// Prints one JSON object per line: {"case": ..., "stage": ..., "mb_per_s": ...}.
// bench/json_pipeline.py builds the corpus, runs this and the Python pipelines, and
// prints the ratios.
#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "base/sha256.hpp"
#include "json/reader.hpp"
#include "json/write.hpp"

namespace {

using Clock = std::chrono::steady_clock;

std::string read_file(const char* path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// Splits a file of documents separated by '\n' (each document is one line).
std::vector<std::string> documents(const std::string& all) {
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

template <class F>
double mb_per_s(const std::vector<std::string>& docs, F&& work) {
  std::size_t bytes = 0;
  for (const auto& d : docs) bytes += d.size();
  // Repeat until at least 0.3 s have passed; take the best of three such rounds.
  double best = 0;
  for (int round = 0; round < 3; ++round) {
    std::size_t iterations = 0;
    auto start = Clock::now();
    double elapsed = 0;
    do {
      for (const auto& d : docs) work(d);
      ++iterations;
      elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    } while (elapsed < 0.3);
    double rate = static_cast<double>(bytes * iterations) / elapsed / 1e6;
    if (rate > best) best = rate;
  }
  return best;
}

volatile std::size_t sink;

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::printf("usage: json_pipeline NAME FILE [NAME FILE ...] (bench/json_pipeline.py builds a corpus and runs this)\n");
    return 0;
  }
  for (int i = 1; i + 1 < argc; i += 2) {
    const char* name = argv[i];
    std::vector<std::string> docs = documents(read_file(argv[i + 1]));
    double parse = mb_per_s(docs, [](const std::string& d) {
      kernel::json::Arena a;
      auto r = kernel::json::parse(d, a);
      sink = r.ok() ? r->len : 0;
    });
    std::vector<std::unique_ptr<kernel::json::Arena>> arenas;
    std::vector<kernel::json::Node> trees;
    for (const auto& d : docs) {
      arenas.push_back(std::make_unique<kernel::json::Arena>());
      trees.push_back(*kernel::json::parse(d, *arenas.back()));
    }
    std::size_t k = 0;
    double write = mb_per_s(docs, [&](const std::string&) {
      std::string out;
      (void)kernel::json::write_canonical_json(trees[k++ % trees.size()], 1, out);
      sink = out.size();
    });
    std::string out;
    double pipeline = mb_per_s(docs, [&](const std::string& d) {
      kernel::json::Arena a;
      auto r = kernel::json::parse(d, a);
      out.clear();
      (void)kernel::json::write_canonical_json(*r, 1, out);
      sink = kernel::base::sha256(out)[0];
    });
    std::printf("{\"case\":\"%s\",\"stage\":\"parse\",\"mb_per_s\":%.1f}\n", name, parse);
    std::printf("{\"case\":\"%s\",\"stage\":\"canonical_write\",\"mb_per_s\":%.1f}\n", name, write);
    std::printf("{\"case\":\"%s\",\"stage\":\"pipeline\",\"mb_per_s\":%.1f}\n", name, pipeline);
  }
  return 0;
}
