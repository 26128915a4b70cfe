// A dispatch run's stored record of the phase sessions it started: every form written reads
// back, and the forms earlier daemons stored read too.
#include "workflows/dispatch_record.hpp"

#include <gtest/gtest.h>

#include "vimo/error.hpp"
#include "vimo/json.hpp"

namespace vimo::runtime::daemon::workflows {
namespace {

std::vector<std::string> entries_of(const DispatchRecord& record) {
  std::vector<std::string> out;
  for (const StartedPhase& p : record.started()) out.push_back(p.phase_id + "=" + p.session_id.value_or("-"));
  return out;
}

// Each form a growing record is stored in, from an empty one on, as it is read back.
TEST(DispatchRecord, EveryFormWrittenReadsBack) {
  DispatchRecord record = DispatchRecord::read(std::nullopt, "r");
  std::vector<std::string> want;
  for (const StartedPhase& phase : {StartedPhase{"a", "s1"}, StartedPhase{"b", std::nullopt}, StartedPhase{"a", "s3"}}) {
    const DispatchRecord during = DispatchRecord::read(record.text_with(phase), "r");
    want.push_back(phase.phase_id + "=" + phase.session_id.value_or("-"));
    EXPECT_EQ(entries_of(during), want);
    EXPECT_EQ(during.unfinished(), record.unfinished() + 1);
    record.add(phase);
    EXPECT_EQ(DispatchRecord::read(record.text(), "r").text(), record.text());
  }
  record.finish();
  const DispatchRecord finished = DispatchRecord::read(record.text(), "r");
  EXPECT_EQ(entries_of(finished), want);
  EXPECT_EQ(finished.unfinished(), 0u);
  // The strict reader of other programs reads it too.
  EXPECT_EQ(json::parse(finished.text()).at("started").size(), 3u);
}

TEST(DispatchRecord, StoredFormsReadAsTheyWereMeant) {
  struct Case {
    std::string stored;
    std::vector<std::string> entries;
    size_t unfinished;
  };
  const std::vector<Case> cases{
      // The first entry as earlier daemons wrote it.
      {R"({"started":[,{"phase_id":"a","session_id":"s1"}],"unfinished":1})", {"a=s1"}, 1},
      {R"([{"phase_id":"a","session_id":"s1"},{"phase_id":"b","session_id":null}])", {"a=s1", "b=-"}, 2},
      {R"({ "unfinished": 0, "started": [ {"session_id": "s1", "phase_id": "a"} ] })", {"a=s1"}, 0},
      {R"({"started":[],"unfinished":0})", {}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stored);
    DispatchRecord record = DispatchRecord::read(c.stored, "r");
    EXPECT_EQ(entries_of(record), c.entries);
    EXPECT_EQ(record.unfinished(), c.unfinished);
    // Grown, it is written in the one form.
    record.add({"z", "s9"});
    const DispatchRecord grown = DispatchRecord::read(record.text(), "r");
    EXPECT_EQ(entries_of(grown).back(), "z=s9");
    EXPECT_EQ(grown.started().size(), c.entries.size() + 1);
    EXPECT_EQ(json::parse(record.text()).at("started").size(), c.entries.size() + 1);
  }
}

TEST(DispatchRecord, AnUnreadableRecordNamesItsRun) {
  for (const std::string stored : {"{", R"({"started":[{"session_id":"s1"}],"unfinished":0})",
                                   R"({"started":[],"unfinished":1})", R"({"started":[,,{"phase_id":"a"}],"unfinished":1})"}) {
    SCOPED_TRACE(stored);
    try {
      DispatchRecord::read(stored, "run-1");
      ADD_FAILURE() << "read";
    } catch (const Error& e) {
      EXPECT_EQ(e.message(), "stored dispatch phases of run run-1 are unreadable");
    }
  }
}

// A key it does not know is skipped, and not carried into the form it writes.
TEST(DispatchRecord, AnotherKeyIsLeftOutOfTheFormWritten) {
  DispatchRecord record =
      DispatchRecord::read(std::string(R"({"started":[{"phase_id":"a"}],"x":1,"unfinished":0})"), "r");
  record.add({"b", "s2"});
  EXPECT_EQ(record.text(),
            R"({"started":[{"phase_id":"a","session_id":null},{"phase_id":"b","session_id":"s2"}],"unfinished":1})");
}

}  // namespace
}  // namespace vimo::runtime::daemon::workflows
