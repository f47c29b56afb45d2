// The handlers behind the command table, by file. Internal to tools/.
#pragma once

#include "tools/commands.h"

namespace vxa::tools {

// ---------------------------------------------------------------- commands_setup.cpp
Outcome RunOsVersion(Session& session, const Command& command);
Outcome RunOsWithoutRtlGetVersion(Session& session, const Command& command);
Outcome RunNode(Session& session, const Command& command);
std::optional<std::string> PrepareRegAdd(const ParseContext& context, Args& args);
Outcome RunRegAdd(Session& session, const Command& command);
std::optional<std::string> PrepareRegKey(const ParseContext& context, Args& args);
std::optional<std::string> PrepareRegDelete(const ParseContext& context, Args& args);
Outcome RunRegDelete(Session& session, const Command& command);
Outcome RunRegDeny(Session& session, const Command& command);
std::optional<std::string> PrepareRegImport(const ParseContext& context, Args& args);
Outcome RunRegImport(Session& session, const Command& command);
std::optional<std::string> PrepareFail(const ParseContext& context, Args& args);
Outcome RunFail(Session& session, const Command& command);
std::optional<std::string> PrepareTraceEnable(const ParseContext& context, Args& args);
Outcome RunTraceEnable(Session& session, const Command& command);
Outcome RunTracePrint(Session& session, const Command& command);

// ---------------------------------------------------------------- commands_pnp.cpp
Outcome RunLoad(Session& session, const Command& command);
Outcome RunAdd(Session& session, const Command& command);
Outcome RunUnload(Session& session, const Command& command);

// ---------------------------------------------------------------- commands_check.cpp
Outcome RunDt(Session& session, const Command& command);
std::optional<std::string> PrepareExpectFdo(const ParseContext& context, Args& args);
Outcome RunExpectFdo(Session& session, const Command& command);
Outcome RunExpectDbgPrint(Session& session, const Command& command);
Outcome RunExpectNoDbgPrint(Session& session, const Command& command);
Outcome RunExpectTrace(Session& session, const Command& command);
Outcome RunExpectNoTrace(Session& session, const Command& command);
Outcome RunExpectLeaks(Session& session, const Command& command);

}  // namespace vxa::tools
