#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/collective.h"
#include "support/errors.h"
#include "support/thread_parts.h"

// Sums in part order reach every part with the same bits; a single part is left as it is.
TEST(Collective, PartsCombineInPartOrder) {
    for (const int k : {1, 2, 3, 4}) {
        std::vector<std::vector<double>> seen(static_cast<std::size_t>(k));
        run_parts(k, [&](Collective& parts) {
            const int me = parts.part_index();
            // 1e16 + 1 + 1 + ... depends on the order of addition.
            double values[2] = {me == 0 ? 1e16 : 1.0, static_cast<double>(me)};
            parts.sum(values, 2);
            double low[1] = {static_cast<double>(10 - me)};
            parts.min(low, 1);
            long long counts[1] = {me + 1};
            parts.sum(counts, 1);
            int from_last[1] = {me};
            parts.broadcast(from_last, sizeof from_last, k - 1);
            const std::vector<std::string> texts = parts.gather_all(std::string(static_cast<std::size_t>(me), 'x'));
            seen[static_cast<std::size_t>(me)] = {values[0], values[1], low[0], static_cast<double>(counts[0]),
                                                  static_cast<double>(from_last[0]), static_cast<double>(texts.size()),
                                                  static_cast<double>(texts.back().size())};
        });
        double expected = 1e16;
        for (int part = 1; part < k; ++part) expected += 1.0;
        for (const std::vector<double>& s : seen) {
            EXPECT_EQ(s, seen[0]);
            EXPECT_EQ(s[0], expected);
            EXPECT_EQ(s[1], k * (k - 1) / 2.0);
            EXPECT_EQ(s[2], 10.0 - (k - 1));
            EXPECT_EQ(s[3], k * (k + 1) / 2.0);
            EXPECT_EQ(s[4], k - 1.0);
            EXPECT_EQ(s[5], k);
            EXPECT_EQ(s[6], k - 1.0);
        }
    }
}

// The sums needed on one part: there in part order, as sum gives them; a single part and the
// default transport leave every part the sums.
TEST(Collective, SumToOnePartGivesThatPartTheSumsInPartOrder) {
    for (const int k : {1, 2, 3}) {
        for (int to = 0; to < k; ++to) {
            std::vector<double> seen(static_cast<std::size_t>(k));
            run_parts(k, [&](Collective& parts) {
                const int me = parts.part_index();
                double value = me == 0 ? 1e16 : 1.0;
                parts.sum_to(&value, 1, to);
                seen[static_cast<std::size_t>(me)] = value;
            });
            double expected = 1e16;
            for (int part = 1; part < k; ++part) expected += 1.0;
            EXPECT_EQ(seen[static_cast<std::size_t>(to)], expected) << k << " parts, to " << to;
        }
    }
    double one = 2.5;
    single_part().sum_to(&one, 1, 0);
    EXPECT_EQ(one, 2.5);
}

// One part's error stops every part with that part's text (the lowest failing part's).
TEST(Collective, AgreeRaisesTheLowestFailingPartsErrorEverywhere) {
    std::vector<std::string> errors(3);
    run_parts(3, [&](Collective& parts) {
        const int me = parts.part_index();
        try {
            parts.agree(me >= 1 ? "part " + std::to_string(me) + " cannot read its rows" : "");
        } catch (const OrvenError& error) {
            errors[static_cast<std::size_t>(me)] = error.what();
        }
    });
    for (const std::string& error : errors) EXPECT_EQ(error, "part 1 cannot read its rows");
    EXPECT_THROW(single_part().agree("alone"), OrvenError);
    EXPECT_NO_THROW(single_part().agree(""));
}

// A text handed from one part to another reaches that part alone, for every pair of parts.
TEST(Collective, PassHandsOnePartsTextToAnotherOnly) {
    for (const int k : {1, 2, 3}) {
        for (int from = 0; from < k; ++from)
            for (int to = 0; to < k; ++to) {
                std::vector<std::string> got(static_cast<std::size_t>(k));
                run_parts(k, [&](Collective& parts) {
                    const int me = parts.part_index();
                    got[static_cast<std::size_t>(me)] = parts.pass("rows of part " + std::to_string(me), from, to);
                });
                for (int part = 0; part < k; ++part)
                    EXPECT_EQ(got[static_cast<std::size_t>(part)], part == to ? "rows of part " + std::to_string(from) : "")
                        << k << " parts, " << from << " to " << to;
            }
    }
    EXPECT_EQ(single_part().pass("alone", 0, 0), "alone");
}
