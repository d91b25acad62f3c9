// Capturing the console: while a ConsoleCapture lives, console_out writes into it; standard
// output is the console again when it ends.
#pragma once

#include <iostream>
#include <sstream>
#include <string>

#include "support/console.h"

namespace test_support {

struct ConsoleCapture {
    std::ostringstream out;
    ConsoleCapture() { set_console_streams(&out, nullptr, nullptr); }
    ~ConsoleCapture() { set_console_streams(&std::cout, nullptr, nullptr); }
    ConsoleCapture(const ConsoleCapture&) = delete;
    ConsoleCapture& operator=(const ConsoleCapture&) = delete;
    std::string text() const { return out.str(); }
};

}  // namespace test_support
