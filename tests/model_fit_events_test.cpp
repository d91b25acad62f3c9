// The fit's phase banners reach the sink as events, in the method's order, and a sink that does
// not handle them gets their console text in the same place of the progress.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "forward/forward_step.h"
#include "model/fit.h"
#include "model_test_support.h"
#include "support/progress.h"

namespace {

// Keeps the text and, apart, the events (their text left out of the text).
class EventSink : public ProgressSink {
public:
    void write(std::string_view text) override { text_.append(text); }
    void event(const ProgressEvent& e) override {
        events.push_back(e);
        text_ += "<" + std::to_string(events.size()) + ">";
    }
    std::vector<ProgressEvent> events;
    std::string text_;
};

TEST(FitEvents, BannersComeAsEventsInOrderAndTheDefaultWritesTheirText) {
    const model_test::FitCase c = model_test::example_case();
    const DataSet data = model_test::read_case(c);
    EventSink events;
    TextSink text;
    const FitResult by_events = fit(data, c.options, events);
    const FitResult by_text = fit(data, c.options, text);
    ASSERT_EQ(by_events.iterations.size(), 2u);
    const std::vector<FitPhase> each = {FitPhase::iteration_started, FitPhase::forward_step_completed,
                                        FitPhase::backward_step_completed};
    ASSERT_EQ(events.events.size(), 6u);
    for (std::size_t k = 0; k < events.events.size(); ++k) {
        EXPECT_EQ(events.events[k].phase, each[k % 3]) << k;
        EXPECT_EQ(events.events[k].iteration, static_cast<int>(k / 3) + 1) << k;
    }
    // Putting each event's console text in its marker's place gives the plain sink's bytes.
    std::string rebuilt = events.text_;
    for (std::size_t k = events.events.size(); k >= 1; --k) {
        const std::string marker = "<" + std::to_string(k) + ">";
        const std::size_t at = rebuilt.find(marker);
        ASSERT_NE(at, std::string::npos);
        rebuilt.replace(at, marker.size(), event_text(events.events[k - 1]));
    }
    EXPECT_EQ(rebuilt, text.text());
    EXPECT_NE(text.text().find("*********** Iteration 2 ***********\n"), std::string::npos);
    EXPECT_EQ(event_text(ProgressEvent{FitPhase::forward_step_completed, 1}), "!!!!!!forward step completed!!!!!!\n");
    EXPECT_EQ(event_text(ProgressEvent{FitPhase::backward_step_completed, 2}),
              "backward step completed, estimates and residuals saved.\n");
}

// The estimate is the long-lived arrays plus the forward step's work space, and only the
// latter grows with the workers: by the difference its required bytes shows.
TEST(FitEvents, TheEstimateGrowsWithWorkersByTheForwardStepsRequiredBytes) {
    const model_test::FitCase c = model_test::example_case();
    const DataSet data = model_test::read_case(c);
    for (const int bins : {0, 16}) {
        const double one = estimate_fit_bytes(data, c.options.max_terms, 1, 0.0, bins);
        const double four = estimate_fit_bytes(data, c.options.max_terms, 4, 0.0, bins);
        const double forward_one = forward_required_bytes(forward_shape(data, c.options.max_terms, 1, bins), 0.0);
        const double forward_four = forward_required_bytes(forward_shape(data, c.options.max_terms, 4, bins), 0.0);
        EXPECT_GT(forward_four, forward_one) << bins;
        EXPECT_EQ(four - one, forward_four - forward_one) << bins;
        EXPECT_GT(one, forward_one) << bins;
    }
}

}  // namespace
