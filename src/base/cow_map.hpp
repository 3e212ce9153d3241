// `CowHashMap<K, V, Hash>`: a hash map, looked up only (no iteration), whose copies share
// storage. The keys are spread by their hash over Pages x PerPage shards, each shard a
// hash map behind a shared pointer, the shard pointers in pages that are shared too:
// copying the map copies the page pointers, and a change copies the one page and the one
// shard it touches, so a copy costs the same however many keys the map holds and a change
// costs about PerPage + size / (Pages x PerPage).
#pragma once

#include <array>
#include <cstddef>
#include <functional>
#include <memory>
#include <unordered_map>

namespace kernel::base {

template <class K, class V, class Hash = std::hash<K>, std::size_t Pages = 32, std::size_t PerPage = 32>
class CowHashMap {
 public:
  const V* find(const K& key) const {
    const std::size_t at = shard_of(key);
    const auto& page = pages_[at / PerPage];
    if (!page) return nullptr;
    const auto& shard = (*page)[at % PerPage];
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
    pages_ = {};
    size_ = 0;
  }
  std::size_t count(const K& key) const { return find(key) ? 1 : 0; }
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }

  // Equal contents; pages and shards still shared are not visited.
  friend bool operator==(const CowHashMap& a, const CowHashMap& b) {
    if (a.size_ != b.size_) return false;
    for (std::size_t p = 0; p < Pages; ++p) {
      if (a.pages_[p] == b.pages_[p]) continue;
      for (std::size_t i = 0; i < PerPage; ++i)
        if (!same_shard(a.shard_at(p, i), b.shard_at(p, i))) return false;
    }
    return true;
  }

 private:
  using Shard = std::unordered_map<K, V, Hash>;
  using Page = std::array<std::shared_ptr<Shard>, PerPage>;
  static std::size_t shard_of(const K& key) { return Hash{}(key) % (Pages * PerPage); }
  const Shard* shard_at(std::size_t p, std::size_t i) const { return pages_[p] ? (*pages_[p])[i].get() : nullptr; }
  // A shard never made and one emptied by erasures are alike.
  static bool same_shard(const Shard* x, const Shard* y) {
    if (x == y) return true;
    const bool x_empty = !x || x->empty();
    const bool y_empty = !y || y->empty();
    if (x_empty || y_empty) return x_empty == y_empty;
    return *x == *y;
  }
  Shard& edit(std::size_t at) {
    std::shared_ptr<Page>& page = pages_[at / PerPage];
    if (!page)
      page = std::make_shared<Page>();
    else if (page.use_count() > 1)
      page = std::make_shared<Page>(*page);
    std::shared_ptr<Shard>& shard = (*page)[at % PerPage];
    if (!shard)
      shard = std::make_shared<Shard>();
    else if (shard.use_count() > 1)
      shard = std::make_shared<Shard>(*shard);
    return *shard;
  }

  std::array<std::shared_ptr<Page>, Pages> pages_;
  std::size_t size_ = 0;
};

}  // namespace kernel::base
