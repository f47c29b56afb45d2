// The registry as the machine is installed, and the pieces of the
// platform's own `reg` syntax scripts use to change it: key names (full
// paths or the aliases DEVICE, PARAMETERS, RADIO) and typed value data.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/host/registry.h"
#include "sim/board.h"

namespace vxa::sim {

inline constexpr char16_t kServiceRegistryPath[] = u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\vxagnss";
inline constexpr char kServiceKeyPath[] = "\\Registry\\Machine\\System\\CurrentControlSet\\Services\\vxagnss";
inline constexpr char kParametersKeyPath[] =
    "\\Registry\\Machine\\System\\CurrentControlSet\\Services\\vxagnss\\Parameters";
inline constexpr char kRadioKeyPath[] =
    "\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Control\\RadioManagement\\Misc\\VxaGnssRadioManager\\Location\\HAL";

// A fresh installation: the receiver's (empty) hardware key, the service key
// with an empty Parameters subkey. The radio-management key is not there
// until something adds it.
void InstallRegistry(RegistryStore& registry, const Board& board);

// Resolves KEY as scripts write it: "HKLM\...", "HKEY_LOCAL_MACHINE\...",
// "\Registry\Machine\..." or an alias (case-insensitive), either optionally
// followed by "\subkey...". Returns an error text, or nothing with *path set.
std::optional<std::string> ResolveKey(std::string_view key, const Board& board, std::string* path);

// Builds a value from a type name (REG_SZ, REG_EXPAND_SZ, REG_MULTI_SZ,
// REG_DWORD, REG_QWORD, REG_BINARY, REG_NONE) and its data as `reg add /d`
// takes it: strings as they are, multi-string items separated by "\0",
// numbers in decimal or 0x hexadecimal, bytes as hex digits. Returns an error
// text, or nothing with *value set.
std::optional<std::string> ParseRegData(std::string_view type, std::string_view data, RegistryValue* value);

// True for the types whose data is bytes (REG_BINARY, REG_NONE).
bool IsByteType(std::string_view type);

// The `reg` operations. Adding creates the key and its parents (a value
// given without data is an empty REG_SZ); denying creates the key if needed;
// deleting something that is not there is an error, returned as text.
void CreateKeyWithParents(RegistryStore& registry, const std::string& path);
void RegAdd(RegistryStore& registry, const std::string& path, const std::optional<std::string>& name,
            const std::optional<RegistryValue>& value);
std::optional<std::string> RegDelete(RegistryStore& registry, const std::string& path,
                                     const std::optional<std::string>& name);
void RegDeny(RegistryStore& registry, const std::string& path);

}  // namespace vxa::sim
