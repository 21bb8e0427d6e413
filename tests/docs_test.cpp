// SPDX-License-Identifier: Apache-2.0
// The example report of the README and of the manual page: the encoder
// writes it back byte for byte (key order, escapes, every digit of a
// percentage), and the manual page shows the same report as the README.

#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "agent/report.h"
#include "tests/support.h"

namespace {

using nlohmann::json;

std::string readSource(const std::string& relative) {
  std::ifstream in(std::string(SOURCE_DIR) + "/" + relative, std::ios::binary);
  EXPECT_TRUE(in.good()) << relative;
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The text between a line `open` and the next line `close`, lines joined
// with `joint`; empty when either line is missing.
std::string block(const std::string& text, const std::string& open, const std::string& close,
                  const std::string& joint) {
  size_t start = text.find("\n" + open + "\n");
  if (start == std::string::npos) return "";
  start += open.size() + 2;
  size_t end = text.find("\n" + close + "\n", start - 1);
  if (end == std::string::npos) return "";
  std::string out;
  for (size_t pos = start; pos <= end;) {
    size_t lineEnd = text.find('\n', pos);
    if (!out.empty()) out += joint;
    out += text.substr(pos, lineEnd - pos);
    pos = lineEnd + 1;
  }
  return out;
}

template <typename T>
std::optional<std::vector<T>> list(const json& doc, const char* key, T (*row)(const json&)) {
  if (doc.at(key).is_null()) return std::nullopt;
  std::vector<T> rows;
  for (const json& r : doc.at(key)) rows.push_back(row(r));
  return rows;
}

agent::DiskUsage diskRow(const json& r) {
  return {r.at("mount"), r.at("device"), r.at("total"), r.at("used"), r.at("percent")};
}
agent::Connection connectionRow(const json& r) {
  return {r.at("local_ip"), r.at("local_port"), r.at("remote_ip"), r.at("remote_port"), r.at("status"),
          r.at("pid")};
}
agent::Process processRow(const json& r) { return {r.at("pid"), r.at("name")}; }

agent::Report reportFrom(const json& doc) {
  agent::Report r;
  r.Hostname = doc.at("hostname");
  r.IP = doc.at("ip");
  r.Timestamp = doc.at("timestamp");
  r.CPU = doc.at("cpu_usage");
  r.Mem = doc.at("mem_usage");
  r.Disk = list(doc, "disk_usage", diskRow);
  r.Connections = list(doc, "connections", connectionRow);
  r.Processes = list(doc, "processes", processRow);
  return r;
}

std::string readmeExample() { return block(readSource("README.md"), "```json", "```", "\n"); }

TEST(DocsTest, ReadmeExampleIsWhatTheEncoderWrites) {
  const std::string example = readmeExample();
  ASSERT_FALSE(example.empty()) << "no ```json block in README.md";
  json doc = json::parse(example, nullptr, /*allow_exceptions=*/false);
  ASSERT_FALSE(doc.is_discarded()) << example;
  EXPECT_EQ(example, testutil::encodeReport(reportFrom(doc)));
}

TEST(DocsTest, ManualPageShowsTheReadmeExample) {
  // The page has other examples (commands); the report's is the one that
  // holds its first key.
  const std::string source = readSource("packaging/quill-agent.8.in");
  const size_t report = source.rfind("\n.EX\n", source.find("\"hostname\""));
  std::string page = report == std::string::npos ? "" : block(source.substr(report), ".EX", ".EE", "");
  ASSERT_FALSE(page.empty()) << "no .EX/.EE example in the manual page";
  // groff wants a hyphen written \-; the JSON has none of its own.
  for (size_t at = page.find("\\-"); at != std::string::npos; at = page.find("\\-", at + 1)) page.erase(at, 1);
  EXPECT_EQ(readmeExample(), page);
}

}  // namespace
