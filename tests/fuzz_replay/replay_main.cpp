// Runs a fuzz target over its committed seed corpus (fuzz/corpus/TWK_FUZZ_CORPUS).
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

// Reads each regular file of one corpus directory as raw bytes and hands them to the fuzz entry
// point, which must return 0.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

TEST(FuzzReplay, EverySeedRuns) {
  const char* src = std::getenv("TWK_SOURCE_DIR");
  ASSERT_NE(src, nullptr);
  const auto dir = std::filesystem::path(src) / "fuzz" / "corpus" / TWK_FUZZ_CORPUS;
  int seeds = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    if (!entry.is_regular_file()) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // A failed check names its seed, and the loop goes on.
    SCOPED_TRACE(entry.path().string());
    EXPECT_EQ(LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()), 0);
    ++seeds;
  }
  // Without this, a directory holding no regular files would pass with nothing run.
  EXPECT_GT(seeds, 0);
}
