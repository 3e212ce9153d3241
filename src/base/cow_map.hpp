// `CowHashMap<K, V, Hash>`: a hash map, looked up only (no iteration), whose copies share
// storage. The keys are spread over a fixed number of shards by their hash, each shard a
// hash map behind a shared pointer: copying the map copies the shard pointers, and a
// change copies the one shard it touches, so a copy costs the same however many keys the
// map holds and a change costs about size / shards.
#pragma once

#include <array>
#include <cstddef>
#include <functional>
#include <memory>
#include <unordered_map>

namespace kernel::base {

template <class K, class V, class Hash = std::hash<K>, std::size_t Shards = 128>
class CowHashMap {
 public:
  const V* find(const K& key) const {
    const auto& shard = shards_[shard_of(key)];
    if (!shard) return nullptr;
    auto it = shard->find(key);
    return it == shard->end() ? nullptr : &it->second;
  }
  // The value, held by this map alone; none when the key is absent (nothing is copied then).
  V* find_mut(const K& key) {
    if (find(key) == nullptr) return nullptr;
    return &edit(shard_of(key)).find(key)->second;
  }
  V& operator[](const K& key) {
    if (V* v = find_mut(key)) return *v;
    ++size_;
    return edit(shard_of(key))[key];
  }
  void insert_or_assign(const K& key, V value) { (*this)[key] = std::move(value); }
  void erase(const K& key) {
    if (find(key) == nullptr) return;
    edit(shard_of(key)).erase(key);
    --size_;
  }
  void clear() {
    shards_ = {};
    size_ = 0;
  }
  std::size_t count(const K& key) const { return find(key) ? 1 : 0; }
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }

  // Equal contents; shards still shared are not visited.
  friend bool operator==(const CowHashMap& a, const CowHashMap& b) {
    if (a.size_ != b.size_) return false;
    for (std::size_t i = 0; i < Shards; ++i) {
      const auto& x = a.shards_[i];
      const auto& y = b.shards_[i];
      if (x == y) continue;
      const bool x_empty = !x || x->empty();
      const bool y_empty = !y || y->empty();
      if (x_empty || y_empty) {
        if (x_empty != y_empty) return false;
        continue;
      }
      if (!(*x == *y)) return false;
    }
    return true;
  }

 private:
  using Shard = std::unordered_map<K, V, Hash>;
  static std::size_t shard_of(const K& key) { return Hash{}(key) % Shards; }
  Shard& edit(std::size_t at) {
    std::shared_ptr<Shard>& shard = shards_[at];
    if (!shard)
      shard = std::make_shared<Shard>();
    else if (shard.use_count() > 1)
      shard = std::make_shared<Shard>(*shard);
    return *shard;
  }

  std::array<std::shared_ptr<Shard>, Shards> shards_;
  std::size_t size_ = 0;
};

}  // namespace kernel::base
