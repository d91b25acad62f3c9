#include "data/reader.h"

DataSet read_data_file(const std::string& /*file_name*/) { return DataSet(); }

void sort_by_time(int /*n*/, OneBasedVector& /*t*/, OneBasedIntVector& /*perm*/) {}
