#include "reports/reports.h"

std::string file_stem(const std::string& output_name) { return output_name; }

void write_basis_listing(int, const std::string&, const std::vector<BasisTerm>&) {}

void write_residual_file(const std::string&, const double*, const SubjectVectors&) {}

void write_tex_model(int, const std::string&, const OneBasedIntVector&, const OneBasedVector&,
                     const std::vector<BasisTerm>&) {}

void write_decomposed_residuals(const std::string&, const OneBasedVector&, const OneBasedMatrix&,
                                const SubjectVectors&, const SubjectVectors&, const SubjectVectors&) {}
