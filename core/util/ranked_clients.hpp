#pragma once

// Clients ranked by what they hold, the most first: the order in which bounds that are shared out
// among clients look for one to give way.

#include "core/util/client_key.hpp"

#include <cstddef>
#include <set>
#include <utility>

namespace vondrik {

struct HoldsMoreFirst {
    bool operator()(const std::pair<std::size_t, ClientKey>& a, const std::pair<std::size_t, ClientKey>& b) const {
        if (a.first != b.first) return a.first > b.first;
        if (a.second.kind() != b.second.kind()) return a.second.kind() < b.second.kind();
        return a.second.value() < b.second.value();
    }
};

// Each client holding something, under what it holds.
using RankedClients = std::set<std::pair<std::size_t, ClientKey>, HoldsMoreFirst>;

}  // namespace vondrik
