// The compiler's own date and time of this compilation.
#include "buildinfo.h"

extern const char BuildDate[] = __DATE__;
extern const char BuildTime[] = __TIME__;
