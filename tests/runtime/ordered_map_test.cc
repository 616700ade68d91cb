/*
 * Checks that OrderedMap iterates in first-insertion order. Reassigning a key keeps its place,
 * while erasing removes it, so inserting it again puts it last. erase returns whether the key was
 * present.
 */
#include "runtime/ordered_map.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace runtime {
namespace {

// Collects the keys in iteration order, so the order itself can be compared.
std::vector<std::string> keys(const OrderedMap<std::string, int>& map) {
  std::vector<std::string> out;
  for (const auto& [key, value] : map) out.push_back(key);
  return out;
}

TEST(OrderedMapTest, KeepsInsertionOrderAcrossAssignAndErase) {
  OrderedMap<std::string, int> map;
  map.insert_or_assign("b", 1);
  map.insert_or_assign("a", 2);
  map.insert_or_assign("c", 3);
  map.insert_or_assign("b", 4);  // keeps its place
  EXPECT_EQ(keys(map), (std::vector<std::string>{"b", "a", "c"}));
  EXPECT_EQ(map.find("b")->second, 4);

  EXPECT_TRUE(map.erase("b"));
  EXPECT_FALSE(map.erase("b"));
  map.insert_or_assign("b", 5);  // re-added at the end
  EXPECT_EQ(keys(map), (std::vector<std::string>{"a", "c", "b"}));
  EXPECT_TRUE(map.contains("a"));
  EXPECT_FALSE(map.contains("z"));
  EXPECT_EQ(map.size(), 3u);
}

}  // namespace
}  // namespace runtime
