// libFuzzer target: one whole ORVEN run per input, in process.
//
// An input is the console answers, a 0 byte, then the data file (without a 0 byte the first line
// holds the answers and the rest is the data). The data are written to a file in a private
// scratch directory, which is also the working directory, so the derived files (.res, .uve, .s)
// land there; standard input reads the answers, standard output and standard error go nowhere.
// An error that ends the run (status 255, its lines written) is an ordinary outcome. Anything
// else the sanitizers see is a finding, and so is a run that ends by an uncaught exception.
//
// To keep each run short the harness caps the first two answers (the maximal numbers of terms
// and of interactions) before it passes them on; the program itself is unchanged.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include "support/console.h"
#include "driver/driver.h"
#include "fuzz_support.h"

namespace {

using fuzz_support::null_out;
using fuzz_support::null_err;

constexpr int max_terms_cap = 12;
constexpr int max_interactions_cap = 3;

// Answer words; a whole number among the first two is clamped to its cap (from above only, so
// zero and negative maxima are still reached).
std::string capped_answers(const std::string& text) {
    std::istringstream in(text);
    std::string word;
    std::string result;
    int index = 0;
    while (in >> word) {
        if (index < 2) {
            char* end = nullptr;
            const long long value = std::strtoll(word.c_str(), &end, 10);
            const int cap = index == 0 ? max_terms_cap : max_interactions_cap;
            if (end != word.c_str() && *end == '\0' && value > cap) word = std::to_string(cap);
        }
        result += word;
        result += '\n';
        ++index;
    }
    return result;
}

void remove_outputs() {
    for (const char* name : {"out.txt", "out.res", "out.uve", "out.s"}) std::remove(name);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz_support::enter_scratch_directory("orven-fuzz-XXXXXX");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
    const std::string input(reinterpret_cast<const char*>(bytes), size);
    std::size_t split = input.find('\0');
    if (split == std::string::npos) split = input.find('\n');
    const std::string answers = split == std::string::npos ? input : input.substr(0, split);
    const std::string data = split == std::string::npos ? std::string() : input.substr(split + 1);

    {
        std::ofstream file("data.txt", std::ios::binary | std::ios::trunc);
        file.write(data.data(), static_cast<std::streamsize>(data.size()));
    }
    remove_outputs();

    std::istringstream in(capped_answers(answers));
    set_console_streams(&null_out, &null_err, &in);

    char program[] = "orven";
    char data_name[] = "data.txt";
    char output_name[] = "out.txt";
    char* argv[] = {program, data_name, output_name, nullptr};
    orven_main(3, argv);
    set_console_streams(&std::cout, &std::cerr, &std::cin);
    remove_outputs();
    return 0;
}
