// The scene grammar (sim/README.md): items separated by ';', each KEY=VALUE[,KEY=VALUE...].
#include <cmath>
#include <cstdlib>
#include <stdexcept>

#include "sim_state.h"

namespace tqsim {
namespace detail {
namespace {

std::string trim(const std::string& s) {
    size_t a = s.find_first_not_of(" \t\r\n"), b = s.find_last_not_of(" \t\r\n");
    return a == std::string::npos ? std::string() : s.substr(a, b - a + 1);
}

// Always returns at least one part, each trimmed: an empty string gives one empty part, and "a;;b"
// gives {"a", "", "b"}. parse_scene skips empty items, so a stray or trailing ';' does no harm.
std::vector<std::string> split(const std::string& s, char sep) {
    std::vector<std::string> out;
    size_t start = 0;
    for (;;) {
        size_t p = s.find(sep, start);
        out.push_back(trim(s.substr(start, p == std::string::npos ? std::string::npos : p - start)));
        if (p == std::string::npos) break;
        start = p + 1;
    }
    return out;
}

// Every parse error goes through here, so parse_scene either returns a whole scene or throws
// std::invalid_argument naming the whole item; it never returns a partly parsed scene.
[[noreturn]] void bad(const std::string& item, const std::string& why) {
    throw std::invalid_argument("tqsim scene item '" + item + "': " + why);
}

// strtod must consume the whole string, so "1e6x" is rejected. "inf" and "nan" parse but are then
// rejected by the isfinite check. Values reach here already trimmed.
double num(const std::string& item, const std::string& v) {
    if (v.empty()) bad(item, "missing number");
    char* end = nullptr;
    double d = std::strtod(v.c_str(), &end);
    if (*end != 0 || !std::isfinite(d)) bad(item, "bad number '" + v + "'");
    return d;
}

// Parsing goes through a double, so "1e3" is accepted as 1000, while "-1", "2.5" and anything
// above max are rejected. Every max passed in this file is at most UINT32_MAX, and a double holds
// every integer up to that exactly.
uint64_t unum(const std::string& item, const std::string& v, uint64_t max) {
    double d = num(item, v);
    if (d < 0 || d > double(max) || d != std::floor(d)) bad(item, "bad integer '" + v + "'");
    return static_cast<uint64_t>(d);
}

// Splits at the first '=', so the value may itself contain '=': "a=b=c" gives key "a" and value
// "b=c".
std::pair<std::string, std::string> kv(const std::string& item, const std::string& s) {
    size_t p = s.find('=');
    if (p == std::string::npos) bad(item, "expected KEY=VALUE in '" + s + "'");
    return {trim(s.substr(0, p)), trim(s.substr(p + 1))};
}

}  // namespace

// Each item is split on ','. Its first part is KEY=VALUE and names the item, and the remaining
// parts are positional numbers or KEY=VALUE options, depending on the item. Each analyser item
// also appends a USB entry holding its index, so the usb list keeps the order of declaration, with
// "usb=other" entries interleaved.
Scene parse_scene(const std::string& text) {
    Scene sc;
    bool anyAnalyser = false, explicitEmpty = false;
    for (const std::string& item : split(text, ';')) {
        if (item.empty()) continue;
        if (item == "none") {  // nothing attached at all
            explicitEmpty = true;
            continue;
        }
        std::vector<std::string> parts = split(item, ',');
        // parts[0] always exists, because split never returns an empty vector.
        auto [key, val] = kv(item, parts[0]);
        // Parses parts[from..] as KEY=VALUE options. Items with positional fields start it past
        // those fields, so a bare number there is never taken for an option.
        auto tail = [&](size_t from) {
            std::vector<std::pair<std::string, std::string>> r;
            for (size_t i = from; i < parts.size(); ++i) r.push_back(kv(item, parts[i]));
            return r;
        };
        if (key == "analyser") {
            AnalyserSpec a;
            bool oscGiven = false;
            // Only "vesk" and "lumor" are accepted. "lumor" leaves AnalyserSpec's default model in
            // place.
            if (val == "vesk")
                a.vesk = true;
            else if (val != "lumor")
                bad(item, "unknown analyser '" + val + "'");
            // Options may repeat, and the last value given for a key wins.
            for (auto& [k, v] : tail(1)) {
                if (k == "serial") {
                    a.truth.serial = static_cast<uint32_t>(unum(item, v, 0xFFFFFFFFu));
                    a.hasSerial = true;
                } else if (k == "firmware") {
                    a.truth.firmware = static_cast<uint16_t>(unum(item, v, 0xFFFF));
                } else if (k == "fpga") {
                    a.fpga = static_cast<uint32_t>(unum(item, v, 0xFFFFFFFFu));
                } else if (k == "image") {
                    if (v == "valid")
                        a.truth.variant = ImageVariant::Valid;
                    else if (v == "blank")
                        a.truth.variant = ImageVariant::Blank;
                    else if (v == "blank-header")
                        a.truth.variant = ImageVariant::BlankHeader;
                    else if (v == "blank-tables")
                        a.truth.variant = ImageVariant::BlankTables;
                    else if (v == "badsum")
                        a.truth.variant = ImageVariant::BadChecksum;
                    else
                        bad(item, "unknown image '" + v + "'");
                } else if (k == "osc") {
                    oscGiven = true;
                    double r = num(item, v);
                    // Ratios at or beyond 0.9 and 1.1 are rejected. The negated test also rejects
                    // a NaN, although num already rules that out.
                    if (!(r > 0.9 && r < 1.1)) bad(item, "oscillator ratio out of range");
                    a.truth.oscRatio = r;
                } else if (k == "temp") {
                    double t = num(item, v);
                    if (t < -200 || t > 250) bad(item, "temperature out of range");
                    // Rounds to the nearest 1/16 degree: 25.03 becomes 400.48 sixteenths, rounded
                    // to 400, which is 25.0.
                    a.temp = std::round(t * 16.0) / 16.0;  // what the header can carry
                } else if (k == "driver") {
                    // unum with max 1 admits only 0 or 1, so this yields true only for "driver=1".
                    a.driver = unum(item, v, 1) == 1;
                } else {
                    bad(item, "unknown key '" + k + "'");
                }
            }
            // An analyser without a serial gets 12345 plus its index, so the second one declared
            // gets 12346.
            if (!a.hasSerial) a.truth.serial = 12345u + static_cast<uint32_t>(sc.analysers.size());
            // The third model has no calibrated oscillator ratio (its host takes 1.0): its clock is
            // exact unless the scene says otherwise.
            if (a.vesk && !oscGiven) a.truth.oscRatio = 1.0;
            // Pushed before the analyser itself, so sc.analysers.size() is still the index this
            // analyser is about to take.
            sc.usb.push_back({true, static_cast<int>(sc.analysers.size())});
            sc.analysers.push_back(a);
            anyAnalyser = true;
        } else if (key == "usb") {
            if (val != "other" || parts.size() != 1) bad(item, "expected usb=other");
            sc.usb.push_back({false, -1});
        } else if (key == "tone" || key == "residual" || key == "ifspur") {
            // tone, residual and ifspur all take exactly FREQ_HZ,LEVEL_DBM, with no options.
            if (parts.size() != 2) bad(item, "expected " + key + "=FREQ_HZ,LEVEL_DBM");
            Signal s;
            s.kind = key == "tone" ? Signal::Tone : key == "residual" ? Signal::Residual : Signal::IfSpur;
            s.freq = num(item, val);
            s.level = num(item, parts[1]);
            if (s.kind != Signal::IfSpur && s.freq <= 0) bad(item, "frequency must be positive");
            // For an IF spur the frequency is an offset from the IF centre, so it may be zero or
            // negative but must lie strictly within +-19 MHz.
            if (s.kind == Signal::IfSpur && std::fabs(s.freq) >= 19e6) bad(item, "IF offset beyond +-19 MHz");
            if (s.level > 40 || s.level < -300) bad(item, "level out of range");
            sc.signals.push_back(s);
        } else if (key == "pulse") {
            if (parts.size() < 4) bad(item, "expected pulse=FREQ_HZ,LEVEL_DBM,PERIOD_S,WIDTH_S[,offset=S]");
            Signal s;
            s.kind = Signal::Pulse;
            s.freq = num(item, val);
            s.level = num(item, parts[1]);
            const double period = num(item, parts[2]), width = num(item, parts[3]);
            double offset = 0;
            for (size_t i = 4; i < parts.size(); ++i) {
                auto [k, v] = kv(item, parts[i]);
                if (k != "offset") bad(item, "unknown key '" + k + "'");
                offset = num(item, v);
            }
            if (s.freq <= 0) bad(item, "frequency must be positive");
            if (s.level > 40 || s.level < -300) bad(item, "level out of range");
            // The negated comparisons also reject a NaN. A width equal to the period is allowed.
            if (!(period >= 1e-6)) bad(item, "period below 1 us");
            if (!(width > 0 && width <= period)) bad(item, "width must lie in (0, PERIOD]");
            if (offset < 0) bad(item, "negative offset");
            // Period, width and offset are stored in samples rather than seconds, by multiplying
            // by kSampleRate.
            s.period = period * kSampleRate;
            s.width = width * kSampleRate;
            s.offset = offset * kSampleRate;
            sc.signals.push_back(s);
        } else if (key == "am" || key == "fm") {
            if (parts.size() != 4)
                bad(item, key == "am" ? "expected am=CARRIER_HZ,LEVEL_DBM,DEPTH,TONE_HZ"
                                      : "expected fm=CARRIER_HZ,LEVEL_DBM,DEVIATION_HZ,TONE_HZ");
            Signal s;
            s.kind = key == "am" ? Signal::Am : Signal::Fm;
            s.freq = num(item, val);
            s.level = num(item, parts[1]);
            // The third field is the depth for am and the deviation in Hz for fm; only the member
            // for the chosen kind is set.
            const double m = num(item, parts[2]);
            s.rate = num(item, parts[3]);
            if (s.freq <= 0) bad(item, "frequency must be positive");
            if (s.level > 40 || s.level < -300) bad(item, "level out of range");
            if (!(s.rate > 0 && s.rate < 5e6)) bad(item, "modulating tone must lie in (0, 5 MHz)");
            if (s.kind == Signal::Am) {
                if (!(m >= 0 && m <= 1)) bad(item, "depth must lie in 0..1");
                s.depth = m;
            } else {
                if (!(m >= 0 && m <= 5e6)) bad(item, "deviation must lie in 0..5 MHz");
                s.deviation = m;
            }
            sc.signals.push_back(s);
        } else if (key == "comb") {
            if (parts.size() != 4) bad(item, "expected comb=START_HZ,SPACING_HZ,COUNT,LEVEL_DBM");
            double start = num(item, val), spacing = num(item, parts[1]), level = num(item, parts[3]);
            // The comb expands into count separate signals at start + i * spacing, each given only
            // a frequency and a level. A count of 0 adds none, and count is capped at 100000. For
            // example, comb=1e6,1e5,3,-20 gives 1.0, 1.1 and 1.2 MHz.
            uint64_t count = unum(item, parts[2], 100000);
            if (start <= 0 || spacing <= 0) bad(item, "start and spacing must be positive");
            if (level > 40 || level < -300) bad(item, "level out of range");
            for (uint64_t i = 0; i < count; ++i) {
                Signal t;
                t.freq = start + double(i) * spacing;
                t.level = level;
                sc.signals.push_back(t);
            }
        } else if (key == "noise") {
            if (parts.size() != 1) bad(item, "expected noise=DBM_PER_HZ");
            // A later noise item overwrites an earlier one.
            sc.noise = num(item, val);
            if (sc.noise > -100) bad(item, "noise density above -100 dBm/Hz");
        } else if (key == "trigger") {
            // Only the trigger period is positional. The offset, in seconds, is an optional
            // option, and the last one given wins.
            sc.trigger = true;
            sc.trigPeriod = num(item, val);
            if (!(sc.trigPeriod >= 1e-6)) bad(item, "trigger period below 1 us");
            for (auto& [k, v] : tail(1)) {
                if (k != "offset") bad(item, "unknown key '" + k + "'");
                sc.trigOffset = num(item, v);
                if (sc.trigOffset < 0) bad(item, "negative offset");
            }
        } else if (key == "pace") {
            if (val == "fast")
                sc.realtime = false;
            else if (val == "realtime")
                sc.realtime = true;
            else
                bad(item, "expected pace=fast|realtime");
        } else if (key == "hostlag") {
            if (parts.size() != 1) bad(item, "expected hostlag=MILLISECONDS");
            // Each bound is inclusive, and the negated test also rejects a NaN.
            sc.hostLagMs = num(item, val);
            if (!(sc.hostLagMs >= 0 && sc.hostLagMs <= 1000)) bad(item, "host lag of 0..1000 ms");
        } else if (key == "ifband") {
            if (parts.size() != 2) bad(item, "expected ifband=LOW_EDGE_HZ,HIGH_EDGE_HZ");
            sc.ifLo = num(item, val);
            sc.ifHi = num(item, parts[1]);
            // The low edge must lie in [-11.2, -7.5] MHz and the high edge in [7.5, 11.2] MHz. So
            // ifband=-10e6,10e6 is accepted, while -12e6 as the low edge is rejected.
            if (!(sc.ifLo >= -11.2e6 && sc.ifLo <= -7.5e6 && sc.ifHi >= 7.5e6 && sc.ifHi <= 11.2e6))
                bad(item, "edges must lie within 7.5..11.2 MHz of the IF centre");
        } else if (key == "fault") {
            // The form is KIND@PAIR followed by options, for example "stall@3,2.5,analyser=1".
            size_t at = val.find('@');
            if (at == std::string::npos) bad(item, "expected fault=KIND@PAIR");
            std::string kind = val.substr(0, at);
            FaultSpec f;
            if (kind == "seqgap")
                f.kind = Fault::SeqGap;
            else if (kind == "overflow")
                f.kind = Fault::Overflow;
            else if (kind == "silent")
                f.kind = Fault::Silent;
            else if (kind == "timeout")
                f.kind = Fault::Timeout;
            else if (kind == "unplug")
                f.kind = Fault::Unplug;
            else if (kind == "stall")
                f.kind = Fault::Stall;
            else if (kind == "flashloss")
                f.kind = Fault::FlashLoss;
            else if (kind == "lag")
                f.kind = Fault::Lag;
            else
                bad(item, "unknown fault '" + kind + "'");
            f.pair = unum(item, val.substr(at + 1), UINT32_MAX);
            // Stays -1 unless an analyser= option is given.
            f.analyser = -1;
            size_t from = 1;
            // Stall and Lag need their seconds as the first positional field. A parts[1]
            // containing '=' is rejected, so an option can never be read as the duration, and
            // options then start at parts[2].
            if (f.kind == Fault::Stall || f.kind == Fault::Lag) {
                if (parts.size() < 2 || parts[1].find('=') != std::string::npos)
                    bad(item, "expected fault=" + kind + "@PAIR,SECONDS");
                f.seconds = num(item, parts[1]);
                if (!(f.seconds > 0 && f.seconds <= 3600)) bad(item, kind + " of 0..3600 s");
                from = 2;
            }
            for (auto& [k, v] : tail(from)) {
                if (k != "analyser") bad(item, "unknown key '" + k + "'");
                // The index is only bounded to 0..64 here; it is not compared with the number of
                // analysers declared.
                f.analyser = static_cast<int>(unum(item, v, 64));
            }
            sc.faults.push_back(f);
        } else {
            bad(item, "unknown item");
        }
    }
    // Text that declares no analyser, no "usb=other" and no "none", including empty text, gets one
    // default analyser on USB entry 0. "none" alone gives an empty scene, and "usb=other" alone
    // gives a foreign device with no analyser.
    if (!anyAnalyser && sc.usb.empty() && !explicitEmpty) {
        sc.usb.push_back({true, 0});
        AnalyserSpec a;
        sc.analysers.push_back(a);
    }
    return sc;
}

}  // namespace detail
}  // namespace tqsim
