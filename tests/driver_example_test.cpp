// The bundled example: its generator reproduces the committed data file byte for byte, and the
// committed answers drive a complete run on it that recovers the planted hinge in x1 and the
// x2-by-time interaction.
#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>
#include <string>

#include "driver_process.h"
#include "model/model.h"
#include "model/model_file.h"

using namespace driver_test;

namespace {

const fs::path example_dir = fs::path(ORVEN_SOURCE_DIR) / "examples";

TEST(DriverExample, GeneratorReproducesTheCommittedData) {
    const fs::path generator = fs::path(ORVEN_BINARY).parent_path() / "orven_make_example";
    ASSERT_TRUE(fs::exists(generator)) << "build the orven_make_example target first";
    ScratchDir dir;
    std::ostringstream command_text;
    command_text << '\'' << generator.string() << "' '" << (dir / "generated.txt").string() << '\'';
    const std::string command = command_text.str();
    ASSERT_EQ(std::system(command.c_str()), 0);
    const std::string generated = read_file(dir / "generated.txt");
    EXPECT_EQ(generated, read_file(example_dir / "longitudinal.txt"));

    // 60 subjects of 3 to 8 observations at times in (0, 10], five columns.
    std::istringstream rows(generated);
    int id = 0, previous = 0, subjects = 0, run = 0;
    double x1 = 0, x2 = 0, t = 0, y = 0;
    while (rows >> id >> x1 >> x2 >> t >> y) {
        if (id != previous) {
            if (previous != 0) {
                EXPECT_TRUE(run >= 3 && run <= 8) << "subject " << previous;
            }
            ++subjects;
            run = 0;
            previous = id;
        }
        ++run;
        EXPECT_GT(t, 0.0);
        EXPECT_LE(t, 10.0);
    }
    EXPECT_TRUE(rows.eof());
    EXPECT_EQ(subjects, 60);
}

TEST(DriverExample, AnswersFileDrivesACompleteRun) {
    ScratchDir dir;
    const RunResult run = run_program({(example_dir / "longitudinal.txt").string(), "example.out"},
                                      read_file(example_dir / "answers.txt"), dir.path);
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(count_of(run.out, iteration_2), 1);
    for (const char* name : {"example.out", "example.res", "example.uve", "example.s"})
        EXPECT_TRUE(fs::exists(dir / name)) << name;

    // The model chosen in the second iteration, as the model file keeps it: a truncated factor
    // in x1 with its knot near the planted 0.4 (the first such factor in model order), and a
    // product of x2 and time (x3), side by side in either order.
    ASSERT_EQ(count_of(read_file(dir / "example.out"), "Final model in TeX format:"), 2);
    const Model model = read_model_file((dir / "example.model").string());
    ASSERT_EQ(model.iterations.size(), 2u);
    const ModelIteration& chosen = model.final_iteration();
    const ModelFactor* hinge = nullptr;
    bool interaction = false;
    for (const ModelTerm& term : chosen.terms) {
        for (std::size_t f = 0; f < term.factors.size(); ++f) {
            const ModelFactor& factor = term.factors[f];
            if (!hinge && factor.hinge && factor.predictor == 1) hinge = &factor;
            if (f > 0) {
                const ModelFactor& before = term.factors[f - 1];
                const bool linear_pair = !factor.hinge && !before.hinge;
                interaction = interaction || (linear_pair && before.predictor + factor.predictor == 5 &&
                                              (before.predictor == 2 || before.predictor == 3));
            }
        }
    }
    ASSERT_NE(hinge, nullptr) << "no truncated factor in x1";
    EXPECT_NEAR(hinge->knot, 0.4, 0.1);
    EXPECT_TRUE(interaction) << "no product of x2 and x3";
}

}  // namespace
