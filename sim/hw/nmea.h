// NMEA 0183 text as the receiver chip speaks it: checksummed sentences, the
// sentences of one epoch of a fix, the built-in trajectory the chip follows,
// and the grouping of a recorded file into epochs for replay.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/host/exec.h"

namespace vxa::sim::hw::nmea {

// True for "$...*HH" (trailing CR LF allowed) whose checksum matches: HH,
// two hexadecimal digits, is the XOR of the characters between "$" and "*".
bool ChecksumValid(std::string_view sentence);

struct Satellite {
    int prn;
    int elevation;  // degrees
    int azimuth;    // degrees
    int snr;        // dB-Hz
};

struct Fix {
    Ticks utc;  // system time of the epoch, whole seconds
    double latitude;   // degrees, north positive
    double longitude;  // degrees, east positive
    double altitude;   // metres above mean sea level
    double speedKnots;
    double course;  // degrees true
    std::vector<Satellite> satellites;  // in view, highest first
    int used;                           // how many of the first are in the solution
};

// A smooth, believable path: a 500 m circle in ten minutes around a fixed
// point, altitude breathing by a few metres, ten satellites drifting slowly.
// The position depends only on the time, so a power cycle resumes the path.
Fix TrajectoryAt(Ticks utc);

// GGA, RMC, GSA and the GSV messages of one fix, one after the other.
std::string EpochText(const Fix& fix);

// The UTC time field of a sentence that carries one (GGA, RMC, GNS, ZDA, GST,
// GBS in field 1, GLL in field 5); nothing for others or an empty field.
std::optional<std::string> TimeField(std::string_view sentence);

// The lines of a recorded file, one epoch per group: a group ends where a
// sentence carries another time than the group's. Blank lines and lines
// that are not sentences are left out; line ends become CR LF.
std::vector<std::vector<std::string>> GroupEpochs(std::string_view text);

}  // namespace vxa::sim::hw::nmea
