/*
 * Checks eval_run_filter_with_summary, which parses a filter text and decides whether a run's
 * fields, config and summary metrics satisfy it. Paths start at name, state, project, config or
 * metric. An unknown root, a missing or null value, a container, or a literal of the other type
 * makes a comparison false, whether it is == or !=.
 */
#include "core/expr/eval.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vondrik::expr {
namespace {

RunMeta sample_run() {
    RunMeta run;
    run.run_id = "run_1";
    run.project = "vision";
    run.name = "resnet";
    run.state = "running";
    // lr sits just above 0.001, so the cases show == taking it as equal to 0.001 while > still
    // counts it as greater. The nested model, the null and the empty object give paths that end on
    // something other than a scalar.
    run.config = JsonValue::parse(R"({
        "lr": 0.0010000000001, "use_amp": true, "opt": "adam", "bs": 32, "neg": -3,
        "model": {"depth": 4, "layers": [1, 2], "head": {"kind": "mlp"}},
        "nothing": null, "empty": {}
    })");
    return run;
}

// Summary keys join the segment after metric and the one after it with a slash, the second left
// empty when absent. So metric.loss finds loss/ and metric.acc.val finds acc/val, while
// metric.acc.train misses acc/train/x because later segments are ignored.
const SummaryValues kSummary = {{"loss/", 0.4}, {"acc/val", 0.95}, {"acc/train/x", 0.5}};

TEST(ExprEval, Comparisons) {
    struct Case { std::string text; bool expected; };
    // The unparsable texts pass because AND is not lower case, running is unquoted and layers.0
    // has a segment starting with a digit. Ordering operators on state come out false, and a
    // config boolean equals the string true but not 1.
    const std::vector<Case> cases = {
        // Texts that do not parse pass every run.
        {"", true},
        {"   ", true},
        {"state == running", true},
        {"state == \"x\" AND project == \"y\"", true},
        {"config.layers.0 == 1", true},
        // name, state, project
        {"state == \"running\"", true},
        {"state == \"finished\"", false},
        {"state != \"finished\"", true},
        {"state != \"running\"", false},
        {"state > \"a\"", false},
        {"state <= \"running\"", false},
        {"name == \"resnet\"", true},
        {"name.anything == \"resnet\"", true},
        {"project == \"vision\"", true},
        {"project == \"VISION\"", false},
        {"state == 1", false},
        {"state != 1", false},
        // config paths
        {"config.lr == 0.001", true},
        {"config.lr != 0.001", false},
        {"config.lr > 0.001", true},
        {"config.lr == 0.0011", false},
        {"config.lr != 0.0011", true},
        {"config.bs == 32", true},
        {"config.bs >= 32", true},
        {"config.bs < 32", false},
        {"config.neg < -2.5", true},
        {"config.use_amp == \"true\"", true},
        {"config.use_amp == 1", false},
        {"config.use_amp != 1", false},
        {"config.opt == \"adam\"", true},
        {"config.opt != \"sgd\"", true},
        {"config.opt != 1", false},
        {"config.model.depth == 4", true},
        {"config.model.head.kind == \"mlp\"", true},
        {"config.model == 4", false},
        {"config.model != 4", false},
        {"config.model.layers == 1", false},
        {"config.model.layers != 1", false},
        {"config.empty != 1", false},
        {"config.nothing == 0", false},
        {"config.nothing != 0", false},
        {"config.missing == 1", false},
        {"config.missing != 1", false},
        {"config.opt.x == \"adam\"", false},
        {"config == 1", false},
        // metric paths
        {"metric.loss < 0.5", true},
        {"metric.loss > 0.5", false},
        {"metric.loss == 0.4", true},
        {"metric.acc.val > 0.9", true},
        {"metric.acc.val.ignored > 0.9", true},
        {"metric.acc > 0.9", false},
        {"metric.acc.train > 0", false},
        {"metric.missing != 1", false},
        {"metric == 1", false},
        {"metric.loss == \"0.4\"", false},
        // unknown roots
        {"other == 1", false},
        {"other != 1", false},
        // strictly left to right, no precedence
        {"state == \"running\" or state == \"x\" and project == \"other\"", false},
        {"state == \"x\" and project == \"other\" or name == \"resnet\"", true},
        {"state == \"x\" or project == \"vision\"", true},
        {"state == \"running\" and project == \"vision\" and config.bs == 32", true},
        {"state == \"running\" and project == \"vision\" and config.bs == 31", false},
    };
    const RunMeta run = sample_run();
    for (const Case& c : cases) {
        // Logic folds left to right: running or x gives true, and then and other gives false; x
        // and other gives false, and then or resnet gives true.
        EXPECT_EQ(eval_run_filter_with_summary(run, c.text, kSummary), c.expected) << c.text;
    }
}

// A run with no name set, a null config and an empty summary fails every name, config and metric
// comparison, == and != alike.
TEST(ExprEval, RunWithoutNameOrConfig) {
    RunMeta run;
    run.project = "p";
    run.state = "archived";
    run.config = nullptr;
    struct Case { std::string text; bool expected; };
    for (const Case& c : {Case{"name != \"x\"", false}, Case{"name == \"x\"", false},
                          Case{"config.lr == 1", false}, Case{"state == \"archived\"", true},
                          Case{"metric.loss < 1", false}}) {
        EXPECT_EQ(eval_run_filter_with_summary(run, c.text, {}), c.expected) << c.text;
    }
}

}  // namespace
}  // namespace vondrik::expr
