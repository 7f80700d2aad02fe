#include "core/taken_scans.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;

// Every answer a reply received, as "<id>:<ok>:<action>:<error>".
struct Answers {
    std::vector<std::string> got;
    TakenScans::Reply to(const std::string& tag) {
        return [this, tag](bool ok, const std::string& action, const std::string& error) {
            got.push_back(tag + ":" + (ok ? "ok" : "failed") + ":" + action + ":" + error);
        };
    }
};

const TakenScans::Clock::time_point t0{};

TEST(TakenScans, ARepeatWhileTypingWaitsForTheOneJobAndARepeatAfterIsAnsweredAtOnce) {
    TakenScans taken;
    Answers a;
    EXPECT_TRUE(taken.take("s-1", a.to("first"), t0));
    EXPECT_FALSE(taken.take("s-1", a.to("whileTyping"), t0 + 1s));
    EXPECT_TRUE(a.got.empty());
    taken.finish("s-1", true, "typed", "", t0 + 2s);
    EXPECT_EQ(a.got, (std::vector<std::string>{"first:ok:typed:", "whileTyping:ok:typed:"}));
    EXPECT_FALSE(taken.take("s-1", a.to("after"), t0 + 3s));
    EXPECT_EQ(a.got.back(), "after:ok:typed:");
    // A second finish (a job's reply runs once; this guards the memory anyway) answers nobody again.
    taken.finish("s-1", false, "", "late", t0 + 4s);
    EXPECT_EQ(a.got.size(), 3u);
    EXPECT_TRUE(taken.take("s-2", a.to("other"), t0 + 4s));
}

TEST(TakenScans, AFailureIsRememberedAsItWas) {
    TakenScans taken;
    Answers a;
    ASSERT_TRUE(taken.take("p", a.to("first"), t0));
    taken.finish("p", false, "", "Paused on the computer", t0);
    EXPECT_FALSE(taken.take("p", a.to("again"), t0));
    EXPECT_EQ(a.got.back(), "again:failed::Paused on the computer");
}

TEST(TakenScans, AnsweredIdsAreForgottenAfterTheirTimeOrBeyondTheBound) {
    TakenScans taken({.keep = 10min, .most = 3});
    Answers a;
    for (std::string id : {"a", "b", "c"}) {
        ASSERT_TRUE(taken.take(id, a.to(id), t0));
        taken.finish(id, true, "typed", "", t0);
    }
    EXPECT_EQ(taken.size(), 3u);
    ASSERT_TRUE(taken.take("d", a.to("d"), t0 + 1s));
    taken.finish("d", true, "typed", "", t0 + 1s);  // the fourth answer pushes out the oldest
    EXPECT_EQ(taken.size(), 3u);
    EXPECT_TRUE(taken.take("a", a.to("a2"), t0 + 2s)) << "the oldest answered id is forgotten first";
    EXPECT_FALSE(taken.take("d", a.to("d2"), t0 + 10min)) << "kept for its whole time";
    EXPECT_TRUE(taken.take("b", a.to("b2"), t0 + 10min)) << "forgotten once its time has passed";
}

TEST(TakenScans, AnIdWaitingForItsJobIsNeverForgotten) {
    TakenScans taken({.keep = 1s, .most = 1});
    Answers a;
    ASSERT_TRUE(taken.take("slow", a.to("slow"), t0));
    for (std::string id : {"x", "y"}) {
        ASSERT_TRUE(taken.take(id, a.to(id), t0 + 1h));
        taken.finish(id, true, "typed", "", t0 + 1h);
    }
    EXPECT_FALSE(taken.take("slow", a.to("slowAgain"), t0 + 2h));
    taken.finish("slow", true, "typed", "", t0 + 2h);
    EXPECT_EQ(a.got.back(), "slowAgain:ok:typed:");
}

TEST(TakenScans, AnEmptyIdNamesNothing) {
    TakenScans taken;
    Answers a;
    EXPECT_TRUE(taken.take("", a.to("one"), t0));
    EXPECT_TRUE(taken.take("", a.to("two"), t0));
    EXPECT_EQ(taken.size(), 0u);
    EXPECT_TRUE(a.got.empty());
}

}  // namespace
