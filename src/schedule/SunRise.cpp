/*
 * Finds when the sun crosses a chosen altitude in the 24 hours around a moment, and whether it is
 * above that altitude at the moment itself. calculate clears the object, takes the sun's position
 * at the start, middle and end of the window, and hands testSunRiseSet one hour at a time. That
 * method writes its findings into the public members and reads back what earlier hours left there,
 * so the hours must run in order.
 */
#include "SunRise.h"

#include <cmath>

namespace {

constexpr double PI = 3.14159265358979323846;
constexpr double TWO_PI = 2.0 * PI;
constexpr double DEG_TO_RAD = PI / 180.0;
// Radians of hour angle per clock hour.
constexpr double K1 = 15.0 * 1.0027379 * DEG_TO_RAD;

double frac(double x) {
    return x - std::floor(x);
}

// Sine of the altitude that counts as the horizon for the kind.
double horizonSine(TwilightType kind) {
    // These are sines of the angle below the horizon, hence positive (civil is sin 6° = 0.1045);
    // testSunRiseSet negates them.
    switch (kind) {
    case TWILIGHT_CIVIL:
        return 0.10452846326765355;
    case TWILIGHT_NAUTICAL:
        return 0.20791169081775934;
    case TWILIGHT_ASTRONOMICAL:
        return 0.30901699437494734;
    default:
        return 0.014538080502496963;
    }
}

bool before(time_t a, time_t b) {
    return a < b;
}

} // namespace

void SunRise::initClass() {
    queryTime = 0;
    riseTime = 0;
    setTime = 0;
    riseAzimuth = 0.0f;
    setAzimuth = 0.0f;
    hasRise = false;
    hasSet = false;
    isVisible = false;
}

double SunRise::julianDate(time_t t) {
    // 2440587.5 is the Julian date of the Unix epoch: 946728000 s is 10957.5 days, which gives
    // 2451545.0, the zero of sun()'s day count.
    return (double)t / 86400.0 + 2440587.5;
}

double SunRise::interpolate(double f0, double f1, double f2, double p) {
    // The curve passes through all three values: with 0, 1 and 4, a is 1 and b is 2, so p = 0.5
    // gives 1 and p = 1 gives 4.
    double a = f1 - f0;
    double b = f2 - f1 - a;
    return f0 + p * (2 * a + (2 * p - 1) * b);
}

double SunRise::localSiderealTime(double days, double longitude) {
    // Days count from noon, so the distance to the nearest whole day is the time from noon; adding
    // 12 hours makes it the time of day.
    double x = (longitude + 15.0 * (6.697374558 + 0.06570982441908 * days + (days - std::rint(days)) * 24 + 12 +
                                    0.000026 * (days / 36525) * (days / 36525))) /
               360.0;
    return 360.0 * frac(x);
}

skyCoordinates SunRise::sun(double t) {
    double T = t / 36525 + 1;
    double L = TWO_PI * frac(0.779072 + 0.00273790931 * t);
    double G = TWO_PI * frac(0.993126 + 0.0027377785 * t);
    double V = 0.39785 * std::sin(L) - 0.01 * std::sin(L - G) + 0.00333 * std::sin(L + G) - 0.00021 * T * std::sin(L);
    double U = 1 - 0.03349 * std::cos(G) - 0.00014 * std::cos(2 * L) + 0.00008 * std::cos(L);
    double W = -0.0001 - 0.04129 * std::sin(2 * L) + 0.03211 * std::sin(G) + 0.00104 * std::sin(2 * L - G) -
               0.00035 * std::sin(2 * L + G) - 0.00008 * T * std::sin(G);
    skyCoordinates c;
    double s = W / std::sqrt(U - V * V);
    // atan(s / sqrt(1 - s * s)) is the arcsine of s. L is reduced to one turn, so RA can drop by a
    // whole turn between two samples.
    c.RA = L + std::atan(s / std::sqrt(1 - s * s));
    s = V / std::sqrt(U);
    c.declination = std::atan(s / std::sqrt(1 - s * s));
    return c;
}

void SunRise::calculate(double latitude, double longitude, time_t t, TwilightType kind) {
    initClass();
    // Set after initClass, which zeroes it, and before the loop, since testSunRiseSet measures
    // event times from it.
    queryTime = t;
    // The window starts 12 hours before the moment.
    double offsetDays = julianDate(t) - 2451545.0 - 0.5;

    skyCoordinates p0 = sun(offsetDays);
    skyCoordinates p1 = sun(offsetDays + 0.5);
    skyCoordinates p2 = sun(offsetDays + 1);
    // Interpolation needs an RA that keeps rising: 6.27 followed by 0.01 becomes 6.27 and 6.29. p2
    // is compared with the corrected p1, so a wrap in the first half day lifts both.
    if (p1.RA <= p0.RA) {
        p1.RA += TWO_PI;
    }
    if (p2.RA <= p1.RA) {
        p2.RA += TWO_PI;
    }

    skyCoordinates start = p0;
    for (int k = 0; k < 24; k++) {
        float p = (float)(k + 1) / 24.0f;
        skyCoordinates end;
        end.RA = interpolate(p0.RA, p1.RA, p2.RA, p);
        end.declination = interpolate(p0.declination, p1.declination, p2.declination, p);
        testSunRiseSet(k, offsetDays, latitude, longitude, start, end, kind);
        start = end;
    }
}

