// Any bytes as a program of operations on the copy-on-write containers, each run beside a
// standard container that models it: four copies of a list, a vector and two hash maps
// (one with a few shards, so keys share shards and shards empty out, one sized as the
// kernel sizes them), changed and copied onto each other in the order the bytes say.
// After every operation every copy must hold what its model holds, element for element
// and key for key, equality between copies must follow the models', and an element handed
// to a list by pointer must be held by that very pointer.
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/cow_list.hpp"
#include "base/cow_map.hpp"
#include "support.hpp"

namespace {

using kernel::fuzz::contract_broken;

constexpr std::size_t kCopies = 4;

class Bytes {
 public:
  Bytes(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  bool done() const { return at_ >= size_; }
  std::uint8_t next() { return at_ < size_ ? data_[at_++] : 0; }
  std::uint16_t next16() { return static_cast<std::uint16_t>(next() | (next() << 8)); }
  // A short value: its length from one byte, its characters from the ones after.
  std::string text() {
    std::string s(next() % 6, 'a');
    for (char& c : s) c = static_cast<char>('a' + next() % 26);
    return s;
  }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t at_ = 0;
};

// Few shards: keys 0..15 fall on 4 shards, so a shard holds several keys and erasing
// them leaves an empty shard that must compare equal to a shard never made.
struct FewShards {
  std::size_t operator()(std::uint16_t key) const { return key; }
};
using SmallMap = kernel::base::CowHashMap<std::uint16_t, std::string, FewShards, 2, 2>;
using WideMap = kernel::base::CowHashMap<std::uint16_t, std::string>;
using Model = std::map<std::uint16_t, std::string>;

// The operations every container takes: clearing (one time in four, so that copies also
// grow long) and taking another copy's value.
template <class Copy, class Model>
void clear_sometimes(Bytes& in, Copy& copy, Model& model) {
  if (in.next() % 4 != 0) return;
  copy.clear();
  model.clear();
}
template <class Copy, class Model>
void copy_from(Bytes& in, std::vector<Copy>& copies, std::vector<Model>& models, std::size_t i) {
  const std::size_t from = in.next() % kCopies;
  copies[i] = copies[from];
  models[i] = models[from];
}

// Two copies compare equal exactly when their models do.
template <class Copy, class Model>
void check_equality(const std::vector<Copy>& copies, const std::vector<Model>& models, const char* what) {
  for (std::size_t i = 0; i < kCopies; ++i)
    for (std::size_t j = 0; j < kCopies; ++j)
      if ((copies[i] == copies[j]) != (models[i] == models[j]))
        contract_broken(what, "copies compare otherwise than their models");
}

// `asked`: the keys to look for beyond the model's own (every key any copy holds, and all
// keys where they are few).
template <class Map>
void check_map(const Map& map, const Model& model, const std::vector<std::uint16_t>& asked, const char* what) {
  if (map.size() != model.size() || map.empty() != model.empty()) contract_broken(what, "the size differs from the model's");
  for (const auto& [key, value] : model) {
    const std::string* got = map.find(key);
    if (!got || *got != value || map.count(key) != 1) contract_broken(what, "a key's value differs from the model's");
  }
  for (std::uint16_t key : asked)
    if (!model.count(key) && (map.find(key) || map.count(key) != 0)) contract_broken(what, "a key the model lacks is found");
}

template <class Map>
struct Maps {
  std::vector<Map> copies = std::vector<Map>(kCopies);
  std::vector<Model> models = std::vector<Model>(kCopies);
  std::uint16_t key_span;
  const char* what;

  void apply(Bytes& in, std::uint8_t op, std::size_t i) {
    Map& m = copies[i];
    Model& model = models[i];
    const std::uint16_t key = static_cast<std::uint16_t>(in.next16() % key_span);
    switch (op % 6) {
      case 0: {
        std::string v = in.text();
        m.insert_or_assign(key, v);
        model[key] = v;
        break;
      }
      case 1: {  // through operator[], which makes a missing key
        std::string v = in.text();
        m[key] += v;
        model[key] += v;
        break;
      }
      case 2: {  // through find_mut, which copies nothing for a missing key
        std::string v = in.text();
        if (std::string* got = m.find_mut(key)) {
          *got += v;
        } else if (model.count(key)) {
          contract_broken(what, "find_mut misses a key the model holds");
        }
        if (auto it = model.find(key); it != model.end()) it->second += v;
        break;
      }
      case 3:
        m.erase(key);
        model.erase(key);
        break;
      case 4:
        clear_sometimes(in, m, model);
        break;
      default:
        copy_from(in, copies, models, i);
        break;
    }
  }

  void check() const {
    std::vector<std::uint16_t> asked;
    if (key_span <= 64)
      for (std::uint16_t key = 0; key < key_span; ++key) asked.push_back(key);
    for (const Model& model : models)
      for (const auto& entry : model) asked.push_back(entry.first);
    for (std::size_t i = 0; i < kCopies; ++i) check_map(copies[i], models[i], asked, what);
    check_equality(copies, models, what);
  }
};

struct Lists {
  std::vector<kernel::base::CowList<std::string>> copies = std::vector<kernel::base::CowList<std::string>>(kCopies);
  std::vector<std::vector<std::string>> models = std::vector<std::vector<std::string>>(kCopies);

