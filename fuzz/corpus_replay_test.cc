// Replays every fuzz corpus file (seeds and inputs that once found a fault)
// through its target, in the ordinary test builds. A target aborts on a
// broken rule, and an exception of a foreign type fails the test.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "fuzz/targets.h"

namespace brevanta_fuzz {
namespace {

namespace fs = std::filesystem;

std::vector<fs::path> corpus_files(const std::string& name) {
  const char* root = std::getenv("BREVANTA_FUZZ_CORPUS");
  std::vector<fs::path> files;
  if (root == nullptr) return files;
  const fs::path dir = fs::path(root) / name;
  if (!fs::is_directory(dir)) return files;
  for (const auto& entry : fs::directory_iterator(dir)) {
    if (entry.is_regular_file()) files.push_back(entry.path());
  }
  std::sort(files.begin(), files.end());
  return files;
}

class CorpusReplayTest : public ::testing::TestWithParam<Target> {};

TEST_P(CorpusReplayTest, EveryFileHoldsTheTargetsRules) {
  const Target& target = GetParam();
  const std::vector<fs::path> files = corpus_files(target.name);
  ASSERT_FALSE(files.empty()) << "no corpus for " << target.name << " (BREVANTA_FUZZ_CORPUS unset?)";
  for (const fs::path& file : files) {
    SCOPED_TRACE(file.filename().string());
    std::ifstream in(file, std::ios::binary);
    const std::string input((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(target.run(reinterpret_cast<const std::uint8_t*>(input.data()), input.size()), 0);
  }
}

INSTANTIATE_TEST_SUITE_P(Targets, CorpusReplayTest, ::testing::ValuesIn(kTargets),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace brevanta_fuzz
