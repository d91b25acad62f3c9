// Checking a raised error: the routine under test is run, its OrvenError caught, and the lines
// it carries (their texts and streams) compared with the lines the user is to see.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/errors.h"

namespace test_support {

// The error that action raises, or nothing when it returns (or throws something else).
template <class Action>
std::optional<OrvenError> error_from(Action&& action) {
    try {
        std::forward<Action>(action)();
    } catch (const OrvenError& error) {
        return error;
    }
    return std::nullopt;
}

inline const char* stream_name(Stream stream) { return stream == Stream::out ? "standard output" : "standard error"; }

// Fails the test unless error holds exactly the expected lines, in order, on their streams.
inline void expect_error_lines(const std::optional<OrvenError>& error, const std::vector<ErrorLine>& expected) {
    ASSERT_TRUE(error.has_value()) << "no OrvenError was raised";
    const std::vector<ErrorLine>& lines = error->lines();
    ASSERT_EQ(lines.size(), expected.size()) << "lines raised: " << error->message();
    for (std::size_t k = 0; k < lines.size(); ++k) {
        EXPECT_EQ(lines[k].text, expected[k].text) << "line " << k + 1;
        EXPECT_EQ(stream_name(lines[k].stream), stream_name(expected[k].stream)) << "line " << k + 1;
    }
}

// The common case: one line on standard output.
inline void expect_error_line(const std::optional<OrvenError>& error, const std::string& text,
                              Stream stream = Stream::out) {
    expect_error_lines(error, {ErrorLine{stream, text}});
}

}  // namespace test_support
