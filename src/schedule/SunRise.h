#pragma once

#include <ctime>

// The altitude of the sun's upper limb that counts as rise and set.
enum TwilightType {
    TWILIGHT_NONE = 0,         // apparent horizon, -0.833 degrees
    TWILIGHT_CIVIL = 1,        // -6 degrees
    TWILIGHT_NAUTICAL = 2,     // -12 degrees
    TWILIGHT_ASTRONOMICAL = 3, // -18 degrees
};

// Right ascension and declination of the sun, in radians.
struct skyCoordinates {
    double RA = 0.0;
    double declination = 0.0;
};

// The sun's rise and set events nearest to a moment, from low-precision solar
// coordinates sampled hourly over the 24 hours centred on it, with a
// quadratic fit of the altitude inside the hour in which it crosses.
// Precise to a minute or so, which is all a show schedule needs.
class SunRise {
public:
    // Latitude and longitude in degrees (north and east positive).
    void calculate(double latitude, double longitude, time_t t, TwilightType kind = TWILIGHT_NONE);

    time_t queryTime = 0;
    time_t riseTime = 0; // 0 when there is no rise in the window
    time_t setTime = 0;  // 0 when there is no set in the window
    float riseAzimuth = 0.0f;
    float setAzimuth = 0.0f;
    bool hasRise = false;
    bool hasSet = false;
    bool isVisible = false;

    // t: days since 2000-01-01 12:00 UTC.
    static skyCoordinates sun(double t);
    // Quadratic through f0, f1, f2 at the start, middle and end, at fraction p.
    static double interpolate(double f0, double f1, double f2, double p);
    static double julianDate(time_t t);
    // Degrees, 0 to 360.
    static double localSiderealTime(double days, double longitude);

private:
    void initClass();
    void testSunRiseSet(int k, double offsetDays, double latitude, double longitude, const skyCoordinates& start,
                        const skyCoordinates& end, TwilightType kind);
};