  void apply(Bytes& in, std::uint8_t op, std::size_t i) {
    auto& l = copies[i];
    auto& model = models[i];
    switch (op % 8) {
      case 0: {
        std::string v = in.text();
        l.push_back(v);
        model.push_back(v);
        break;
      }
      case 1: {  // many at once, to cross the chunk edges
        const std::size_t n = in.next() % 160;
        const char c = static_cast<char>('a' + in.next() % 26);
        for (std::size_t k = 0; k < n; ++k) {
          std::string v(1 + k % 3, c);
          l.push_back(v);
          model.push_back(v);
        }
        break;
      }
      case 2: {
        const std::size_t at = in.next16();
        std::string v = in.text();
        if (model.empty()) break;
        l.set(at % model.size(), v);
        model[at % model.size()] = v;
        break;
      }
      case 3: {
        const std::size_t at = in.next16();
        std::string v = in.text();
        if (model.empty()) break;
        l.mut(at % model.size()) += v;
        model[at % model.size()] += v;
        break;
      }
      case 4: {  // an element of another copy, by its pointer
        const std::size_t from = in.next() % kCopies;
        const std::size_t at = in.next16();
        if (models[from].empty()) break;
        std::shared_ptr<const std::string> p = copies[from].shared(at % models[from].size());
        model.push_back(*p);
        l.push_shared(p);
        if (l.shared(l.size() - 1).get() != p.get()) contract_broken("list", "push_shared does not keep the element");
        break;
      }
      case 5: {
        const std::size_t n = in.next16() % 200;
        l.drop_front(n);
        model.erase(model.begin(), model.begin() + static_cast<std::ptrdiff_t>(std::min(n, model.size())));
        break;
      }
      case 6:
        clear_sometimes(in, l, model);
        break;
      default:
        copy_from(in, copies, models, i);
        break;
    }
  }

  void check() const {
    for (std::size_t i = 0; i < kCopies; ++i) {
      const auto& l = copies[i];
      const auto& model = models[i];
      if (l.size() != model.size() || l.empty() != model.empty()) contract_broken("list", "the size differs from the model's");
      std::size_t k = 0;
      for (const std::string& v : l) {
        if (k >= model.size() || v != model[k] || l[k] != v || *l.shared(k) != v)
          contract_broken("list", "an element differs from the model's");
        ++k;
      }
      if (k != model.size()) contract_broken("list", "iteration misses elements");
      if (!model.empty() && l.back() != model.back()) contract_broken("list", "the last element differs");
    }
    check_equality(copies, models, "list");
  }
};

struct Vectors {
  std::vector<kernel::base::CowVector<std::uint8_t>> copies =
      std::vector<kernel::base::CowVector<std::uint8_t>>(kCopies);
  std::vector<std::vector<std::uint8_t>> models = std::vector<std::vector<std::uint8_t>>(kCopies);

  void apply(Bytes& in, std::uint8_t op, std::size_t i) {
    auto& v = copies[i];
    auto& model = models[i];
    switch (op % 4) {
      case 0: {
        const std::uint8_t x = in.next();
        v.push_back(x);
        model.push_back(x);
        break;
      }
      case 1: {
        const std::size_t at = in.next();
        const std::uint8_t x = in.next();
        if (model.empty()) break;
        v.edit()[at % model.size()] = x;
        model[at % model.size()] = x;
        break;
      }
      case 2:
        clear_sometimes(in, v, model);
        break;
      default:
        copy_from(in, copies, models, i);
        break;
    }
  }

  void check() const {
    for (std::size_t i = 0; i < kCopies; ++i) {
      const auto& v = copies[i];
      if (v.items() != models[i] || v.size() != models[i].size() || v.empty() != models[i].empty())
        contract_broken("vector", "the elements differ from the model's");
      if (!v.empty() && v.back() != models[i].back()) contract_broken("vector", "the last element differs");
    }
    check_equality(copies, models, "vector");
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Bytes in(data, size);
  Lists lists;
  Vectors vectors;
  Maps<SmallMap> small{.key_span = 16, .what = "hash map with few shards"};
  Maps<WideMap> wide{.key_span = 4096, .what = "hash map"};
  for (std::size_t ops = 0; !in.done() && ops < 512; ++ops) {
    // One byte picks the container and the copy, the next the operation.
    const std::uint8_t which = in.next();
    const std::size_t copy = (which >> 2) % kCopies;
    const std::uint8_t op = in.next();
    switch (which % 4) {
      case 0: lists.apply(in, op, copy); break;
      case 1: vectors.apply(in, op, copy); break;
      case 2: small.apply(in, op, copy); break;
      default: wide.apply(in, op, copy); break;
    }
    lists.check();
    vectors.check();
    small.check();
    wide.check();
  }
  return 0;
}
