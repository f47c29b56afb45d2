/*
 * Turns a time into NMEA sentences, and recorded text back into epochs. TrajectoryAt computes a
 * fix from the time alone, and EpochText prints it by appending each sentence to one string, where
 * BeginSentence and EndSentence must bracket the body because the checksum covers what lies
 * between them. In the other direction GroupEpochs cuts text into lines and opens a new group when
 * TimeField, which reads through Field, reports another time. Nothing is kept between calls.
 */
#include "sim/hw/nmea.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>

namespace vxa::sim::hw::nmea {
namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr double kCentreLatitude = 47.3769;
constexpr double kCentreLongitude = 8.5417;
constexpr double kRadiusMetres = 500.0;
// A lap of 2 * pi * 500 m in 600 s makes 5.24 m/s, about 10.18 knots, the constant speed of every
// fix.
constexpr double kLapSeconds = 600.0;
constexpr double kMetresPerDegree = 111320.0;
constexpr double kKnotsPerMetreSecond = 1.943844;

struct SatelliteOrbit {
    int prn;
    double elevation;
    double azimuth;
    double phase;
};
// Base values that TrajectoryAt varies: elevation swings 5 degrees either way, and the phase, in
// radians, keeps the satellites out of step. The one at 9 degrees thus moves between 4 and 14.
constexpr SatelliteOrbit kOrbits[] = {
    {2, 62, 40, 0.0},   {5, 48, 295, 1.1},  {7, 71, 160, 2.3},  {9, 35, 110, 0.7},  {13, 22, 205, 1.9},
    {15, 55, 330, 2.8}, {18, 14, 75, 0.4},  {20, 40, 250, 1.5}, {26, 28, 15, 2.1},  {29, 9, 185, 3.0},
};

UCHAR Checksum(std::string_view body)
{
    UCHAR sum = 0;
    for (char c : body) {
        sum ^= static_cast<UCHAR>(c);
    }
    return sum;
}

// The text appenders below write what printf's "%0*d" and "%0*.*f" would,
// without its format parsing: an epoch is formatted every second.
void AppendPadded(std::string& text, std::string_view digits, int width)
{
    // The sign counts towards the width and goes before the zeros: "-5" at width 3 becomes "-05",
    // not "0-5".
    if (!digits.empty() && digits[0] == '-') {
        text += '-';
        digits.remove_prefix(1);
        --width;
    }
    if (static_cast<int>(digits.size()) < width) {
        text.append(static_cast<size_t>(width) - digits.size(), '0');
    }
    text += digits;
}

void AppendInteger(std::string& text, int value, int width = 0)
{
    // An int needs at most 11 characters with its sign, so to_chars has room and its error code is
    // not looked at.
    char digits[16];
    const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
    AppendPadded(text, std::string_view(digits, static_cast<size_t>(end - digits)), width);
}

void AppendIntegerField(std::string& text, int value, int width)
{
    text += ',';
    AppendInteger(text, value, width);
}

// Rounded as printf rounds: to_chars with a precision is specified to match it.
void AppendFixed(std::string& text, double value, int decimals, int width = 0)
{
    char digits[64];
    const auto end = std::to_chars(digits, digits + sizeof digits, value, std::chars_format::fixed, decimals).ptr;
    AppendPadded(text, std::string_view(digits, static_cast<size_t>(end - digits)), width);
}

// Writes degrees and minutes run together, then the hemisphere: 47.3769 with two degree digits is
// 47 and 0.3769 * 60 = 22.614, so "4722.6140,N". The sign survives only in the letter, and zero
// takes the positive one.
void AppendAngle(std::string& text, double degrees, int degreeDigits, char positive, char negative)
{
    const char hemisphere = degrees < 0 ? negative : positive;
    degrees = std::fabs(degrees);
    int whole = static_cast<int>(degrees);
    double minutes = (degrees - whole) * 60.0;
    // Carries into the degrees: 46.9999999 leaves 59.999994 minutes, which becomes 47 degrees and
    // 00.0000.
    if (minutes >= 59.99995) {  // would print as 60.0000
        minutes = 0;
        ++whole;
    }
    AppendInteger(text, whole, degreeDigits);
    // Width 7 is two digits, the point and four decimals, so 2.5 minutes is written "02.5000".
    AppendFixed(text, minutes, 4, 7);
    text += ',';
    text += hemisphere;
}

// A sentence is appended in place: Begin writes "$", the caller its body,
// End the checksum of the body and the line end.
size_t BeginSentence(std::string& text)
{
    text += '$';
    // An offset rather than a pointer, since the string may move its buffer while the body grows.
    return text.size();
}

void EndSentence(std::string& text, size_t body)
{
    constexpr char kHex[] = "0123456789ABCDEF";
    // Must be taken before the "*" is appended, as the view runs to the end of the text.
    const UCHAR sum = Checksum(std::string_view(text).substr(body));
    text += '*';
    text += kHex[sum >> 4];
    text += kHex[sum & 0xF];
    text += "\r\n";
}

// Field 0 is the address with its "$". The checksum is cut off first so that it does not stick to
// the last field. A field that is missing and one that is empty both give an empty string.
std::string Field(std::string_view sentence, size_t index)
{
    const size_t star = sentence.find('*');
    std::string_view body = sentence.substr(0, star);
    size_t start = 0;
    for (size_t i = 0; i < index; ++i) {
        start = body.find(',', start);
        if (start == std::string_view::npos) {
            return {};
        }
        ++start;
    }
    const size_t end = body.find(',', start);
    return std::string(body.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
}

}  // namespace

bool ChecksumValid(std::string_view sentence)
{
    while (!sentence.empty() && (sentence.back() == '\n' || sentence.back() == '\r')) {
        sentence.remove_suffix(1);
    }
    const size_t star = sentence.rfind('*');
    // The "*" must stand third from the end, leaving two characters for the checksum; the shortest
    // sentence accepted is "$*00", whose empty body XORs to 0. The leading "$" puts the star at 1
    // or later, so star - 1 below cannot wrap.
    if (sentence.size() < 4 || sentence[0] != '$' || star == std::string_view::npos || star + 3 != sentence.size()) {
        return false;
    }
    unsigned expected = 0;
    // Copied into a string because sscanf needs a terminator, which a view does not promise. %X
    // takes both letter cases.
    if (std::sscanf(std::string(sentence.substr(star + 1)).c_str(), "%2X", &expected) != 1) {
        return false;
    }
    return Checksum(sentence.substr(1, star - 1)) == expected;
}

Fix TrajectoryAt(Ticks utc)
{
    // The integer division drops the fraction, so any two times within one second give the same
    // position.
    const double seconds = static_cast<double>(utc / kTicksPerSecond);
    const double omega = 2 * kPi / kLapSeconds;
    // The angle runs clockwise from north: at 0 s the chip is 500 m north of the centre heading
    // east, at 150 s it is 500 m east heading south.
    const double theta = std::fmod(seconds, kLapSeconds) * omega;
    const double east = kRadiusMetres * std::sin(theta);
    const double north = kRadiusMetres * std::cos(theta);
    const double velocityEast = kRadiusMetres * omega * std::cos(theta);
    const double velocityNorth = -kRadiusMetres * omega * std::sin(theta);

    Fix fix{};
    fix.utc = utc;
    fix.latitude = kCentreLatitude + north / kMetresPerDegree;
    // A degree of longitude shrinks with the cosine of the latitude; without this factor the
    // circle would be squeezed from east to west.
    fix.longitude = kCentreLongitude + east / (kMetresPerDegree * std::cos(kCentreLatitude * kPi / 180));
    fix.altitude = 410.0 + 3.0 * std::sin(theta * 2);
    fix.speedKnots = kRadiusMetres * omega * kKnotsPerMetreSecond;
    // East before north makes atan2 measure clockwise from north, as a compass does. Its range is
    // -180 to 180, so the -90 found half a lap in becomes 270.
    double course = std::atan2(velocityEast, velocityNorth) * 180 / kPi;
    fix.course = course < 0 ? course + 360 : course;

    const double hours = seconds / 3600.0;
    for (const SatelliteOrbit& orbit : kOrbits) {
        const int elevation = static_cast<int>(std::lround(orbit.elevation + 5 * std::sin(hours + orbit.phase)));
        const int azimuth = static_cast<int>(std::lround(std::fmod(orbit.azimuth + hours * 15, 360.0)));
        // Signal strength follows height: 62 degrees gives 24 + 62 / 3 = 44.
        fix.satellites.push_back({orbit.prn, std::clamp(elevation, 1, 89), azimuth, 24 + elevation / 3});
    }
    // The order decides which satellites count as used, since EpochText takes them from the front.
    // The stable sort leaves equal elevations in table order.
    std::stable_sort(fix.satellites.begin(), fix.satellites.end(),
                     [](const Satellite& a, const Satellite& b) { return a.elevation > b.elevation; });
    fix.used = 8;
    return fix;
}

std::string EpochText(const Fix& fix)
{
    const CalendarTime time = SplitTime(fix.utc);
    std::string clock;
    AppendInteger(clock, time.hour, 2);
    AppendInteger(clock, time.minute, 2);
    AppendInteger(clock, time.second, 2);
    clock += ".00";
    std::string position;
    AppendAngle(position, fix.latitude, 2, 'N', 'S');
    position += ',';
    AppendAngle(position, fix.longitude, 3, 'E', 'W');

    std::string text;
    text.reserve(512);  // a whole epoch: GGA, RMC, GSA and three GSV come to about 380
    size_t body = BeginSentence(text);
    text += "GPGGA,";
    text += clock;
    text += ',';
    text += position;
    text += ",1,";
    AppendInteger(text, fix.used, 2);
    text += ",0.9,";
    AppendFixed(text, fix.altitude, 1);
    text += ",M,47.9,M,,";
    EndSentence(text, body);

    body = BeginSentence(text);
    text += "GPRMC,";
    text += clock;
    text += ",A,";
    text += position;
    text += ',';
    AppendFixed(text, fix.speedKnots, 2);
    text += ',';
    AppendFixed(text, fix.course, 1);
    text += ',';
    AppendInteger(text, time.day, 2);
    AppendInteger(text, time.month, 2);
    AppendInteger(text, time.year % 100, 2);
    text += ",,,A";
    EndSentence(text, body);

    body = BeginSentence(text);
    text += "GPGSA,A,3";
    for (int i = 0; i < 12; ++i) {
        text += ',';
        // An unused slot keeps its comma, so the fields after the twelve stay in place. Both
        // bounds are needed because used may exceed the number of satellites listed.
        if (i < fix.used && i < static_cast<int>(fix.satellites.size())) {
            AppendInteger(text, fix.satellites[i].prn, 2);
        }
    }
    text += ",1.6,0.9,1.3";
    EndSentence(text, body);

    const int inView = static_cast<int>(fix.satellites.size());
    // Rounds up to four satellites a message: ten give 13 / 4 = 3 messages holding 4, 4 and 2.
    // With none in view no GSV is written.
    const int messages = (inView + 3) / 4;
    for (int message = 0; message < messages; ++message) {
        body = BeginSentence(text);
        text += "GPGSV,";
        AppendInteger(text, messages);
        text += ',';
        AppendInteger(text, message + 1);
        text += ',';
        AppendInteger(text, inView, 2);
        for (int i = message * 4; i < std::min(inView, message * 4 + 4); ++i) {
            const Satellite& s = fix.satellites[i];
            AppendIntegerField(text, s.prn, 2);
            AppendIntegerField(text, s.elevation, 2);
            AppendIntegerField(text, s.azimuth, 3);
            AppendIntegerField(text, s.snr, 2);
        }
        EndSentence(text, body);
    }
    return text;
}

std::optional<std::string> TimeField(std::string_view sentence)
{
    const std::string address = Field(sentence, 0);
    if (address.size() < 4) {
        return std::nullopt;
    }
    // Only the last three characters count, so "$GPGGA" and "$GNGGA" are treated alike.
    const std::string type = address.substr(address.size() - 3);
    size_t index;
    if (type == "GGA" || type == "RMC" || type == "GNS" || type == "ZDA" || type == "GST" || type == "GBS") {
        index = 1;
    } else if (type == "GLL") {
        index = 5;
    } else {
        return std::nullopt;
    }
    std::string field = Field(sentence, index);
    if (field.empty()) {
        return std::nullopt;
    }
    return field;
}

std::vector<std::vector<std::string>> GroupEpochs(std::string_view text)
{
    std::vector<std::vector<std::string>> epochs;
    std::optional<std::string> epochTime;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string_view::npos) {
            end = text.size();
        }
        std::string_view line = text.substr(start, end - start);
        // After a last line without "\n" this lies one past the size, which ends the loop.
        start = end + 1;
        while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t')) {
            line.remove_suffix(1);
        }
        if (line.empty() || (line[0] != '$' && line[0] != '!')) {
            continue;
        }
        const std::optional<std::string> time = TimeField(line);
        // Only two known, differing times open a new group, so an untimed sentence such as GSA
        // joins the one before it: GGA 120000, GSA, RMC 120000, GGA 120001 gives groups of three
        // and one. Times are compared as text, so "120000" and "120000.00" differ.
        if (epochs.empty() || (time && epochTime && *time != *epochTime)) {
            epochs.emplace_back();
            epochTime.reset();
        }
        // A group opened by untimed sentences takes the first time that follows.
        if (time && !epochTime) {
            epochTime = time;
        }
        epochs.back().push_back(std::string(line) + "\r\n");
    }
    return epochs;
}

}  // namespace vxa::sim::hw::nmea
