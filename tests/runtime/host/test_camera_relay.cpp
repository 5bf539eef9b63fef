// The runtime's camera relay: which commands are sent, the checks of the mod's results, the owner
// it keeps, and the end of every camera state on a link change.

#include <gtest/gtest.h>

#include "runtime/host/camera_relay.hpp"

using namespace VekMP;
using namespace VekMP::Client;

namespace {

// One command the sender took. The tests read the arguments by position: 0 is the owner, 1 the
// generation and 2 the request id.
struct Sent {
    std::string event;
    ScriptValueList arguments;
};

// One call of the result callback, in its argument order. The callback's last string is dropped,
// so these records can't show which sample a script received.
struct Delivered {
    std::string resource;
    std::int64_t id;
    bool ok;
    std::string phase, error;
};

Camera::Command command(Camera::Operation op) {
    Camera::Command c;
    c.op = op;
    if (op == Camera::Operation::move) c.durationMs = 1000;
    return c;
}

// The text form of a sample, as a result carries it in its last argument. It is ready in each
// case, so tests vary just the active and moving flags.
std::string sample(bool active, bool moving = false) {
    Camera::PoseSample s;
    s.ready = true;
    s.active = active;
    s.moving = moving;
    s.sampleTimeMs = 7;
    return Camera::write_camera_pose_sample(s);
}

// GoogleTest builds a new fixture for each test, so request ids start again at 1 and nobody owns
// the camera at first. The sender and callback capture this and write into the two vectors, which
// is how the tests see what left the relay and what came back.
class CameraRelayTest : public ::testing::Test {
protected:
    CameraRelay relay{1234, true};
    std::vector<Sent> sent;
    std::vector<Delivered> delivered;
    // While false, the sender records nothing and reports failure, which stands for a pipe that
    // can't take the event.
    bool sending = true;
    CameraRelay::Sender sender = [this](const std::string& event, ScriptValueList args) {
        if (sending) sent.push_back({event, std::move(args)});
        return sending;
    };
    CameraRelay::ResultCallback callback = [this](const std::string& r, std::int64_t id, bool ok, const std::string& phase,
                                                  const std::string& error, const std::string&) {
        delivered.push_back({r, id, ok, phase, error});
    };
    // The generation is cast because script values carry it as a signed 64-bit integer.
    std::int64_t gen() const { return static_cast<std::int64_t>(relay.generation()); }
    // Builds the seven result arguments in the order the relay expects. A negative generation
    // means the relay's current one, read at the time of the call, so a result made after a link
    // change still matches; a test of a stale result has to pass the old number itself.
    bool result(const std::string& owner, std::int64_t id, bool ok, const std::string& phase, const std::string& error,
                const std::string& text, std::int64_t generation = -1) {
        return relay.handle_result({owner, generation < 0 ? gen() : generation, id, ok, phase, error, text}, callback);
    }
};

TEST_F(CameraRelayTest, SubmitRefusalsOwnershipAndTheEventSent) {
    Camera::Command bad = command(Camera::Operation::fov);
    // A field of view of 10 is refused by the relay before anything reaches the sender.
    bad.pose.fov = 10;
    EXPECT_FALSE(relay.submit("a", bad, sender));
    EXPECT_FALSE(relay.submit("__vekmp_internal", command(Camera::Operation::position), sender));
    EXPECT_FALSE(relay.submit("", command(Camera::Operation::position), sender));
    const auto id = relay.submit("a", command(Camera::Operation::position), sender);
    ASSERT_TRUE(id.has_value());
    // The id is still 1 after three refused submissions, so a refusal uses up no id.
    EXPECT_EQ(*id, 1);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].event, "cameraCommand:v1");
    EXPECT_EQ(sent[0].arguments[0], ScriptValue(std::string("a")));
    EXPECT_EQ(sent[0].arguments[1], ScriptValue(gen()));
    EXPECT_EQ(sent[0].arguments[2], ScriptValue(std::int64_t{1}));
    EXPECT_EQ(relay.owner(), "a");
    // A second resource may only ask.
    EXPECT_FALSE(relay.submit("b", command(Camera::Operation::position), sender));
    // Ids are counted across resources: "b" gets 2 because "a" holds 1, and its refused position
    // command took none.
    EXPECT_EQ(relay.submit("b", command(Camera::Operation::query), sender), std::int64_t{2});
    // Nothing goes out on a down link.
    relay.on_connection_changed(false);
    EXPECT_FALSE(relay.submit("a", command(Camera::Operation::query), sender));
    // Two events in all, the position of "a" and the query of "b"; none of the refused submissions
    // reached the sender.
    EXPECT_EQ(sent.size(), 2u);
}

