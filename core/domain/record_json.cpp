/*
 * Emits the explicit instantiations of the record JSON readers and writers.
 */
#include "core/domain/record_json.hpp"

namespace vondrik {

#define VONDRIK_NO_LINKAGE
VONDRIK_EACH_RECORD(VONDRIK_RECORD_JSON, VONDRIK_NO_LINKAGE)

}  // namespace vondrik
