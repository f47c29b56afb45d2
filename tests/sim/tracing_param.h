// Tests that race the driver's threads, or run it for long, run twice:
// quiet, and with every trace flag enabled at the most verbose level, so
// that every trace's arguments are read as often as the code runs. A field
// a trace reads without the interlock or lock its writers use is a race only
// then, and a trace that allocates shows only then.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "platform/host/machine.h"
#include "platform/host/trace.h"
#include "util/trace.h"

namespace vxa::test {

enum class Tracing { Quiet, Traced };

inline const auto kQuietAndTraced = ::testing::Values(Tracing::Quiet, Tracing::Traced);

inline std::string TracingName(const ::testing::TestParamInfo<Tracing>& info)
{
    return info.param == Tracing::Traced ? "Traced" : "Quiet";
}

inline void EnableTracing(Machine& machine, Tracing tracing)
{
    if (tracing == Tracing::Traced) {
        machine.Tracing().Enable(0x3FF, TRACE_LEVEL_VERBOSE);
    }
}

}  // namespace vxa::test
