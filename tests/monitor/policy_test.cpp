/*
 * Replays sequences of timed values on a rule policy and compares its answer, its state and its
 * run after each one. Each sequence in the table gets a fresh policy, so nothing carries over
 * between cases. Within a case the order matters, since a check builds on the run, the state and
 * the check time left by the ones before it. A second test asks when the next check is due, before
 * and after a single check.
 */
#include "policy.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using zpe::monitor::RulePolicy;

struct Check {
    double time;
    double value;
    bool counted;  // whether the value was taken as a check
    bool reached;  // the state after it
    // It stops at max_retry: with 2, the third 81 in a row leaves it at 2.
    int run;       // consecutive checks at or above the threshold after it
};

struct PolicyCase {
    const char* name;
    int maxRetry;
    int minCheck;
    // Sets the state only: a rule that starts reached still counts its run from 0, so its first 85
    // gives 1.
    bool startReached;
    std::vector<Check> checks;
};

constexpr double kThreshold = 80.0;
// Ends the run but leaves the state alone, where an ordinary low value such as 10 resets both.
constexpr double kNoValue = -1.0;

// The wait runs from the last value taken, not the last one offered: with min_check 10, the offers
// at 3 and 6 are turned away and the one at 10 counts, being 10 s after the check at 0.
const PolicyCase kCases[] = {
    {"reached on the third consecutive check",
     3,
     10,
     false,
     {{0, 85, true, false, 1}, {10, 80, true, false, 2}, {20, 99, true, true, 3}}},
    {"a value below the threshold restarts the run",
     3,
     10,
     false,
     {{0, 90, true, false, 1},
      {10, 90, true, false, 2},
      {20, 79.9, true, false, 0},
      {30, 90, true, false, 1},
      {40, 90, true, false, 2},
      {50, 90, true, true, 3}}},
    {"cleared by one value below the threshold",
     2,
     5,
     false,
     {{0, 81, true, false, 1},
      {5, 81, true, true, 2},
      {10, 81, true, true, 2},
      {15, 10, true, false, 0}}},
    {"values offered before min_check are not checks",
     2,
     10,
     false,
     {{0, 95, true, false, 1},
      {3, 95, false, false, 1},
      {6, 10, false, false, 1},
      {10, 95, true, true, 2}}},
    {"a tick a little early still counts",
     2,
     10,
     false,
     {{0, 95, true, false, 1}, {9.8, 95, true, true, 2}}},
    {"max_retry 1 reaches on the first check", 1, 60, false, {{0, 80, true, true, 1}}},
    {"max_retry 0 counts as 1", 0, 60, false, {{0, 80, true, true, 1}}},
    {"no value ends the run but keeps the state",
     2,
     1,
     false,
     {{0, 90, true, false, 1},
      {1, kNoValue, true, false, 0},
      {2, 90, true, false, 1},
      {3, 90, true, true, 2},
      {4, kNoValue, true, true, 0},
      {5, kNoValue, true, true, 0},
      {6, 50, true, false, 0}}},
    {"a rule that starts reached stays reached at or above the threshold",
     3,
     1,
     true,
     {{0, 85, true, true, 1}, {1, 85, true, true, 2}}},
    {"a rule that starts reached clears below the threshold", 3, 1, true, {{0, 5, true, false, 0}}},
    {"min_check 0 takes every value",
     2,
     0,
     false,
     {{0, 90, true, false, 1}, {0, 90, true, true, 2}}},
};

TEST(RulePolicyTest, FollowsTheValueSequences) {
    for (const PolicyCase& c : kCases) {
        SCOPED_TRACE(c.name);
        RulePolicy policy(kThreshold, c.maxRetry, c.minCheck, c.startReached);
        for (size_t i = 0; i < c.checks.size(); ++i) {
            const Check& check = c.checks[i];
            SCOPED_TRACE("check " + std::to_string(i) + " at " + std::to_string(check.time));
            EXPECT_EQ(policy.check(check.value, check.time), check.counted);
            EXPECT_EQ(policy.reached(), check.reached);
            EXPECT_EQ(policy.run(), check.run);
        }
    }
}

TEST(RulePolicyTest, IsDueAtOnceThenEveryMinCheck) {
    RulePolicy policy(kThreshold, 3, 30);
    EXPECT_TRUE(policy.isDue(1000.0));
    // A value below the threshold starts the wait too: 1000 + 30 makes 1030 the next due time.
    policy.check(10.0, 1000.0);
    EXPECT_FALSE(policy.isDue(1000.0));
    EXPECT_FALSE(policy.isDue(1020.0));
    EXPECT_TRUE(policy.isDue(1030.0));
}

}  // namespace
