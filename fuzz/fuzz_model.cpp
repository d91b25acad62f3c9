// libFuzzer target: the model reader and `orven predict` (and `orven summary`) in process, one
// model file and one prediction data file per input.
//
// An input is the model file's text, a 0 byte, then the prediction data (without a 0 byte the
// whole input is the model file and the data are empty). Both are written to files in a
// private scratch directory, which is also the working directory; the commands run as the
// console program runs them, with standard output and standard error going nowhere: `orven
// summary m.model`, `orven predict m.model d.txt`, `orven predict --population m.model d.txt
// p.csv`. An error that ends a command (status 255, its line written) is an ordinary outcome.
// Anything else the sanitizers see is a finding, and so is a command that ends by an uncaught
// exception or writes a prediction table holding a value that is not finite.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "driver/driver.h"
#include "fuzz_support.h"
#include "support/console.h"

namespace {

using fuzz_support::null_err;

void write_file(const char* name, const std::string& text) {
    std::ofstream file(name, std::ios::binary | std::ios::trunc);
    file.write(text.data(), static_cast<std::streamsize>(text.size()));
}

std::string read_file(const char* name) {
    std::ifstream file(name, std::ios::binary);
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

// A table that holds "nan" or "inf" (or the C library's spellings) was written as a success.
void check_table(const std::string& table) {
    for (const char* word : {"nan", "inf", "NaN", "Inf"})
        if (table.find(word) != std::string::npos) {
            std::fprintf(stderr, "fuzz_model: a prediction table holds %s\n", word);
            std::abort();
        }
}

int run(std::vector<std::string> words, std::istream& in, std::ostream& out) {
    std::vector<char*> argv;
    for (std::string& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    set_console_streams(&out, &null_err, &in);
    const int status = orven_main(static_cast<int>(words.size()), argv.data());
    set_console_streams(&std::cout, &std::cerr, &std::cin);
    return status;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz_support::enter_scratch_directory("orven-fuzz-model-XXXXXX");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
    const std::string input(reinterpret_cast<const char*>(bytes), size);
    const std::size_t split = input.find('\0');
    write_file("m.model", split == std::string::npos ? input : input.substr(0, split));
    write_file("d.txt", split == std::string::npos ? std::string() : input.substr(split + 1));
    std::remove("p.csv");

    std::istringstream no_input;
    std::ostringstream summary;
    run({"orven", "summary", "m.model"}, no_input, summary);
    std::ostringstream table;
    if (run({"orven", "predict", "m.model", "d.txt"}, no_input, table) == 0) check_table(table.str());
    std::ostringstream nothing;
    if (run({"orven", "predict", "--population", "m.model", "d.txt", "p.csv"}, no_input, nothing) == 0)
        check_table(read_file("p.csv"));
    std::remove("p.csv");
    return 0;
}
