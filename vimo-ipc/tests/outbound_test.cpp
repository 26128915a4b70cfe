// Writing one inbox message: its exact bytes, the single rename, and what a missing or
// wrong inbox reports.
#include <gtest/gtest.h>

#include "ipc_test_support.hpp"
#include "vimo/ipc/outbound.hpp"
#include "vimo/json.hpp"

namespace vimo::ipc {
namespace {

// A message with fixed ids, so file names and bytes can be compared literally. `from` stays all
// zeros, and the default time is 09:15:02.123456 UTC on 2026-03-01.
ExternalMessage sample(std::string body, int64_t nanos = 1772356502123456000) {
  ExternalMessage m;
  m.id = uuid::Bytes{0x6f, 0x1c, 0x2d, 0x3e, 0x4a, 0x5b, 0x4c, 0x6d, 0x8e, 0x7f, 0x01, 0x23, 0x45, 0x67, 0x89, 0xab};
  // The letters in the first and last bytes show that ids are written in lower case: 0xAA must
  // come out as "aa".
  m.to = uuid::Bytes{0xAA, 0, 0, 0, 0, 0, 0x40, 0, 0x80, 0, 0, 0, 0, 0, 0, 0x0b};
  m.from_name = "vimo-mcp";
  m.timestamp = timefmt::TimePoint(std::chrono::nanoseconds(nanos));
  m.body = std::move(body);
  return m;
}

TEST(OutboundTest, TheFileHoldsTheMembersInTheirOrderCompactly) {
  testing::IpcTree tree;
  // The body mixes what JSON must escape (quote, backslash, line feed, the control character 0x01)
  // with é, which must stay as UTF-8.
  const auto path = write_external_message(tree.paths(), sample("say \"hi\"\\\nnow \u00e9\x01"));
  EXPECT_EQ(path, tree.paths().inbox_dir() / "6f1c2d3e-4a5b-4c6d-8e7f-0123456789ab.msg");
  // The full listing also proves that no temporary file is left beside the message.
  EXPECT_EQ(tree.inbox(), std::vector<std::string>{"6f1c2d3e-4a5b-4c6d-8e7f-0123456789ab.msg"});
  EXPECT_EQ(testing::read_file(path),
            R"({"id":"6f1c2d3e-4a5b-4c6d-8e7f-0123456789ab","from":"00000000-0000-0000-0000-000000000000",)"
            R"("fromName":"vimo-mcp","to":"aa000000-0000-4000-8000-00000000000b",)"
            R"("timestamp":"2026-03-01T09:15:02.123456Z","body":"say \"hi\"\\\nnow )" "\u00e9" R"(\u0001",)"
            R"("status":"pending"})");
  // Parsing the file again shows that the escapes lead back to the original body.
  const json::Value back = json::parse(testing::read_file(path));
  EXPECT_EQ(back["body"], "say \"hi\"\\\nnow \u00e9\x01");
}

TEST(OutboundTest, TimestampsCarryTheShortestExactFraction) {
  // Fractions grow in groups of three digits: none for a whole second, .12 s as "120", .1234 s as
  // "123400", and all nine digits when the nanoseconds need them.
  const std::vector<std::pair<int64_t, std::string>> cases = {
      {1772356502000000000, "2026-03-01T09:15:02Z"},
      {1772356502120000000, "2026-03-01T09:15:02.120Z"},
      {1772356502123400000, "2026-03-01T09:15:02.123400Z"},
      {1772356502123456789, "2026-03-01T09:15:02.123456789Z"},
  };
  for (const auto& [nanos, text] : cases)
    EXPECT_NE(serialize_message(sample("", nanos)).find("\"timestamp\":\"" + text + "\""), std::string::npos) << text;
}

TEST(OutboundTest, AMissingInboxIsReportedAndNothingIsCreated) {
  testing::IpcTree tree;
  std::filesystem::remove(tree.paths().inbox_dir());
  try {
    write_external_message(tree.paths(), sample("x"));
    ADD_FAILURE() << "no failure";
  } catch (const OutboundError& e) {
    EXPECT_EQ(e.kind(), OutboundError::Kind::InboxMissing);
    EXPECT_EQ(e.message(), "a2a-inbox not present at " + tree.paths().inbox_dir().string() + "; is Vimo running?");
  }
  // The writer must report the missing inbox without making one, as creating it would hide that
  // the application is not running.
  EXPECT_FALSE(std::filesystem::exists(tree.paths().inbox_dir()));
}

TEST(OutboundTest, AFileInTheInboxPlaceIsAFilesystemError) {
  testing::IpcTree tree;
  std::filesystem::remove(tree.paths().inbox_dir());
  // A regular file of this user passes the ownership check but cannot be opened as a directory,
  // which leads to the ENOTDIR branch of write_external_message.
  tree.write(tree.paths().inbox_dir(), "not a directory");
  try {
    write_external_message(tree.paths(), sample("x"));
    ADD_FAILURE() << "no failure";
  } catch (const OutboundError& e) {
    EXPECT_EQ(e.message(), "filesystem error: Not a directory (os error 20)");
  }
}

TEST(OutboundTest, ALinkPlantedUnderTheTemporaryNameIsNotFollowed) {
  testing::IpcTree tree;
  const ExternalMessage m = sample("x");
  const auto victim = tree.paths().root / "victim";
  tree.write(victim, "keep");
  // The link sits exactly where the writer puts its temporary file, so following it would
  // overwrite the victim.
  std::filesystem::create_symlink(victim, tree.paths().temporary_message_file(uuid::hyphenated(m.id)));
  try {
    write_external_message(tree.paths(), m);
    ADD_FAILURE() << "no failure";
  } catch (const OutboundError& e) {
    EXPECT_EQ(e.kind(), OutboundError::Kind::Io);
  }
  // The error alone is not enough: the target's content must also be untouched.
  EXPECT_EQ(testing::read_file(victim), "keep");
}

}  // namespace
}  // namespace vimo::ipc
