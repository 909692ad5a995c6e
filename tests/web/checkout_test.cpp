/*
 * Checks the one-shot checkout hand-off: prepare_native_stripe_checkout arms a
 * PendingStripeCheckout with a time, and consume_pending_stripe_checkout returns whether it was
 * armed no more than 90 seconds before the given time, disarming it either way. If an exception
 * has broken the state's lock, prepare stops the process.
 */
#include <gtest/gtest.h>

#include "web/web.hpp"

namespace {

using Clock = web::PendingStripeCheckout::Clock;
using std::chrono::seconds;

// The window includes its end: a consume 90 seconds after arming still hands off, and one at 91
// seconds does not.
TEST(PendingStripeCheckout, IsGoodForNinetySecondsIncluded) {
    struct Case {
        int after;
        bool handed_off;
    } cases[] = {{0, true}, {89, true}, {90, true}, {91, false}, {3600, false}};
    for (const auto& c : cases) {
        web::PendingStripeCheckout state;
        const auto t0 = Clock::now();
        web::prepare_native_stripe_checkout(state, t0);
        EXPECT_EQ(web::consume_pending_stripe_checkout(state, t0 + seconds(c.after)), c.handed_off)
            << c.after;
    }
}

TEST(PendingStripeCheckout, IsSingleUseAndEmptyAtFirst) {
    web::PendingStripeCheckout state;
    const auto t0 = Clock::now();
    EXPECT_FALSE(web::consume_pending_stripe_checkout(state, t0));
    web::prepare_native_stripe_checkout(state, t0);
    EXPECT_TRUE(web::consume_pending_stripe_checkout(state, t0 + seconds(1)));
    EXPECT_FALSE(web::consume_pending_stripe_checkout(state, t0 + seconds(2)));
}

TEST(PendingStripeCheckout, StaleAuthorisationIsUsedUpToo) {
    web::PendingStripeCheckout state;
    const auto t0 = Clock::now();
    web::prepare_native_stripe_checkout(state, t0);
    EXPECT_FALSE(web::consume_pending_stripe_checkout(state, t0 + seconds(120)));
    // Re-arming replaces the old time.
    web::prepare_native_stripe_checkout(state, t0);
    // Armed again at 100, so at 150 only 50 seconds have passed and the hand-off succeeds, where
    // the first time of 0 would have given 150 and failed.
    web::prepare_native_stripe_checkout(state, t0 + seconds(100));
    EXPECT_TRUE(web::consume_pending_stripe_checkout(state, t0 + seconds(150)));
}

TEST(PendingStripeCheckoutDeathTest, BrokenLockStopsWithItsMessage) {
    web::PendingStripeCheckout state;
    // Throwing while the guard from armed.lock() is alive is what leaves the lock poisoned for the
    // next caller.
    try {
        auto guard = state.armed.lock();
        throw 1;
    } catch (int) {
    }
    EXPECT_DEATH(web::prepare_native_stripe_checkout(state), "Stripe checkout state poisoned");
}

}  // namespace