TEST_F(CameraRelayTest, ResultChecks) {
    const auto move = *relay.submit("a", command(Camera::Operation::move), sender);
    const auto query = *relay.submit("a", command(Camera::Operation::query), sender);
    // The rows run in order against one relay, so a row depends on those before it. The refused
    // rows must leave both requests waiting, or the later accepted ones would fail. "applied"
    // keeps the move open for its "completed", which closes it, so the same "completed" sent again
    // is refused. A generation of -1 stands for the current one.
    struct Case {
        const char* what;
        std::string owner;
        std::int64_t id;
        bool ok;
        std::string phase, text;
        std::int64_t generation;
        bool accepted;
    } cases[] = {
        {"old generation", "a", move, true, "applied", sample(true, true), gen() - 1, false},
        {"unknown id", "a", 99, true, "applied", sample(true), -1, false},
        {"other owner", "b", move, true, "applied", sample(true), -1, false},
        {"cancelled query", "a", query, false, "cancelled", "", -1, false},
        {"ok without sample", "a", query, true, "state", "", -1, false},
        {"bad sample", "a", query, true, "state", "{}", -1, false},
        {"move applied", "a", move, true, "applied", sample(true, true), -1, true},
        {"move completed", "a", move, true, "completed", sample(true), -1, true},
        {"move done", "a", move, true, "completed", sample(true), -1, false},
        {"failed query without sample", "a", query, false, "error", "", -1, true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(result(c.owner, c.id, c.ok, c.phase, "", c.text, c.generation), c.accepted) << c.what;
    // Three rows are accepted: move applied, move completed and the failed query. A refused result
    // doesn't reach the callback, so index 1 is the completed move.
    ASSERT_EQ(delivered.size(), 3u);
    EXPECT_EQ(delivered[1].phase, "completed");
    // The failed query came last and without a sample, yet the sample stored from the move is
    // still there.
    EXPECT_TRUE(relay.state_for("a").has_value());
    EXPECT_FALSE(relay.handle_result({std::string("a")}, callback));
}

TEST_F(CameraRelayTest, ModEndsControlAndOwnReleaseIsAnsweredQuietly) {
    ASSERT_TRUE(relay.submit("a", command(Camera::Operation::position), sender));
    EXPECT_TRUE(result("a", 1, true, "applied", "", sample(true)));
    // The mod ends control on its own: the owner hears it, another resource may take over.
    EXPECT_FALSE(result("a", 0, true, "reset", "camera-ipc-disconnected", sample(true)));  // still active
    // Id 0 marks a reset that answers no request. It needs a sample that says inactive: the same
    // kind of message with an active sample was refused just above.
    EXPECT_TRUE(result("a", 0, true, "reset", "camera-context-changed", sample(false)));
    ASSERT_EQ(delivered.size(), 2u);
    EXPECT_EQ(delivered[1].id, 0);
    EXPECT_EQ(delivered[1].error, "camera-context-changed");
    EXPECT_EQ(relay.owner(), "");
    EXPECT_FALSE(relay.state_for("a").has_value());

    ASSERT_TRUE(relay.submit("b", command(Camera::Operation::position), sender));
    relay.release("b", sender);
    EXPECT_EQ(sent.back().event, "cameraRelease:v1");
    // The owner is cleared by the release itself, without waiting for the mod's answer.
    EXPECT_EQ(relay.owner(), "");
    // The mod's answer to the release is taken once, without a script event.
    EXPECT_TRUE(result("b", 0, true, "reset", "camera-owner-released", sample(false)));
    EXPECT_FALSE(result("b", 0, true, "reset", "camera-owner-released", sample(false)));
    // The count is still the two deliveries to "a", although the answer to the release was
    // accepted.
    EXPECT_EQ(delivered.size(), 2u);
    // A resource that does not own the camera sends no release.
    const auto before = sent.size();
    relay.release("a", sender);
    EXPECT_EQ(sent.size(), before);
}

TEST_F(CameraRelayTest, LinkChangeNamesEveryAffectedResourceOnceAndAdvancesTheGeneration) {
    ASSERT_TRUE(relay.submit("a", command(Camera::Operation::position), sender));
    ASSERT_TRUE(relay.submit("b", command(Camera::Operation::query), sender));
    ASSERT_TRUE(relay.submit("a", command(Camera::Operation::query), sender));
    const auto first = relay.generation();
    // "a" has two requests and the camera but is named once; "b" is named for its query alone. The
    // comparison also fixes the order of the names.
    EXPECT_EQ(relay.on_connection_changed(false), (std::vector<std::string>{"a", "b"}));
    EXPECT_TRUE(relay.on_connection_changed(false).empty());
    EXPECT_TRUE(relay.on_connection_changed(true).empty());
    // Three calls move the generation by two: down and up each count, while the repeated down
    // changes nothing.
    EXPECT_EQ(relay.generation(), first + 2);
    EXPECT_EQ(relay.owner(), "");
    // A result of the previous link is refused.
    EXPECT_FALSE(result("a", 1, true, "applied", "", sample(true), static_cast<std::int64_t>(first)));
}

// A command the sender could not send is no request: it takes no id's place and no camera.
TEST_F(CameraRelayTest, UnsentCommandTakesNothing) {
    sending = false;
    EXPECT_FALSE(relay.submit("a", command(Camera::Operation::position), sender));
    EXPECT_EQ(relay.owner(), "");
    sending = true;
    const auto id = relay.submit("b", command(Camera::Operation::position), sender);
    ASSERT_TRUE(id.has_value());
    // "b" could not have taken the camera if the unsent command of "a" had left "a" as owner.
    EXPECT_EQ(relay.owner(), "b");
    // A result of more than the seven arguments is refused.
    EXPECT_FALSE(relay.handle_result({std::string("b"), gen(), *id, true, std::string("applied"), std::string(),
                                      sample(true), std::string("extra")},
                                     callback));
}

// Who owns the camera after results: a failure gives the camera up only when its command took it
// and nothing newer of the resource waits; a sample that says inactive gives it up unless a newer
// command (not a query) waits; a good result of a command other than reset and query confirms it.
TEST_F(CameraRelayTest, OwnershipFollowsTheResults) {
    // A step either submits a command or answers an earlier one. In an answer, op is there for the
    // reader and the loop ignores it; active counts only when ok is true, because a failure is
    // sent with an empty sample.
    struct Step {
        const char* resource;
        Camera::Operation op;  // submitted, or answered when id is set
        int answer = 0;        // index of the submitted command to answer (1-based), 0: submit
        bool ok = true;
        const char* phase = "";
        bool active = true;
    };
    // The owner is compared once, after the last step, and an empty string means nobody holds the
    // camera.
    struct Case {
        const char* what;
        std::vector<Step> steps;
        const char* owner;
    };
    using O = Camera::Operation;
    // Waiting commands are ordered by id. In the fourth row the inactive answer to 1 leaves move 2
    // waiting, so "a" keeps the camera. In the sixth the inactive answer to 2 leaves just the
    // older 1, so the camera is given up, and the good answer to 1 then confirms "a" again.
    const std::vector<Case> cases = {
        {"failure of the command that took the camera",
         {{"a", O::position}, {"a", O::position, 1, false, "error"}}, ""},
        {"failure of a command sent while owning",
         {{"a", O::position}, {"a", O::position, 1, true, "applied"}, {"a", O::fov}, {"a", O::fov, 2, false, "error"}}, "a"},
        {"failure of a query sent before the camera was taken",
         {{"a", O::query}, {"a", O::position}, {"a", O::position, 2, true, "applied"}, {"a", O::query, 1, false, "error"}},
         "a"},
        {"inactive sample with a newer command waiting",
         {{"a", O::position}, {"a", O::move}, {"a", O::position, 1, true, "applied", false}}, "a"},
        {"inactive sample with only a newer query waiting",
         {{"a", O::position}, {"a", O::query}, {"a", O::position, 1, true, "applied", false}}, ""},
        {"good result of an older command after the camera was given up",
         {{"a", O::position}, {"a", O::move}, {"a", O::move, 2, true, "applied", false},
          {"a", O::position, 1, true, "applied"}},
         "a"},
        {"good reset result after the camera was given up",
         {{"a", O::reset}, {"a", O::position}, {"a", O::position, 2, true, "applied", false},
          {"a", O::reset, 1, true, "reset"}},
         ""},
    };
    for (const auto& c : cases) {
        // Each case needs its own relay, since an owner or a waiting request left by one row would
        // change the next.
        CameraRelay fresh{1234, true};
        std::vector<std::int64_t> ids;
        for (const auto& step : c.steps) {
            if (step.answer == 0) {
                Camera::Command cmd = command(step.op);
                if (step.op == O::move) cmd.durationMs = 1000;
                const auto id = fresh.submit(step.resource, cmd, sender);
                ASSERT_TRUE(id.has_value()) << c.what;
                ids.push_back(*id);
                continue;
            }
            // Answers count from 1 in the order of submission, so answer 2 reads ids[1]. An index
            // past the submitted commands throws instead of reading out of bounds.
            const std::int64_t id = ids.at(static_cast<std::size_t>(step.answer - 1));
            // Each answer must be accepted, so the final owner comes from the ownership rules and
            // not from a refused result.
            EXPECT_TRUE(fresh.handle_result({std::string(step.resource), static_cast<std::int64_t>(fresh.generation()), id,
                                             step.ok, std::string(step.phase), std::string(),
                                             step.ok ? sample(step.active) : std::string()},
                                            callback))
                << c.what << ": result of " << step.answer;
        }
        EXPECT_EQ(fresh.owner(), c.owner) << c.what;
    }
}

// A release, the mod's own reset and a link change each forget the resource's waiting requests
// and its sample: late results for them are refused.
TEST_F(CameraRelayTest, EveryEndForgetsTheWaitingRequestsAndTheSample) {
    enum class End { release, mod_reset, link_change };
    for (End end : {End::release, End::mod_reset, End::link_change}) {
        CameraRelay fresh{1234, true};
        const auto take = *fresh.submit("a", command(Camera::Operation::position), sender);
        // Left unanswered on purpose: this is the waiting request whose late result is tried after
        // the end.
        const auto move = *fresh.submit("a", command(Camera::Operation::move), sender);
        // The generation is read at each call. After the link change the late result therefore
        // carries the new generation, and its refusal shows that the request was forgotten, not
        // that the generation was old.
        auto answer = [&](std::int64_t id, bool ok, const std::string& phase, const std::string& text) {
            return fresh.handle_result({std::string("a"), static_cast<std::int64_t>(fresh.generation()), id, ok, phase,
                                        std::string(), text},
                                       callback);
        };
        ASSERT_TRUE(answer(take, true, "applied", sample(true)));
        ASSERT_TRUE(fresh.state_for("a").has_value());
        switch (end) {
            case End::release: fresh.release("a", sender); break;
            case End::mod_reset: ASSERT_TRUE(answer(0, true, "reset", sample(false))); break;
            case End::link_change:
                // The link goes down and up again, so the checks below run on a live link with a
                // generation two higher.
                fresh.on_connection_changed(false);
                fresh.on_connection_changed(true);
                break;
        }
        EXPECT_FALSE(fresh.state_for("a").has_value()) << static_cast<int>(end);
        // While the request was waiting, this same result would have been accepted, as the "move
        // applied" row of ResultChecks shows.
        EXPECT_FALSE(answer(move, true, "applied", sample(true, true))) << static_cast<int>(end);
        EXPECT_EQ(fresh.owner(), "") << static_cast<int>(end);
    }
    // The mod's reset is taken only as a success.
    ASSERT_TRUE(relay.submit("a", command(Camera::Operation::position), sender));
    // Apart from ok being false, this is the reset that ended control in the earlier test; here
    // "a" must keep the camera.
    EXPECT_FALSE(result("a", 0, false, "reset", "camera-context-changed", sample(false)));
    EXPECT_EQ(relay.owner(), "a");
}

}  // namespace
