// Where a platform call came from, captured by a defaulted argument so the
// driver's code needs no macro. (clang 14 lacks std::source_location.)
#pragma once

struct CallSite {
    const char* file;
    unsigned line;
    const char* function;

    static constexpr CallSite current(const char* file = __builtin_FILE(), unsigned line = __builtin_LINE(),
                                      const char* function = __builtin_FUNCTION())
    {
        return CallSite{file, line, function};
    }
    constexpr const char* file_name() const { return file; }
    constexpr unsigned line_number() const { return line; }
    constexpr const char* function_name() const { return function; }
};
