#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <new>
#include <string>

#include "support/console.h"
#include "driver/driver.h"

namespace {

// Ends the process with status once the console's streams are written out: every file of the
// run is written and closed by then, so the helper threads' and the arrays' orderly release
// would only delay the end (the system takes the memory back at once). Should a stream fail to
// be written out, the process ends the ordinary way instead (returning status).
int end_process(int status) {
    std::cout.flush();
    std::cerr.flush();
    if (std::cout.good() && std::cerr.good() && std::fflush(nullptr) == 0) std::_Exit(status);
    return status;
}

}  // namespace

int main(int argc, char** argv) {
    // Storage is sized by the data and the answers; when the machine cannot provide it, the run
    // ends with one line instead of an abort.
    try {
        return end_process(orven_main(argc, argv));
    } catch (const std::bad_alloc&) {
        write_error(memory_shortage_error());
        return 255;
    } catch (const std::exception& error) {
        write_error(OrvenError(Stream::out, std::string("internal error: ") + error.what()));
        return 255;
    }
}
