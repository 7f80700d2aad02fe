/*
 * Checks the memory that keeps a scan from being typed twice when it is sent again. take() tells
 * the caller whether to start a job, finish() stores the result and answers the waiting replies,
 * and ask() looks an id up without starting anything. Times are passed in as offsets from t0, so
 * hours go by without sleeping. Answers records what the replies were told, in order.
 */
#include "core/taken_scans.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using Taken = TakenScans::Taken;
using Asked = TakenScans::Asked;

// Every answer a reply received, as "<id>:<ok>:<action>:<error>".
struct Answers {
    std::vector<std::string> got;
    // The reply points back to this object, so the Answers must stay in place for as long as a
    // stored reply may run.
    TakenScans::Reply to(const std::string& tag) {
        return [this, tag](bool ok, const std::string& action, const std::string& error) {
            got.push_back(tag + ":" + (ok ? "ok" : "failed") + ":" + action + ":" + error);
        };
    }
};

// A fixed start instead of the current time, so the age limits below are hit exactly.
const TakenScans::Clock::time_point t0{};

TEST(TakenScans, ARepeatWhileTypingWaitsForTheOneJobAndARepeatAfterIsAnsweredAtOnce) {
    TakenScans taken;
    Answers a;
    // Taken::job obliges the caller to do the work and call finish(); Taken::repeat leaves nothing
    // to do, as the reply is kept or already answered.
    EXPECT_EQ(taken.take("s-1", a.to("first"), t0), Taken::job);
    EXPECT_EQ(taken.take("s-1", a.to("whileTyping"), t0 + 1s), Taken::repeat);
    EXPECT_TRUE(a.got.empty());
    taken.finish("s-1", true, "typed", "", t0 + 2s);
    // One finish() answers both waiting replies with the same result, in the order they came.
    EXPECT_EQ(a.got, (std::vector<std::string>{"first:ok:typed:", "whileTyping:ok:typed:"}));
    EXPECT_EQ(taken.take("s-1", a.to("after"), t0 + 3s), Taken::repeat);
    EXPECT_EQ(a.got.back(), "after:ok:typed:");
    // A second finish (a job's reply runs once; this guards the memory anyway) answers nobody again.
    taken.finish("s-1", false, "", "late", t0 + 4s);
    EXPECT_EQ(a.got.size(), 3u);
    // Ids are independent: another one gets its own job.
    EXPECT_EQ(taken.take("s-2", a.to("other"), t0 + 4s), Taken::job);
}

TEST(TakenScans, AFailureIsRememberedAsItWas) {
    TakenScans taken;
    Answers a;
    ASSERT_EQ(taken.take("p", a.to("first"), t0), Taken::job);
    taken.finish("p", false, "", "Paused on the computer", t0);
    EXPECT_EQ(taken.take("p", a.to("again"), t0), Taken::repeat);
    // The two colons in a row are the empty action. A repeat of a failed scan gets the old failure
    // and isn't tried again.
    EXPECT_EQ(a.got.back(), "again:failed::Paused on the computer");
}

TEST(TakenScans, AnsweredIdsAreForgottenAfterTheirTimeOrBeyondTheBound) {
    // keep is how long an answered id is remembered, and most is how many answered ids are held at
    // once.
    TakenScans taken({.keep = 10min, .most = 3});
    Answers a;
    for (std::string id : {"a", "b", "c"}) {
        ASSERT_EQ(taken.take(id, a.to(id), t0), Taken::job);
        taken.finish(id, true, "typed", "", t0);
    }
    EXPECT_EQ(taken.size(), 3u);
    ASSERT_EQ(taken.take("d", a.to("d"), t0 + 1s), Taken::job);
    taken.finish("d", true, "typed", "", t0 + 1s);  // the fourth answer pushes out the oldest
    EXPECT_EQ(taken.size(), 3u);
    EXPECT_EQ(taken.take("a", a.to("a2"), t0 + 2s), Taken::job) << "the oldest answered id is forgotten first";
    // "d" was answered at 1 s, so at 10 min it is 9 min 59 s old and still known.
    EXPECT_EQ(taken.take("d", a.to("d2"), t0 + 10min), Taken::repeat) << "kept for its whole time";
    // "b" was answered at t0 and is exactly 10 min old: reaching the limit is enough to be
    // forgotten.
    EXPECT_EQ(taken.take("b", a.to("b2"), t0 + 10min), Taken::job) << "forgotten once its time has passed";
}

