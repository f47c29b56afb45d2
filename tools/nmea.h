// NMEA 0183 as a GNSS client reads it: sentences cut out of a byte stream,
// their checksums checked, and the position sentences decoded (GGA: fix,
// satellites, altitude; RMC: validity, speed, course, date).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vxa::tools {

struct NmeaSentence {
    std::string text;                 // "$GPGGA,...*47", without CR LF
    std::string talker;               // "GP"
    std::string type;                 // "GGA"
    std::vector<std::string> fields;  // after the address, before the checksum
    bool checksumValid = false;
};

// "$<address>,<fields>*<two hex digits>"; nothing when the text has not
// that shape at all. A shape with a wrong checksum parses, marked invalid.
std::optional<NmeaSentence> ParseNmeaSentence(std::string_view text);
// The XOR of the characters between '$' and '*'.
unsigned char NmeaChecksum(std::string_view body);

// Cuts sentences out of bytes as they arrive, across read boundaries.
// Bytes before the first '$' (a stream joined mid-sentence) are skipped and
// counted; so are lines that are not sentences.
class NmeaStream {
public:
    void Feed(std::string_view bytes);
    // The sentences completed since the last call.
    std::vector<NmeaSentence> Take();

    size_t Sentences() const { return sentences_; }
    size_t BadChecksums() const { return badChecksums_; }
    size_t SkippedBytes() const { return skipped_; }
    // Characters of a sentence not yet ended by CR LF.
    const std::string& Partial() const { return line_; }

private:
    void EndLine();

    std::string line_;
    bool inSentence_ = false;
    std::vector<NmeaSentence> ready_;
    size_t sentences_ = 0;
    size_t badChecksums_ = 0;
    size_t skipped_ = 0;
};

struct NmeaFix {
    std::string time;               // "hh:mm:ss.ss" UTC
    std::optional<double> latitude;   // degrees, north positive
    std::optional<double> longitude;  // degrees, east positive
    std::optional<double> altitude;   // metres above mean sea level (GGA)
    int quality = 0;                  // GGA fix quality: 0 none, 1 GPS, 2 DGPS, ...
    int satellites = 0;               // GGA satellites in use
    std::optional<double> hdop;       // GGA
    bool valid = false;               // RMC status A, or GGA quality above 0
    std::optional<double> speedKnots; // RMC
    std::optional<double> course;     // RMC, degrees true
    std::string date;                 // RMC "dd.mm.yy" shown as "20yy-mm-dd"
};

// Merges what a GGA or RMC sentence says into *fix; false for other types
// or a sentence whose checksum is wrong.
bool DecodeNmeaFix(const NmeaSentence& sentence, NmeaFix* fix);

// "ddmm.mmmm" with its hemisphere letter as signed degrees.
std::optional<double> NmeaCoordinate(std::string_view value, std::string_view hemisphere);

// "47.6205 N, 122.3493 W".
std::string PositionText(const NmeaFix& fix);
// "GPS fix", "DGPS fix", "no fix", ...
std::string FixQualityText(int quality);

}  // namespace vxa::tools
