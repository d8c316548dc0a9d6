// Decodes the golden streams written by apache-arrow (tests/fixtures/ipc, made by
// tests/fixtures/generator/generate.mjs) and compares every value with the
// canonical JSON that apache-arrow produced for the same stream.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "columnar/ipc/reader.h"
#include "tests/ipc/canonical_json.h"
#include "tests/ipc/test_util.h"

namespace ipc_test {
namespace {

using columnar::ipc::StreamReader;

// Fixtures are read from the source tree, as name plus extension.
std::string fixture_path(const std::string& name, const char* extension) {
  return source_dir() + "/tests/fixtures/ipc/" + name + extension;
}

std::string expected_document(const std::string& name) {
  auto bytes = read_file(fixture_path(name, ".json"));
  std::string text(bytes.begin(), bytes.end());
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

std::string decode(StreamReader& reader) {
  auto batches = columnar::read_all(reader);
  EXPECT_TRUE(batches.ok()) << batches.error().describe();
  // A read failure records a test failure and returns an empty string, which cannot equal any
  // expected document.
  if (!batches.ok()) return {};
  return stream_document(*reader.schema(), *batches);
}

class FixtureTest : public testing::TestWithParam<std::string> {};

TEST_P(FixtureTest, DecodesEveryValueFromMemory) {
  auto bytes = read_file(fixture_path(GetParam(), ".arrows"));
  ASSERT_FALSE(bytes.empty());
  auto reader = StreamReader::open(to_buffer(bytes));
  ASSERT_TRUE(reader.ok()) << reader.error().describe();
  EXPECT_EQ(decode(**reader), expected_document(GetParam()));
}

TEST_P(FixtureTest, DecodesEveryValueFromAChunkedStream) {
  // The same file through ChunkedStream, so the reader takes its input from a stream instead of
  // one buffer in memory.
  auto reader = StreamReader::open(
      std::make_unique<ChunkedStream>(read_file(fixture_path(GetParam(), ".arrows")), 5));
  ASSERT_TRUE(reader.ok()) << reader.error().describe();
  EXPECT_EQ(decode(**reader), expected_document(GetParam()));
}

// Every golden stream in the folder, found when the tests are listed.
std::vector<std::string> fixture_names() {
  // File stems of the .arrows files, each becoming a test name, sorted so the instantiated tests
  // keep a stable order.
  std::vector<std::string> names;
  for (const auto& entry :
       std::filesystem::directory_iterator(source_dir() + "/tests/fixtures/ipc")) {
    if (entry.path().extension() == ".arrows")
      names.push_back(entry.path().stem().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

INSTANTIATE_TEST_SUITE_P(Golden, FixtureTest, testing::ValuesIn(fixture_names()),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace ipc_test
