/*
 * Holds one settings copy; the DataSet it points to must outlive its use.
 */
#include "driver/settings.h"

namespace {
RunSettings installed;
}

void install_run_settings(const RunSettings& settings) { installed = settings; }
const RunSettings& run_settings() { return installed; }
