#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "strikeline/core/conventions.hpp"

using strikeline::core::norm_cdf;

TEST(NormCdf, SpecialPoints) {
    EXPECT_EQ(norm_cdf(0.0), 0.5);
    EXPECT_EQ(norm_cdf(-0.0), 0.5);
    EXPECT_EQ(norm_cdf(INFINITY), 1.0);
    EXPECT_EQ(norm_cdf(-INFINITY), 0.0);
    EXPECT_FALSE(std::signbit(norm_cdf(-INFINITY)));
    EXPECT_TRUE(std::isnan(norm_cdf(NAN)));
    EXPECT_EQ(norm_cdf(37.6), 1.0);
    EXPECT_EQ(norm_cdf(-67108865.0), 0.0);
}
