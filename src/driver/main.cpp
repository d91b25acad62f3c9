#include "driver/driver.h"

int main(int argc, char** argv) { return run_orven(argc, argv); }
