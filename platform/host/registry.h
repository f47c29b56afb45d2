// The machine's registry: keys by full path (case-insensitive, under
// \Registry\Machine), typed values, and keys that refuse to open.
// Thread-safety: all members lock the store.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/ntkernel.h"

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
    // The key's values in name order (names as written), and the names of
    // its direct subkeys; empty for a missing key.
    std::vector<std::pair<std::string, RegistryValue>> Values(const std::string& path) const;
    std::vector<std::string> SubKeys(const std::string& path) const;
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
    // Returns an error text naming the line on failure. A file with an error
    // changes nothing. UTF-16LE files (with their byte-order mark) are read too.
    std::optional<std::string> ImportRegText(const std::string& text);

private:
    struct Key {
        std::string path;  // as first written
        std::map<std::string, std::pair<std::string, RegistryValue>> values;  // lower name -> (name, value)
        bool denied = false;
    };
    Key& CreateKeyLocked(const std::string& normalized);
    mutable std::mutex mutex_;
    std::map<std::string, Key> keys_;  // lower-case normalised path -> key
};

// Kernel handles of open registry keys (ZwClose, ZwQueryValueKey and the
// routines that open keys by handle). A handle names a key by path; a key
// deleted while open makes queries through the handle fail.
// Thread-safety: all members lock the table.
class KeyHandleTable {
public:
    // site: where the driver opened it, for the leak report at unload.
    HANDLE Open(const std::string& path, ACCESS_MASK access, std::string site);
    std::optional<std::string> PathOf(HANDLE handle) const;
    bool Close(HANDLE handle);
    std::vector<std::string> OpenKeys() const;  // paths of the handles still open
    struct Leftover {
        HANDLE handle;
        std::string path;
        std::string site;
    };
    std::vector<Leftover> Leftovers() const;

private:
    struct OpenKey {
        std::string path;
        ACCESS_MASK access;
        std::string site;
    };
    mutable std::mutex mutex_;
    std::map<ULONG_PTR, OpenKey> handles_;
    ULONG_PTR next_ = 0x80000004;
};

}  // namespace vxa
