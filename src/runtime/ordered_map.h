// A map that keeps its keys in insertion order, as the host's dict does.
//
// Assigning to a key that is present keeps its place; erasing and re-adding a
// key moves it to the end. Lookups are linear: meant for small tables (the
// runner's auto-annotation tasks), where order matters more than speed.
//
// Not thread-safe: the owner guards it (see the lock named at each use).
#pragma once

#include <algorithm>
#include <cstddef>
#include <utility>
#include <vector>

namespace runtime {

template <class K, class V>
class OrderedMap {
 public:
  using value_type = std::pair<K, V>;
  using iterator = typename std::vector<value_type>::iterator;
  using const_iterator = typename std::vector<value_type>::const_iterator;

  iterator begin() { return entries_.begin(); }
  iterator end() { return entries_.end(); }
  const_iterator begin() const { return entries_.begin(); }
  const_iterator end() const { return entries_.end(); }
  std::size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }

  iterator find(const K& key) {
    return std::find_if(entries_.begin(), entries_.end(), [&](const value_type& e) { return e.first == key; });
  }
  const_iterator find(const K& key) const {
    return std::find_if(entries_.begin(), entries_.end(), [&](const value_type& e) { return e.first == key; });
  }
  bool contains(const K& key) const { return find(key) != end(); }

  // Sets the value of `key`: in place when present, appended otherwise.
  void insert_or_assign(const K& key, V value) {
    auto it = find(key);
    if (it != end()) {
      it->second = std::move(value);
    } else {
      entries_.emplace_back(key, std::move(value));
    }
  }

  // Removes `key`; returns whether it was present.
  bool erase(const K& key) {
    auto it = find(key);
    if (it == end()) return false;
    entries_.erase(it);
    return true;
  }

 private:
  std::vector<value_type> entries_;
};

}  // namespace runtime
