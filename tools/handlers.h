// The handlers behind the command table, by file. Internal to tools/.
#pragma once

#include "tools/commands.h"

namespace vxa::tools {

// A command's two steps (RunFn and PrepareFn point at them): each handler
// below is declared by its step.
using RunStep = Outcome(Session& session, const Command& command);
using PrepareStep = std::optional<std::string>(const ParseContext& context, Args& args);

// ---------------------------------------------------------------- commands_setup.cpp
RunStep RunOsVersion;
RunStep RunOsWithoutRtlGetVersion;
RunStep RunNode;
PrepareStep PrepareRegAdd;
RunStep RunRegAdd;
PrepareStep PrepareRegKey;
PrepareStep PrepareRegDelete;
RunStep RunRegDelete;
RunStep RunRegDeny;
PrepareStep PrepareRegImport;
RunStep RunRegImport;
PrepareStep PrepareFail;
RunStep RunFail;
PrepareStep PrepareTraceEnable;
RunStep RunTraceEnable;
RunStep RunTracePrint;

// ---------------------------------------------------------------- commands_pnp.cpp
RunStep RunLoad;
RunStep RunAdd;
RunStep RunUnload;
RunStep RunStart;
RunStep RunStop;
RunStep RunRemove;
RunStep RunSurpriseRemove;
RunStep RunSleep;
RunStep RunHibernate;
RunStep RunShutdown;
RunStep RunIdle;
RunStep RunWake;
RunStep RunSensor;

// ---------------------------------------------------------------- commands_check.cpp
RunStep RunDt;
PrepareStep PrepareExpectFdo;
RunStep RunExpectFdo;
RunStep RunExpectDbgPrint;
RunStep RunExpectNoDbgPrint;
RunStep RunExpectTrace;
RunStep RunExpectNoTrace;
RunStep RunExpectLeaks;

// ---------------------------------------------------------------- commands_hw.cpp
PrepareStep PrepareCodeArgument;
PrepareStep PrepareCodeList;
PrepareStep PrepareDataArgument;
PrepareStep PrepareCodeAndData;
PrepareStep PrepareResource;
RunStep RunResource;
PrepareStep PrepareUartRates;
RunStep RunUartRates;
RunStep RunUartBaud;
RunStep RunUartFail;
RunStep RunUartFailAfter;
RunStep RunUartHang;
RunStep RunUartInQueue;
RunStep RunUartClear;
PrepareStep PreparePercent;
RunStep RunUartInline;
RunStep RunGpioInline;
RunStep RunGpioFail;
RunStep RunGpioHang;
RunStep RunGpioClear;
PrepareStep PrepareHubDeny;
RunStep RunHubDeny;
RunStep RunChipBaud;
PrepareStep PrepareChipReplay;
RunStep RunChipReplay;
RunStep RunChipOff;
RunStep RunChipOn;
PrepareStep PrepareComPortAdd;
RunStep RunComPortAdd;
RunStep RunComPortRemove;
RunStep RunComPortQueryRemove;
RunStep RunExpectUartBaud;
RunStep RunExpectUartSent;
RunStep RunExpectUartInput;
RunStep RunExpectUartCodes;
RunStep RunExpectUartHandflow;
RunStep RunExpectUartRx;
RunStep RunExpectGpio;
RunStep RunExpectChip;

// ---------------------------------------------------------------- commands_io.cpp
// Cancels what is pending and closes every handle, as a program's exit does.
void CloseClients(Session& session);
PrepareStep PrepareAsync;
PrepareStep PrepareIoctl;
PrepareStep PrepareRead;
PrepareStep PrepareWrite;
RunStep RunOpen;
RunStep RunClose;
RunStep RunRead;
RunStep RunWrite;
RunStep RunIoctl;
RunStep RunChildIoctl;
RunStep RunWait;
RunStep RunCancel;
RunStep RunExpectPending;
RunStep RunAdvance;
RunStep RunExpectElapsed;
RunStep RunExpectNmea;

// ---------------------------------------------------------------- commands_state.cpp
// The GPS-function child, or NULL while there is none.
WDFDEVICE ChildDevice(Session& session);
// The child's context record, or NULL while there is no child.
const PDO_EXTENSION* ChildExtension(Session& session);
RunStep RunExpectTarget;
RunStep RunExpectIdle;
PrepareStep PrepareExpectChild;
RunStep RunExpectChild;

}  // namespace vxa::tools
