// The local scripted animation's failure bookkeeping (back-off within the budget, the limits, the
// log line), the scripted prop failure and the object JSON of the diagnostic dumps.

#include <gtest/gtest.h>

#include <string>

#include "mod/remote/remote_scripted_props.hpp"
#include "tests/mod/remote/remote_test_support.hpp"

namespace {

using namespace RemoteTest;
using namespace VekMP;

TEST(LocalScriptedFailures, BackOffWithinTheBudgetThenTerminal) {
    TempFolder folder;
    const auto log = [&] { return read_text(folder.path / "scripted-animation.log"); };
    LocalScriptedFailures f;
    struct Step {
        std::uint64_t at;
        const char16_t* reason;
        std::uint64_t base;
        bool retry;
        std::uint64_t retry_ms;  // next retry - now
    } steps[] = {
        {0, u"montage-play", 250, true, 250},         {300, u"montage-play", 250, true, 500},
        {900, u"montage-play", 250, true, 1000},      {1000, u"catalog-entry-missing", 1000, true, 1000},
        {1100, u"catalog-entry-missing", 1000, true, 2000}, {14900, u"catalog-entry-missing", 1000, true, 100},
        {15000, u"catalog-entry-missing", 1000, false, 0},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.at);
        EXPECT_EQ(report_local_scripted_visual_failure(f, 9, s.reason, s.base, 1000000 + s.at, folder.path), s.retry);
        if (s.retry) {
            EXPECT_EQ(f.next_retry_ms - (1000000 + s.at), s.retry_ms);
        }
    }
    EXPECT_EQ(f.stage, u"catalog-entry-missing-terminal");
    EXPECT_EQ(f.terminal_revision, 9u);
    EXPECT_EQ(f.next_retry_ms, 0u);
    EXPECT_NE(log().find("stage=montage-play-retry scope=local revision=9 totalAttempt=2 stageAttempt=2 retryMs=500 deadlineRemainingMs=14700"),
              std::string::npos)
        << log();
    EXPECT_NE(log().find("stage=catalog-entry-missing-terminal scope=local revision=9 totalAttempt=7 stageAttempt=4 retryMs=0 deadlineRemainingMs=0"),
              std::string::npos)
        << log();

    // A new revision starts over; the 12th failure with one reason ends it, and so does the 32nd in all.
    for (int i = 1; i <= 12; ++i) EXPECT_EQ(report_local_scripted_visual_failure(f, 10, u"mesh-or-anim-waiting", 250, 2000000 + i, folder.path), i < 12) << i;
    for (int i = 1; i <= 32; ++i) {
        const std::u16string reason = i % 2 == 0 ? u"a" : u"b";
        EXPECT_EQ(report_local_scripted_visual_failure(f, 11, reason, 100, 3000000 + i, folder.path), i < 32) << i;
    }
    EXPECT_EQ(report_local_scripted_visual_failure(f, 12, {}, 100, 4000000, folder.path), true);
    EXPECT_EQ(f.stage, u"visual-failed-retry");
}

TEST(ScriptedProps, PropFailureRetriesASecondLaterAndObjectJson) {
    TempFolder folder;
    ScriptedPropAttempts prop;
    log_scripted_prop_failure(prop, 5000, 7, 3, 1, "SM_Hammer", folder.path);
    EXPECT_EQ(prop.attempts, 1u);
    EXPECT_EQ(prop.retry_ms, 6000u);
    EXPECT_NE(read_text(folder.path / "scripted-animation.log").find("stage=scripted-prop-failed player=7 revision=3 index=1 attempt=1 mesh=SM_Hammer"),
              std::string::npos);
    EXPECT_EQ(dump_object_json_entry(nullptr), u"null");
}

}  // namespace
