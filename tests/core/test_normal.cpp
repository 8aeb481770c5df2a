// The standard normal distribution function and density, against values
// from mpmath at 50 digits and at the special points of each branch.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "strikeline/core/conventions.hpp"

namespace {

using strikeline::core::norm_cdf;
using strikeline::core::norm_pdf;

struct Reference {
    double z;
    double phi;
    std::string line;
};

std::vector<Reference> load_reference() {
    std::ifstream in(STRIKELINE_TEST_DATA "/norm_cdf_reference.txt");
    std::vector<Reference> rows;
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#') continue;
        std::istringstream fields(line);
        std::string z, phi;
        fields >> z >> phi;
        rows.push_back({std::strtod(z.c_str(), nullptr), std::strtod(phi.c_str(), nullptr), line});
    }
    return rows;
}

TEST(NormCdf, AgreesWithHighPrecisionValues) {
    const std::vector<Reference> rows = load_reference();
    ASSERT_GT(rows.size(), 600u);
    // Cody's approximations and the tail series are good to a few units in
    // the last place; exp's own rounding at large |z| dominates the bound.
    constexpr double kRelativeTolerance = 3e-13;
    double worst = 0.0;
    for (const Reference& row : rows) {
        const double got = norm_cdf(row.z);
        const double error = std::fabs(got - row.phi) / row.phi;
        worst = std::fmax(worst, error);
        EXPECT_LE(error, kRelativeTolerance) << row.line << "  got " << got;
    }
    std::ostringstream text;
    text << worst;
    RecordProperty("worst_relative_error", text.str());
}

TEST(NormCdf, SpecialPoints) {
    const double inf = std::numeric_limits<double>::infinity();
    // Zero of either sign takes the first interval with s = 0.
    EXPECT_EQ(norm_cdf(0.0), 0.5);
    EXPECT_EQ(norm_cdf(-0.0), 0.5);
    EXPECT_EQ(norm_cdf(inf), 1.0);
    // The series is skipped and the exponential underflows to +0.
    EXPECT_EQ(std::bit_cast<std::uint64_t>(norm_cdf(-inf)), 0u);
    EXPECT_TRUE(std::isnan(norm_cdf(std::numeric_limits<double>::quiet_NaN())));
    // Beyond 26.543 * sqrt(2) erfc(x) = 2 exactly.
    EXPECT_EQ(norm_cdf(37.54), 1.0);
    EXPECT_EQ(norm_cdf(1e300), 1.0);
    // Below -2^26 the series sum is 1 and the result is +0.
    EXPECT_EQ(std::bit_cast<std::uint64_t>(norm_cdf(-67108864.5)), 0u);
    EXPECT_EQ(std::bit_cast<std::uint64_t>(norm_cdf(-1e300)), 0u);
}

TEST(NormCdf, TailCutoffMeetsTheRationalForm) {
    // z = -10 takes the series, the next double up Cody's third interval;
    // the two agree to about 1e-14 relative.
    const double at = norm_cdf(-10.0);
    const double above = norm_cdf(std::nextafter(-10.0, 0.0));
    EXPECT_NE(at, 0.0);
    EXPECT_NEAR(above / at, 1.0, 1e-13);
    EXPECT_LE(above, at * (1.0 + 1e-13));
}

TEST(NormCdf, IsMonotoneAcrossBranchEdges) {
    for (double edge : {-10.0, -0.46875 * std::sqrt(2.0), 0.46875 * std::sqrt(2.0),
                        -4 * std::sqrt(2.0), 4 * std::sqrt(2.0)}) {
        double z = edge;
        for (int i = 0; i < 8; ++i) z = std::nextafter(z, -1e9);
        double previous = norm_cdf(z);
        for (int i = 0; i < 16; ++i) {
            z = std::nextafter(z, 1e9);
            const double value = norm_cdf(z);
            // Adjacent doubles may round either way by an ulp or two.
            EXPECT_GE(value, previous * (1.0 - 1e-14)) << "z = " << z;
            previous = value;
        }
    }
}

TEST(NormPdf, MatchesTheClosedForm) {
    EXPECT_EQ(norm_pdf(0.0), 0.3989422804014327);
    EXPECT_EQ(norm_pdf(1.5), norm_pdf(-1.5));
    EXPECT_EQ(strikeline::core::neg_norm_pdf(1.5), -norm_pdf(1.5));
    EXPECT_EQ(norm_pdf(40.0), 0.0);
    EXPECT_NEAR(norm_pdf(1.0), 0.24197072451914337, 1e-17);
}

}  // namespace
