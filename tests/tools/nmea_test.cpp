/*
 * Checks the reading of NMEA 0183 text at three levels: one sentence split into address, fields
 * and checksum, sentences decoded into a position fix, and a byte stream cut back into sentences.
 * ParseNmeaSentence produces what DecodeNmeaFix consumes, and successive sentences fill the same
 * NmeaFix. NmeaStream sits in front and keeps an unfinished sentence between calls to Feed until
 * its end arrives.
 */
#include "tools/nmea.h"

#include <gtest/gtest.h>

namespace vxa::tools {
namespace {

constexpr char kGga[] = "$GPGGA,123519,4807.038,N,01131.000,E,1,08,0.9,545.4,M,46.9,M,,*47";
constexpr char kRmc[] = "$GPRMC,123519,A,4807.038,N,01131.000,E,022.4,084.4,230394,003.1,W*6A";

TEST(NmeaTest, ParsesAddressFieldsAndChecksum)
{
    const std::optional<NmeaSentence> gga = ParseNmeaSentence(kGga);
    ASSERT_TRUE(gga);
    EXPECT_EQ(gga->talker, "GP");
    EXPECT_EQ(gga->type, "GGA");
    // The two empty fields before the asterisk count as well: twelve filled ones and two empty
    // make 14.
    EXPECT_EQ(gga->fields.size(), 14u);
    EXPECT_TRUE(gga->checksumValid);

    std::string corrupted = kGga;
    // Index 10 is the 5 in 123519. The sentence keeps its form, so it still parses; only the
    // checksum flag tells of the damage.
    corrupted[10] = '9';
    const std::optional<NmeaSentence> bad = ParseNmeaSentence(corrupted);
    ASSERT_TRUE(bad);
    EXPECT_FALSE(bad->checksumValid);
}

TEST(NmeaTest, RejectsWhatIsNotASentence)
{
    // In order: empty text, no dollar sign, one checksum digit, digits that are not hex, an
    // address that is too short, and no checksum.
    for (const char* text : {"", "GPGGA,1*00", "$GPGGA,1*0", "$GPGGA,1*ZZ", "$G*00", "$GPGGA,1"}) {
        EXPECT_FALSE(ParseNmeaSentence(text)) << text;
    }
}

TEST(NmeaTest, DecodesGgaAndRmcIntoOneFix)
{
    NmeaFix fix;
    ASSERT_TRUE(DecodeNmeaFix(*ParseNmeaSentence(kGga), &fix));
    EXPECT_EQ(fix.time, "12:35:19");
    // 4807.038 means 48 degrees and 7.038 minutes: 48 + 7.038 / 60 = 48.1173.
    EXPECT_NEAR(*fix.latitude, 48.1173, 1e-4);
    EXPECT_NEAR(*fix.longitude, 11.516667, 1e-5);
    EXPECT_DOUBLE_EQ(*fix.altitude, 545.4);
    EXPECT_EQ(fix.quality, 1);
    EXPECT_EQ(fix.satellites, 8);
    EXPECT_TRUE(fix.valid);
    EXPECT_EQ(PositionText(fix), "48.11730 N, 11.51667 E");

    ASSERT_TRUE(DecodeNmeaFix(*ParseNmeaSentence(kRmc), &fix));
    EXPECT_DOUBLE_EQ(*fix.speedKnots, 22.4);
    EXPECT_DOUBLE_EQ(*fix.course, 84.4);
    // 230394 is day, month and year; the two-digit year is placed in the 2000s, so 94 gives 2094.
    EXPECT_EQ(fix.date, "2094-03-23");
    EXPECT_EQ(fix.satellites, 8);  // kept from the GGA
}

// A count beyond what an int holds is no count: it reads as absent, the way
// an empty field does.
TEST(NmeaTest, OutOfRangeIntegersReadAsAbsent)
{
    struct Case {
        const char* sentence;
        int quality;
        int satellites;
    };
    // The first row overflows the quality, the others the satellite count, the last by just one
    // beyond a 32-bit int. Decoding still succeeds, and the quality of 1 beside a bad count
    // survives.
    for (const Case& c : {Case{"$GPGGA,000000,,,,,99999999999999999999,,,,,,,*7A", 0, 0},
                          Case{"$GPGGA,000000,,,,,1,-99999999999999999999,,,,,,,*00", 1, 0},
                          Case{"$GPGGA,000000,,,,,1,2147483648,,,,,,,*00", 1, 0}}) {
        NmeaSentence parsed = *ParseNmeaSentence(c.sentence);
        parsed.checksumValid = true;  // only the fields matter here
        NmeaFix fix;
        ASSERT_TRUE(DecodeNmeaFix(parsed, &fix)) << c.sentence;
        EXPECT_EQ(fix.quality, c.quality) << c.sentence;
        EXPECT_EQ(fix.satellites, c.satellites) << c.sentence;
    }
}

TEST(NmeaTest, SouthAndWestAreNegative)
{
    // 33 + 52.1234 / 60 = 33.868723, negated for south. Below, a missing hemisphere, 60 minutes
    // and an empty number each give no coordinate.
    EXPECT_NEAR(*NmeaCoordinate("3352.1234", "S"), -33.868723, 1e-6);
    EXPECT_NEAR(*NmeaCoordinate("15112.3456", "W"), -151.205760, 1e-6);
    EXPECT_FALSE(NmeaCoordinate("4807.038", ""));
    EXPECT_FALSE(NmeaCoordinate("4860.000", "N"));
    EXPECT_FALSE(NmeaCoordinate("", "N"));
}

TEST(NmeaTest, StreamCutsSentencesAcrossReadsAndCountsDamage)
{
    const std::string stream = std::string("7,M,,*47\r\n") + kGga + "\r\n" + kRmc + "\r\n$GPGSA,A,3";
    NmeaStream reader;
    // Fed in small pieces, as short reads deliver it.
    for (size_t i = 0; i < stream.size(); i += 5) {
        reader.Feed(std::string_view(stream).substr(i, 5));
    }
    const std::vector<NmeaSentence> sentences = reader.Take();
    ASSERT_EQ(sentences.size(), 2u);
    EXPECT_EQ(sentences[0].text, kGga);
    EXPECT_EQ(sentences[1].text, kRmc);
    EXPECT_EQ(reader.SkippedBytes(), 10u);  // the tail of a sentence begun before the stream
    EXPECT_EQ(reader.Partial(), "$GPGSA,A,3");
    EXPECT_TRUE(reader.Take().empty());

    // This completes the partial sentence with a wrong checksum. It is counted as bad and also as
    // a sentence, the third, although the first two have been taken already.
    reader.Feed("*00\r\n");
    EXPECT_EQ(reader.BadChecksums(), 1u);
    EXPECT_EQ(reader.Sentences(), 3u);
}

}  // namespace
}  // namespace vxa::tools
