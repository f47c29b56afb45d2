// The machine's registry: keys by full path (case-insensitive, under
// \Registry\Machine), typed values, and keys that refuse to open.
// Thread-safety: all members lock the store.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/ntdef.h"

namespace vxa {

struct RegistryValue {
    ULONG type = 0;
    std::vector<UCHAR> data;  // raw bytes as stored (strings as UTF-16LE with terminators)
};

class RegistryStore {
public:
    // Paths: "\Registry\Machine\..." or "HKLM\..." (normalised to the former).
    static std::string Normalize(const std::string& path);

    void CreateKey(const std::string& path);
    void DeleteKey(const std::string& path);  // with its subkeys
    bool KeyExists(const std::string& path) const;
    void SetValue(const std::string& path, const std::string& name, RegistryValue value);
    void DeleteValue(const std::string& path, const std::string& name);
    std::optional<RegistryValue> GetValue(const std::string& path, const std::string& name) const;
    // A denied key exists but every open of it fails with STATUS_ACCESS_DENIED.
    void Deny(const std::string& path);
    // STATUS_SUCCESS, STATUS_OBJECT_NAME_NOT_FOUND or STATUS_ACCESS_DENIED.
    NTSTATUS CheckOpen(const std::string& path) const;

    // Helpers that build values.
    static RegistryValue String(const std::u16string& text, ULONG type = 1 /*REG_SZ*/);
    static RegistryValue MultiString(const std::vector<std::u16string>& items);
    static RegistryValue Dword(ULONG value);
    static RegistryValue Binary(std::vector<UCHAR> bytes);

    // Imports a .reg file ("Windows Registry Editor Version 5.00" or "REGEDIT4"):
    // [key], [-key], "name"="text", "name"=dword:, hex:, hex(7):, hex(2):, "name"=-, @.
    // Returns an error text naming the line on failure.
    std::optional<std::string> ImportRegText(const std::string& text);

private:
    struct Key {
        std::map<std::string, std::pair<std::string, RegistryValue>> values;  // lower name -> (name, value)
        bool denied = false;
    };
    mutable std::mutex mutex_;
    std::map<std::string, Key> keys_;  // lower-case normalised path -> key
};

}  // namespace vxa
