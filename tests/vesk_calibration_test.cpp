// Where the third model's calibration file lies and what the open takes from it: the XDG data
// directory (else ~/.local/share, else the password database's home), a file named after the
// serial number, its grid, trigger table and RF tables; no file, a short or unreadable one, or a
// blank one give zero corrections and a successful open.
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <tuple>
#include <vector>

#include "api_testing.h"
#include "corrections_vesk.h"
#include "device.h"
#include "device_vesk.h"
#include "tq_api.h"
#include "tq_lib.h"
#include "tqsim.h"

namespace {

// Sets or unsets environment variables for one test and puts them back afterwards.
class Env {
public:
    void set(const char* name, const char* value) {
        remember(name);
        if (value)
            setenv(name, value, 1);
        else
            unsetenv(name);
    }
    ~Env() {
        for (auto& [name, had, old] : saved_) {
            if (had)
                setenv(name.c_str(), old.c_str(), 1);
            else
                unsetenv(name.c_str());
        }
    }

private:
    void remember(const char* name) {
        for (auto& s : saved_)
            if (std::get<0>(s) == name) return;
        const char* v = std::getenv(name);
        saved_.emplace_back(name, v != nullptr, v ? v : "");
    }
    std::vector<std::tuple<std::string, bool, std::string>> saved_;
};

// A fresh directory under the system's temporary directory, removed with what it holds.
class TempDir {
public:
    TempDir() {
        const char* base = std::getenv("TMPDIR");
        std::string t = std::string(base && *base ? base : "/tmp") + "/tqvesk.XXXXXX";
        std::vector<char> buf(t.begin(), t.end());
        buf.push_back('\0');
        if (mkdtemp(buf.data())) path = buf.data();
    }
    ~TempDir() {
        std::error_code ec;
        if (!path.empty()) std::filesystem::remove_all(path, ec);
    }
    std::string path;
};

std::string home_of_user() {
    struct passwd* pw = getpwuid(getuid());
    return pw && pw->pw_dir ? pw->pw_dir : "";
}

TEST(VeskCalibrationPath, FollowsTheXdgConvention) {
    Env env;
    char out[256];
    struct Case {
        const char* what;
        const char* xdg;
        const char* home;
        std::string want;  // empty: no path
    };
    const std::string longDir = "/" + std::string(300, 'd');
    const Case cases[] = {
        {"XDG_DATA_HOME", "/data/x", "/home/u", "/data/x/libtq"},
        {"relative XDG_DATA_HOME is ignored", "rel/x", "/home/u", "/home/u/.local/share/libtq"},
        {"empty XDG_DATA_HOME is ignored", "", "/home/u", "/home/u/.local/share/libtq"},
        {"no XDG_DATA_HOME", nullptr, "/home/u", "/home/u/.local/share/libtq"},
        {"no HOME either: the password database", nullptr, nullptr, home_of_user() + "/.local/share/libtq"},
        {"too long: no path rather than a cut one", longDir.c_str(), "/home/u", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        env.set("XDG_DATA_HOME", c.xdg);
        env.set("HOME", c.home);
        std::memset(out, 'x', sizeof out);
        EXPECT_EQ(tq::get_app_data_path(out, sizeof out), !c.want.empty());
        EXPECT_EQ(std::string(out), c.want);
    }
    // The file's name: the serial number and ".dat", joined with a slash; at most 255 characters.
    env.set("XDG_DATA_HOME", "/data/x");
    ASSERT_TRUE(DeviceVesk::CalibrationFilePath(0, out, sizeof out));
    EXPECT_STREQ(out, "/data/x/libtq/0.dat");
    ASSERT_TRUE(DeviceVesk::CalibrationFilePath(4000000000u, out, sizeof out));
    EXPECT_STREQ(out, "/data/x/libtq/4000000000.dat");
    // "/" + d + "/libtq/0.dat": 255 characters fit, 256 do not.
    const std::string fits = "/" + std::string(255 - 13, 'd');
    env.set("XDG_DATA_HOME", fits.c_str());
    ASSERT_TRUE(DeviceVesk::CalibrationFilePath(0, out, sizeof out));
    EXPECT_EQ(std::strlen(out), 255u);
    const std::string over = fits + "d";
    env.set("XDG_DATA_HOME", over.c_str());
    EXPECT_FALSE(DeviceVesk::CalibrationFilePath(0, out, sizeof out));
    EXPECT_STREQ(out, "");
}

void put_float(std::vector<unsigned char>& f, size_t at, float v) { std::memcpy(f.data() + at, &v, 4); }

// A calibration file with every region the open reads set to known values.
std::vector<unsigned char> calibration_file(size_t size) {
    // Made whole, then cut to `size`.
    std::vector<unsigned char> f(std::max<size_t>(size, CorrectionsVesk::kFileSize), 0);
    for (int r = 0; r < 8; ++r) put_float(f, CorrectionsVesk::kOffsetTempGrid + 4 * r, -10.0f + 12.5f * r);
    for (int k = 0; k < 96; ++k) put_float(f, CorrectionsVesk::kOffsetTriggerTable + 4 * k, 80.0f + k);
    // RF tables back to back after the trigger table: table t, attenuation a, gain g, row r,
    // point p holds t + a/10 + g/100 + r/1000 + p/1e5.
    const int points[5] = {5, 196, 117, 141, 147};
    size_t at = CorrectionsVesk::kOffsetRfTables;
    for (int t = 0; t < 5; ++t)
        for (int a = 0; a < 4; ++a)
            for (int g = 0; g < 6; ++g)
                for (int r = 0; r < 8; ++r)
                    for (int p = 0; p < points[t]; ++p, at += 4)
                        put_float(f, at, static_cast<float>(t + a / 10.0 + g / 100.0 + r / 1000.0 + p / 1e5));
    f.resize(size);
    return f;
}

void write_file(const std::string& path, const std::vector<unsigned char>& data) {
    FILE* f = std::fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr) << path;
    ASSERT_EQ(std::fwrite(data.data(), 1, data.size(), f), data.size());
    std::fclose(f);
}

struct Opened {
    int status = -1, handle = -1;
    CorrectionsVesk* corrections = nullptr;
    ~Opened() {
        if (handle >= 0) tqCloseDevice(handle);
    }
};

void open_vesk(Opened& o) {
    tqsim::set_scene("analyser=vesk;tone=1e9,-30");
    o.status = tqOpenDevice(&o.handle);
    if (o.status == 0) o.corrections = dynamic_cast<CorrectionsVesk*>(tq_api_testing::device_of(o.handle)->corrections);
}

// Every correction of a sweep plan, in log and in linear scale.
void expect_zero_corrections(int handle) {
    for (unsigned scale : {unsigned(TQ_SCALE_LOG), unsigned(TQ_SCALE_LIN)}) {
        ASSERT_EQ(tqConfigureCenterSpan(handle, 1e9, 100e6), 0);
        ASSERT_EQ(tqConfigureAcquisition(handle, TQ_DETECTOR_MIN_MAX, scale), 0);
        ASSERT_EQ(tqInitiate(handle, TQ_MODE_SWEEP, 0), 0);
        const std::vector<double>& v = tq_api_testing::device_of(handle)->corrections->correctionArray;
        ASSERT_FALSE(v.empty());
        const double want = scale == TQ_SCALE_LOG ? 0.0 : 1.0;
        for (double x : v) ASSERT_EQ(x, want);
        int length;
        double bin, start;
        ASSERT_EQ(tqQueryTraceInfo(handle, &length, &bin, &start), 0);
        std::vector<double> mn(length), mx(length);
        ASSERT_EQ(tqFetchTrace(handle, length, mn.data(), mx.data()), 0);
        int peak = 0;
        for (int i = 0; i < length; ++i)
            if (mx[i] > mx[peak]) peak = i;
        const double dbm = scale == TQ_SCALE_LOG ? mx[peak] : 20 * std::log10(mx[peak] / 223.6);
        EXPECT_NEAR(dbm, -30, 1.0);
    }
}

TEST(VeskCalibrationFile, IsReadFromTheDataDirectory) {
    Env env;
    TempDir dir;
    ASSERT_FALSE(dir.path.empty());
    env.set("XDG_DATA_HOME", dir.path.c_str());
    ASSERT_EQ(mkdir((dir.path + "/libtq").c_str(), 0700), 0);
    write_file(dir.path + "/libtq/0.dat", calibration_file(CorrectionsVesk::kFileSize));
    Opened o;
    open_vesk(o);
    ASSERT_EQ(o.status, 0);
    ASSERT_NE(o.corrections, nullptr);
    for (int r = 0; r < 8; ++r) EXPECT_EQ(o.corrections->temperatureGrid[r], -10.0f + 12.5f * r);
    for (int r = 0; r < 8; ++r)
        for (int b = 0; b < 12; ++b) EXPECT_EQ(o.corrections->bandTriggerTable[r][b], 80.0f + 12 * r + b);
    const int points[5] = {5, 196, 117, 141, 147};
    for (int t = 0; t < 5; ++t) {
        const RFCorr& rf = *o.corrections->rfTables[t];
        ASSERT_EQ(rf.pointCount, points[t]);
        EXPECT_EQ(rf.table[3][5][7][points[t] - 1],
                  static_cast<float>(t + 0.3 + 0.05 + 0.007 + (points[t] - 1) / 1e5));
        EXPECT_EQ(rf.table[0][0][0][0], static_cast<float>(t));
    }
    // The file holds no IF table: every correction stays 0 dB.
    expect_zero_corrections(o.handle);
}

TEST(VeskCalibrationFile, MissingShortUnreadableOrBlankGivesZeroCorrections) {
    Env env;
    TempDir dir;
    ASSERT_FALSE(dir.path.empty());
    env.set("XDG_DATA_HOME", dir.path.c_str());
    const std::string libtq = dir.path + "/libtq";
    const std::string file = libtq + "/0.dat";
    std::vector<unsigned char> blank = calibration_file(CorrectionsVesk::kFileSize);
    std::fill(blank.begin() + 256, blank.begin() + 264, 0xFF);
    struct Case {
        const char* what;
        std::function<void()> make;
    };
    const Case cases[] = {
        {"no directory", [] {}},
        {"no file", [&] { mkdir(libtq.c_str(), 0700); }},
        {"shorter than its tables", [&] { write_file(file, calibration_file(CorrectionsVesk::LayoutBytes() - 1)); }},
        {"a directory in its place", [&] {
             std::remove(file.c_str());
             mkdir(file.c_str(), 0700);
         }},
        {"blank", [&] {
             rmdir(file.c_str());
             write_file(file, blank);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        c.make();
        Opened o;
        open_vesk(o);
        ASSERT_EQ(o.status, 0);
        ASSERT_NE(o.corrections, nullptr);
        const float grid[8] = {15, 25, 35, 45, 55, 65, 75, 85};
        for (int r = 0; r < 8; ++r) EXPECT_EQ(o.corrections->temperatureGrid[r], grid[r]);
        EXPECT_EQ(o.corrections->rfTables[1]->table[0][0][0][0], 0.0f);
        expect_zero_corrections(o.handle);
    }
    // Exactly as long as its tables: taken.
    write_file(file, calibration_file(CorrectionsVesk::LayoutBytes()));
    Opened o;
    open_vesk(o);
    ASSERT_EQ(o.status, 0);
    EXPECT_EQ(o.corrections->temperatureGrid[7], 77.5f);
}

// The level of the -30 dBm tone at 1 GHz in a sweep with this attenuation and gain.
double tone_level(int handle, double atten, int gain) {
    if (tqConfigureCenterSpan(handle, 1e9, 20e6) != 0 || tqConfigureLevel(handle, -10, atten) != 0 ||
        tqConfigureGain(handle, gain) != 0 ||
        tqConfigureSweepCoupling(handle, 30e3, 30e3, 0.001, TQ_RBW_NON_NATIVE, TQ_REJECTION_OFF) != 0 ||
        tqConfigureAcquisition(handle, TQ_DETECTOR_MIN_MAX, TQ_SCALE_LOG) != 0 ||
        tqInitiate(handle, TQ_MODE_SWEEP, 0) != 0)
        return NAN;
    int length;
    double bin, start;
    if (tqQueryTraceInfo(handle, &length, &bin, &start) != 0 || length <= 0) return NAN;
    std::vector<double> mn(length), mx(length);
    if (tqFetchTrace(handle, length, mn.data(), mx.data()) != 0) return NAN;
    return *std::max_element(mx.begin(), mx.end());
}

// This model's levels carry no correction (README, "The analysers"): they are relative to the
// input as the analyser passes it at 0 dB attenuation, gain 0 and rough gain 0. Another setting
// moves every level by what it changes in the analyser: each dB of attenuation a dB down, gain 2
// 17 dB up in the simulated analyser. The calibration file changes none of it: its RF tables are
// loaded but not applied.
TEST(VeskLevels, AreRelativeToTheInputAtZeroAttenuationAndGainZero) {
    Env env;
    TempDir dir;
    ASSERT_FALSE(dir.path.empty());
    env.set("XDG_DATA_HOME", dir.path.c_str());
    struct Case {
        double atten;
        int gain;
        double level;
    };
    const Case cases[] = {
        {0, 0, -30}, {10, 0, -40}, {0, 2, -13}, {10, 2, -23}, {TQ_ATTEN_AUTO, TQ_GAIN_AUTO, -30},
    };
    for (const bool withFile : {false, true}) {
        SCOPED_TRACE(withFile ? "calibration file with RF tables" : "no calibration file");
        if (withFile) {
            ASSERT_EQ(mkdir((dir.path + "/libtq").c_str(), 0700), 0);
            write_file(dir.path + "/libtq/0.dat", calibration_file(CorrectionsVesk::kFileSize));
        }
        Opened o;
        open_vesk(o);
        ASSERT_EQ(o.status, 0);
        ASSERT_NE(o.corrections, nullptr);
        // The file was read when there is one: its RF table of 1 GHz holds about 1 dB.
        EXPECT_EQ(o.corrections->rfTables[1]->table[0][0][0][0], withFile ? 1.0f : 0.0f);
        for (const Case& c : cases) {
            SCOPED_TRACE("attenuation " + std::to_string(c.atten) + " dB, gain " + std::to_string(c.gain));
            EXPECT_NEAR(tone_level(o.handle, c.atten, c.gain), c.level, 0.5);
        }
    }
}

}  // namespace
