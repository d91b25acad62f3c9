#include "driver/driver.h"

int run_orven(int, char**) { return 0; }