void SunRise::testSunRiseSet(int k, double offsetDays, double latitude, double longitude, const skyCoordinates& start,
                             const skyCoordinates& end, TwilightType kind) {
    double theta = localSiderealTime(offsetDays, longitude) * DEG_TO_RAD;
    // theta belongs to the window's start in every call; k * K1 moves it on to hour k.
    double h0 = theta - start.RA + k * K1;
    double h2 = theta - end.RA + k * K1 + K1;
    double h1 = (h0 + h2) / 2;
    double d1 = (start.declination + end.declination) / 2;

    double sinLat = std::sin(latitude * DEG_TO_RAD);
    double cosLat = std::cos(latitude * DEG_TO_RAD);
    double z = -horizonSine(kind);

    double y0 = sinLat * std::sin(start.declination) + cosLat * std::cos(start.declination) * std::cos(h0) - z;
    double y2 = sinLat * std::sin(end.declination) + cosLat * std::cos(end.declination) * std::cos(h2) - z;

    if ((y0 < 0) != (y2 < 0)) {
        double y1 = sinLat * std::sin(d1) + cosLat * std::cos(d1) * std::cos(h1) - z;
        // Parabola a*e*e + b*e + y0 through y0, y1 and y2 at e = 0, 0.5 and 1. The ends differ in
        // sign, so one root lies inside the hour; the second is taken when the first falls
        // outside.
        double a = 2 * y2 - 4 * y1 + 2 * y0;
        double b = 4 * y1 - 3 * y0 - y2;
        double disc = b * b - 4 * a * y0;
        if (disc >= 0) {
            disc = std::sqrt(disc);
            double e = (-b + disc) / (2 * a);
            if (e < 0 || e > 1) {
                e = (-b - disc) / (2 * a);
            }
            // k = 18 and e = 0.5 give 6.5 hours, so 23400 s after queryTime; k = 0 and e = 0.5
            // give 41400 s before it.
            time_t when = (time_t)((double)queryTime + (k + e - 12) * 3600.0);

            double hz = h0 + e * (h2 - h0);
            double az =
                std::atan2(-std::cos(d1) * std::sin(hz), cosLat * std::sin(d1) - sinLat * std::cos(d1) * std::cos(hz)) /
                DEG_TO_RAD;
            if (az < 0) {
                az += 360;
            }

            auto sameSide = [this](time_t a, time_t b) { return before(a, queryTime) == before(b, queryTime); };
            auto distance = [this](time_t a) { return a > queryTime ? a - queryTime : queryTime - a; };

            if (y0 < 0 && y2 > 0) {
                bool replace = !hasRise;
                if (hasRise) {
                    // Hours come in time order, so a stored rise on the other side of queryTime is
                    // the earlier one. It gives way only if the stored set is on that side too,
                    // which leaves rise and set on opposite sides of the moment.
                    if (sameSide(riseTime, when)) {
                        replace = distance(riseTime) > distance(when);
                    } else {
                        replace = hasSet && sameSide(riseTime, setTime);
                    }
                }
                if (replace) {
                    riseTime = when;
                    riseAzimuth = (float)az;
                    hasRise = true;
                }
            } else if (y0 > 0 && y2 < 0) {
                bool replace = !hasSet;
                if (hasSet) {
                    if (sameSide(setTime, when)) {
                        replace = distance(setTime) > distance(when);
                    } else {
                        replace = hasRise && sameSide(setTime, riseTime);
                    }
                }
                if (replace) {
                    setTime = when;
                    setAzimuth = (float)az;
                    hasSet = true;
                }
            }
        }
    }

    // Worked out again after each hour from what is known so far; the last hour's value stands.
    if (!hasRise && !hasSet) {
        isVisible = y2 >= 0;
    } else if (hasRise && !hasSet) {
        isVisible = riseTime < queryTime;
    } else if (!hasRise && hasSet) {
        isVisible = queryTime < setTime;
    } else if (riseTime < setTime) {
        isVisible = riseTime < queryTime && queryTime < setTime;
    } else if (setTime < riseTime) {
        isVisible = queryTime > riseTime || queryTime < setTime;
    } else {
        isVisible = false;
    }
}
