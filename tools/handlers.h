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
Outcome RunStart(Session& session, const Command& command);
Outcome RunStop(Session& session, const Command& command);
Outcome RunRemove(Session& session, const Command& command);
Outcome RunSurpriseRemove(Session& session, const Command& command);
Outcome RunSleep(Session& session, const Command& command);
Outcome RunHibernate(Session& session, const Command& command);
Outcome RunShutdown(Session& session, const Command& command);
Outcome RunIdle(Session& session, const Command& command);
Outcome RunWake(Session& session, const Command& command);
Outcome RunSensor(Session& session, const Command& command);

// ---------------------------------------------------------------- commands_check.cpp
Outcome RunDt(Session& session, const Command& command);
std::optional<std::string> PrepareExpectFdo(const ParseContext& context, Args& args);
Outcome RunExpectFdo(Session& session, const Command& command);
Outcome RunExpectDbgPrint(Session& session, const Command& command);
Outcome RunExpectNoDbgPrint(Session& session, const Command& command);
Outcome RunExpectTrace(Session& session, const Command& command);
Outcome RunExpectNoTrace(Session& session, const Command& command);
Outcome RunExpectLeaks(Session& session, const Command& command);

// ---------------------------------------------------------------- commands_hw.cpp
std::optional<std::string> PrepareCodeArgument(const ParseContext& context, Args& args);
std::optional<std::string> PrepareCodeList(const ParseContext& context, Args& args);
std::optional<std::string> PrepareDataArgument(const ParseContext& context, Args& args);
std::optional<std::string> PrepareCodeAndData(const ParseContext& context, Args& args);
std::optional<std::string> PrepareResource(const ParseContext& context, Args& args);
Outcome RunResource(Session& session, const Command& command);
std::optional<std::string> PrepareUartRates(const ParseContext& context, Args& args);
Outcome RunUartRates(Session& session, const Command& command);
Outcome RunUartBaud(Session& session, const Command& command);
Outcome RunUartFail(Session& session, const Command& command);
Outcome RunUartHang(Session& session, const Command& command);
Outcome RunUartInQueue(Session& session, const Command& command);
Outcome RunUartClear(Session& session, const Command& command);
Outcome RunGpioFail(Session& session, const Command& command);
Outcome RunGpioHang(Session& session, const Command& command);
Outcome RunGpioClear(Session& session, const Command& command);
std::optional<std::string> PrepareHubDeny(const ParseContext& context, Args& args);
Outcome RunHubDeny(Session& session, const Command& command);
Outcome RunChipBaud(Session& session, const Command& command);
std::optional<std::string> PrepareChipReplay(const ParseContext& context, Args& args);
Outcome RunChipReplay(Session& session, const Command& command);
Outcome RunChipOff(Session& session, const Command& command);
Outcome RunChipOn(Session& session, const Command& command);
std::optional<std::string> PrepareComPortAdd(const ParseContext& context, Args& args);
Outcome RunComPortAdd(Session& session, const Command& command);
Outcome RunComPortRemove(Session& session, const Command& command);
Outcome RunComPortQueryRemove(Session& session, const Command& command);
Outcome RunExpectUartBaud(Session& session, const Command& command);
Outcome RunExpectUartSent(Session& session, const Command& command);
Outcome RunExpectUartInput(Session& session, const Command& command);
Outcome RunExpectUartCodes(Session& session, const Command& command);
Outcome RunExpectUartHandflow(Session& session, const Command& command);
Outcome RunExpectUartRx(Session& session, const Command& command);
Outcome RunExpectGpio(Session& session, const Command& command);
Outcome RunExpectChip(Session& session, const Command& command);

// ---------------------------------------------------------------- commands_io.cpp
// Cancels what is pending and closes every handle, as a program's exit does.
void CloseClients(Session& session);
std::optional<std::string> PrepareAsync(const ParseContext& context, Args& args);
std::optional<std::string> PrepareIoctl(const ParseContext& context, Args& args);
std::optional<std::string> PrepareWrite(const ParseContext& context, Args& args);
Outcome RunOpen(Session& session, const Command& command);
Outcome RunClose(Session& session, const Command& command);
Outcome RunRead(Session& session, const Command& command);
Outcome RunWrite(Session& session, const Command& command);
Outcome RunIoctl(Session& session, const Command& command);
Outcome RunChildIoctl(Session& session, const Command& command);
Outcome RunWait(Session& session, const Command& command);
Outcome RunCancel(Session& session, const Command& command);
Outcome RunExpectPending(Session& session, const Command& command);
Outcome RunAdvance(Session& session, const Command& command);
Outcome RunExpectElapsed(Session& session, const Command& command);
Outcome RunExpectNmea(Session& session, const Command& command);

// ---------------------------------------------------------------- commands_state.cpp
// The GPS-function child, or NULL while there is none.
WDFDEVICE ChildDevice(Session& session);
// The child's context record, or NULL while there is no child.
const PDO_EXTENSION* ChildExtension(Session& session);
Outcome RunExpectTarget(Session& session, const Command& command);
Outcome RunExpectIdle(Session& session, const Command& command);
std::optional<std::string> PrepareExpectChild(const ParseContext& context, Args& args);
Outcome RunExpectChild(Session& session, const Command& command);

}  // namespace vxa::tools
