#pragma once

// Run records as the tests that store runs need them.

#include "core/domain/records.hpp"

#include <string>
#include <utility>

namespace vondrik::testing {

// A running run of project "p" with `config` and an empty environment.
inline RunMeta running_run(const std::string& run_id, JsonValue config) {
    RunMeta run;
    run.run_id = run_id;
    run.project = "p";
    run.state = "running";
    run.config = std::move(config);
    run.env = JsonValue::object();
    return run;
}

}  // namespace vondrik::testing