TEST(TakenScans, AnIdWaitingForItsJobIsNeverForgotten) {
    // Limits this tight would drop "slow" by age and by count if they applied to unanswered ids.
    // Forgetting it would let a repeat start a second job while the first is still running.
    TakenScans taken({.keep = 1s, .most = 1});
    Answers a;
    ASSERT_EQ(taken.take("slow", a.to("slow"), t0), Taken::job);
    for (std::string id : {"x", "y"}) {
        ASSERT_EQ(taken.take(id, a.to(id), t0 + 1h), Taken::job);
        taken.finish(id, true, "typed", "", t0 + 1h);
    }
    EXPECT_EQ(taken.take("slow", a.to("slowAgain"), t0 + 2h), Taken::repeat);
    // The original reply and the repeat's are both still there two hours later; the repeat's is
    // answered last.
    taken.finish("slow", true, "typed", "", t0 + 2h);
    EXPECT_EQ(a.got.back(), "slowAgain:ok:typed:");
}

TEST(TakenScans, AnEmptyIdNamesNothing) {
    TakenScans taken;
    Answers a;
    // Without an id repeats can't be recognised, so both calls are told to do the job and nothing
    // is stored.
    EXPECT_EQ(taken.take("", a.to("one"), t0), Taken::job);
    EXPECT_EQ(taken.take("", a.to("two"), t0), Taken::job);
    EXPECT_EQ(taken.size(), 0u);
    EXPECT_TRUE(a.got.empty());
}

// The relay's question about an id, in every state the id can be in. Nothing is ever typed by asking: no question
// makes take() start a job, and an id called never taken stays closed.
TEST(TakenScans, AQuestionIsAnsweredFromMemory) {
    struct Case {
        std::string name;
        // Steps that only set the scene clear the recorded answers where needed, so the comparison
        // at the end sees the question's own.
        std::function<void(TakenScans&, Answers&)> before;  // what happened to "q" (and others) before the question
        Asked want;
        std::vector<std::string> answered;  // what the question's reply got at once
    } cases[] = {
        {"finished: its ack again",
         [](TakenScans& t, Answers& a) {
             t.take("q", a.to("scan"), t0);
             t.finish("q", false, "", "Paused on the computer", t0 + 1s);
             a.got.clear();
         },
         Asked::answered, {"asked:failed::Paused on the computer"}},
        {"queued or typing: the ack when done", [](TakenScans& t, Answers& a) { t.take("q", a.to("scan"), t0); },
         Asked::pending, {}},
        {"never taken", [](TakenScans&, Answers&) {}, Asked::notTaken, {}},
        {"never taken, while others were forgotten for their age only",
         [](TakenScans& t, Answers& a) {
             // 30 minutes is past the 11-minute limit set below. Forgetting by age doesn't weaken
             // the answer: "q" can still be called never taken.
             t.take("old", a.to("old"), t0 - 30min);
             t.finish("old", true, "typed", "", t0 - 30min);
             a.got.clear();
         },
         Asked::notTaken, {}},
        {"asked twice: never taken, still",
         [](TakenScans& t, Answers& a) { t.ask("q", a.to("first"), t0); }, Asked::notTaken, {}},
        {"not remembered, and the cap made room since: maybe forgotten",
         [](TakenScans& t, Answers& a) {
             // Four answers against a limit of 3 push out "q", the first. From then on a missing
             // id may have been typed, so the answer has to be unknown instead of notTaken.
             for (std::string id : {"q", "x", "y", "z"}) {
                 t.take(id, a.to(id), t0);
                 t.finish(id, true, "typed", "", t0);
             }
             a.got.clear();
         },
         Asked::unknown, {}},
    };
    for (const auto& c : cases) {
        // Names the failing row, as the checks below are shared.
        SCOPED_TRACE(c.name);
        TakenScans taken({.keep = 11min, .most = 3});
        Answers a;
        c.before(taken, a);
        EXPECT_EQ(taken.ask("q", a.to("asked"), t0 + 2s), c.want);
        EXPECT_EQ(a.got, c.answered);
    }
}

TEST(TakenScans, APendingQuestionGetsTheAckWhenTheJobEnds) {
    TakenScans taken;
    Answers a;
    ASSERT_EQ(taken.take("q", a.to("scan"), t0), Taken::job);
    ASSERT_EQ(taken.ask("q", a.to("asked"), t0 + 20s), Asked::pending);
    taken.finish("q", true, "typed", "", t0 + 21s);
    // The question's reply joins the same queue as the scan's own and is answered after it.
    EXPECT_EQ(a.got, (std::vector<std::string>{"scan:ok:typed:", "asked:ok:typed:"}));
}

TEST(TakenScans, AnIdCalledNeverTakenIsNeverTypedWhenItsScanComesLate) {
    TakenScans taken;
    Answers a;
    ASSERT_EQ(taken.ask("late", a.to("asked"), t0), Asked::notTaken);
    // Having told the relay that the id was never taken, the memory must hold to it: a scan
    // arriving 5 s later is refused, as is its repeat, and neither reply is run here.
    EXPECT_EQ(taken.take("late", a.to("scan"), t0 + 5s), Taken::closed);
    EXPECT_EQ(taken.take("late", a.to("again"), t0 + 6s), Taken::closed);
    EXPECT_TRUE(a.got.empty());
}

}  // namespace
