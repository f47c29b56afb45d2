/*
 * Cuts NMEA sentences out of a byte stream, checks them and turns the position ones into a fix.
 * NmeaStream gathers characters from '$' to the line feed and passes the line to
 * ParseNmeaSentence; what parses waits for Take, wrong checksums included. DecodeNmeaFix refuses
 * those and merges GGA and RMC into a fix the caller keeps, so one fix can gather what both say. A
 * missing or malformed number becomes an empty optional, or 0 for a count, rather than an error.
 */
#include "tools/nmea.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>

namespace vxa::tools {
namespace {

int HexDigit(char c)
{
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    return -1;
}

std::vector<std::string> Split(std::string_view text)
{
    // Empty parts are kept because fields are known by their position: "a,,b" gives three. Empty
    // text gives one empty part, so the result always has a front().
    std::vector<std::string> parts;
    while (true) {
        const size_t comma = text.find(',');
        parts.emplace_back(text.substr(0, comma));
        if (comma == std::string_view::npos) {
            return parts;
        }
        text.remove_prefix(comma + 1);
    }
}

std::optional<double> Number(std::string_view text)
{
    if (text.empty()) {
        return std::nullopt;
    }
    // strtod needs a terminating zero, which a view into a longer sentence lacks. It must also
    // consume the whole copy, so "12x" is refused.
    const std::string copy(text);
    char* end = nullptr;
    const double value = std::strtod(copy.c_str(), &end);
    if (end != copy.c_str() + copy.size() || !std::isfinite(value)) {
        return std::nullopt;
    }
    return value;
}

// A count or code field; one beyond what an int holds reads as absent.
int Integer(std::string_view text)
{
    const std::optional<double> value = Number(text);
    constexpr double lowest = std::numeric_limits<int>::min();
    constexpr double highest = std::numeric_limits<int>::max();
    // The range is checked before the cast, since converting a double that int cannot hold is
    // undefined behaviour. A fraction is cut off: 4.7 gives 4.
    return value && *value >= lowest && *value <= highest ? static_cast<int>(*value) : 0;
}

// "hhmmss.ss" -> "hh:mm:ss.ss"
std::string TimeOfDay(std::string_view text)
{
    // Text too short to split, such as an empty field, is passed on unchanged. "123519.00" becomes
    // "12:35:19.00".
    if (text.size() < 6) {
        return std::string(text);
    }
    return std::string(text.substr(0, 2)) + ":" + std::string(text.substr(2, 2)) + ":" + std::string(text.substr(4));
}

// "ddmmyy" -> "20yy-mm-dd"
std::string Date(std::string_view text)
{
    if (text.size() != 6) {
        return std::string(text);
    }
    return "20" + std::string(text.substr(4, 2)) + "-" + std::string(text.substr(2, 2)) + "-" +
           std::string(text.substr(0, 2));
}

const std::string& Field(const NmeaSentence& sentence, size_t index)
{
    // Static, so the reference returned outlives the call. Fields a short sentence lacks read as
    // empty, which spares the decoders a check of the count.
    static const std::string empty;
    return index < sentence.fields.size() ? sentence.fields[index] : empty;
}

void DecodeGga(const NmeaSentence& s, NmeaFix* fix)
{
    // Field numbers start after the address. Speed, course and date keep what an earlier RMC gave,
    // while an empty field here clears the value it stands for.
    fix->time = TimeOfDay(Field(s, 0));
    fix->latitude = NmeaCoordinate(Field(s, 1), Field(s, 2));
    fix->longitude = NmeaCoordinate(Field(s, 3), Field(s, 4));
    fix->quality = Integer(Field(s, 5));
    fix->satellites = Integer(Field(s, 6));
    fix->hdop = Number(Field(s, 7));
    fix->altitude = Number(Field(s, 8));
    fix->valid = fix->quality > 0;
}

void DecodeRmc(const NmeaSentence& s, NmeaFix* fix)
{
    fix->time = TimeOfDay(Field(s, 0));
    // DecodeGga sets valid too, so the flag speaks for whichever sentence was decoded last.
    fix->valid = Field(s, 1) == "A";
    fix->latitude = NmeaCoordinate(Field(s, 2), Field(s, 3));
    fix->longitude = NmeaCoordinate(Field(s, 4), Field(s, 5));
    fix->speedKnots = Number(Field(s, 6));
    fix->course = Number(Field(s, 7));
    fix->date = Date(Field(s, 8));
}

}  // namespace

unsigned char NmeaChecksum(std::string_view body)
{
    unsigned char sum = 0;
    for (char c : body) {
        sum ^= static_cast<unsigned char>(c);
    }
    return sum;
}

std::optional<NmeaSentence> ParseNmeaSentence(std::string_view text)
{
    const size_t star = text.rfind('*');
    // The star must have exactly two characters after it. The shortest text that passes has seven
    // characters, such as $GPX*00.
    if (text.size() < 7 || text.front() != '$' || star == std::string_view::npos || star + 3 != text.size()) {
        return std::nullopt;
    }
    const int high = HexDigit(text[star + 1]);
    const int low = HexDigit(text[star + 2]);
    if (high < 0 || low < 0) {
        return std::nullopt;
    }
    const std::string_view body = text.substr(1, star - 1);
    std::vector<std::string> parts = Split(body);
    const std::string& address = parts.front();
    // Three characters ensure that the type is not empty: GPGGA splits into GP and GGA, PVXA into
    // P and VXA.
    if (address.size() < 3) {
        return std::nullopt;
    }
    NmeaSentence sentence;
    sentence.text = std::string(text);
    // Proprietary addresses ("PVXA...") have no talker.
    const bool proprietary = address.front() == 'P';
    sentence.talker = proprietary ? "P" : address.substr(0, 2);
    sentence.type = proprietary ? address.substr(1) : address.substr(2);
    sentence.fields.assign(parts.begin() + 1, parts.end());
    sentence.checksumValid = NmeaChecksum(body) == (high << 4 | low);
    return sentence;
}

void NmeaStream::Feed(std::string_view bytes)
{
    for (char c : bytes) {
        // '$' starts afresh even inside a sentence, so a lost line end does not spoil the sentence
        // that follows.
        if (c == '$') {
            if (inSentence_) {
                // A new sentence began before the last one ended.
                skipped_ += line_.size();
            }
            line_.assign(1, c);
            inSentence_ = true;
        } else if (!inSentence_) {
            ++skipped_;
        } else if (c == '\n') {
            EndLine();
        } else if (c != '\r') {
            line_ += c;
        }
    }
}

void NmeaStream::EndLine()
{
    inSentence_ = false;
    std::optional<NmeaSentence> sentence = ParseNmeaSentence(line_);
    if (!sentence) {
        // The 1 is the line feed, which Feed does not store in line_.
        skipped_ += line_.size() + 1;
    } else {
        ++sentences_;
        badChecksums_ += sentence->checksumValid ? 0 : 1;
        ready_.push_back(std::move(*sentence));
    }
    line_.clear();
}

std::vector<NmeaSentence> NmeaStream::Take()
{
    std::vector<NmeaSentence> taken;
    // The swap leaves ready_ empty, so a sentence is handed out once.
    taken.swap(ready_);
    return taken;
}

std::optional<double> NmeaCoordinate(std::string_view value, std::string_view hemisphere)
{
    const size_t dot = value.find('.');
    // The two digits before the dot are whole minutes and those before them degrees, which suits
    // two-digit latitudes and three-digit longitudes alike. "4737.23" with N splits into 47 and
    // 37.23 and gives 47 + 37.23 / 60 = 47.6205.
    const size_t degreeDigits = (dot == std::string_view::npos ? value.size() : dot);
    if (degreeDigits < 3 || hemisphere.size() != 1) {
        return std::nullopt;
    }
    const std::optional<double> degrees = Number(value.substr(0, degreeDigits - 2));
    const std::optional<double> minutes = Number(value.substr(degreeDigits - 2));
    if (!degrees || !minutes || *minutes >= 60.0) {
        return std::nullopt;
    }
    const double magnitude = *degrees + *minutes / 60.0;
    switch (hemisphere.front()) {
    case 'N':
    case 'E':
        return magnitude;
    case 'S':
    case 'W':
        return -magnitude;
    default:
        return std::nullopt;
    }
}

bool DecodeNmeaFix(const NmeaSentence& sentence, NmeaFix* fix)
{
    // Whenever the result is false, *fix is left as it was.
    if (!sentence.checksumValid) {
        return false;
    }
    if (sentence.type == "GGA") {
        DecodeGga(sentence, fix);
        return true;
    }
    if (sentence.type == "RMC") {
        DecodeRmc(sentence, fix);
        return true;
    }
    return false;
}

std::string PositionText(const NmeaFix& fix)
{
    if (!fix.latitude || !fix.longitude) {
        return "no position";
    }
    char text[64];
    // The letter carries the sign, so the number is printed without it: a longitude of -122.3493
    // reads "122.34930 W".
    std::snprintf(text, sizeof(text), "%.5f %c, %.5f %c", std::fabs(*fix.latitude), *fix.latitude < 0 ? 'S' : 'N',
                  std::fabs(*fix.longitude), *fix.longitude < 0 ? 'W' : 'E');
    return text;
}

std::string FixQualityText(int quality)
{
    switch (quality) {
    case 0:
        return "no fix";
    case 1:
        return "GPS fix";
    case 2:
        return "DGPS fix";
    case 4:
        return "RTK fixed";
    case 5:
        return "RTK float";
    case 6:
        return "dead reckoning";
    default:
        return "fix quality " + std::to_string(quality);
    }
}

}  // namespace vxa::tools
