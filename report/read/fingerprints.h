// Compact hash tables of 64-bit fingerprints for the report's reading pass:
// which records, series and names were already seen. They hold no text, so
// their memory grows by a few bytes per distinct key however long the lines
// are. A fingerprint is a 64-bit hash; two different keys share one with a
// chance of about n² / 2⁶⁵, far below anything a file of a few million lines
// can reach.
#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <string_view>
#include <utility>
#include <vector>

namespace corvane {

// The fingerprint of a text; never 0 (0 marks an empty slot).
inline uint64_t fingerprint(std::string_view s) {
  uint64_t h = std::hash<std::string_view>{}(s);
  // A final mix, so that the low bits used for the slot index are spread.
  h ^= h >> 33;
  h *= 0xff51afd7ed558ccdULL;
  h ^= h >> 33;
  return h == 0 ? 1 : h;
}

// Open addressing with linear probing, keyed by fingerprint, at most half
// full. V is the value kept per key.
template <typename V>
struct FingerprintSlot {
  uint64_t first = 0;  // the key; 0 when the slot is empty
  [[no_unique_address]] V second{};
};

template <typename V>
struct FingerprintMap {
  std::vector<FingerprintSlot<V>> slots;
  size_t count = 0;
};

template <typename V>
size_t slotOf(const FingerprintMap<V>& m, uint64_t key) {
  const size_t mask = m.slots.size() - 1;
  size_t i = static_cast<size_t>(key) & mask;
  while (m.slots[i].first != 0 && m.slots[i].first != key) i = (i + 1) & mask;
  return i;
}

template <typename V>
void growMap(FingerprintMap<V>& m) {
  std::vector<FingerprintSlot<V>> old;
  old.swap(m.slots);
  m.slots.assign(old.empty() ? 64 : old.size() * 2, FingerprintSlot<V>{});
  for (auto& slot : old) {
    if (slot.first != 0) m.slots[slotOf(m, slot.first)] = std::move(slot);
  }
}

// The value under `key`, or nullptr.
template <typename V>
V* findKey(FingerprintMap<V>& m, uint64_t key) {
  if (m.slots.empty()) return nullptr;
  auto& slot = m.slots[slotOf(m, key)];
  return slot.first == key ? &slot.second : nullptr;
}

// Adds `key` with `value` unless present. Returns the value kept under the
// key and whether it was added now.
template <typename V>
const V* findKey(const FingerprintMap<V>& m, uint64_t key) {
  if (m.slots.empty()) return nullptr;
  const auto& slot = m.slots[slotOf(m, key)];
  return slot.first == key ? &slot.second : nullptr;
}

template <typename V>
std::pair<V*, bool> insertKey(FingerprintMap<V>& m, uint64_t key, V value) {
  if ((m.count + 1) * 2 > m.slots.size()) growMap(m);
  auto& slot = m.slots[slotOf(m, key)];
  if (slot.first == key) return {&slot.second, false};
  slot.first = key;
  slot.second = std::move(value);
  m.count++;
  return {&slot.second, true};
}

// Empties the map and keeps its room, for a map about to be filled again
// to about the same size.
template <typename V>
void clearKeys(FingerprintMap<V>& m) {
  std::fill(m.slots.begin(), m.slots.end(), FingerprintSlot<V>{});
  m.count = 0;
}

struct Nothing {};
using FingerprintSet = FingerprintMap<Nothing>;

// True when `key` was not in the set before.
inline bool addKey(FingerprintSet& s, uint64_t key) { return insertKey(s, key, Nothing{}).second; }

}  // namespace corvane
