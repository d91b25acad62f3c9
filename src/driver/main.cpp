#include <new>

#include "support/console.h"
#include "driver/driver.h"

int main(int argc, char** argv) {
    // Storage is sized by the data and the answers; when the machine cannot provide it, the run
    // ends with one line instead of an abort.
    try {
        return orven_main(argc, argv);
    } catch (const std::bad_alloc&) {
        write_error(OrvenError(Stream::err, "not enough memory for this run (data file, maximal number of terms and ORVEN_THREADS decide how much is needed)"));
        return 255;
    }
}
