// The shipped libtq.so exports exactly the public interface: the plain C names, and the
// maintenance functions, debug hooks, debug variables and the time source under their C++
// names. Nothing internal leaks (helpers, classes, standard-library instantiations).
#include <dlfcn.h>
#include <elf.h>
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

namespace {

// The C-linkage entry points, looked up by their unmangled names; each must resolve, and together
// with the two lists below they make up the complete set the library may export.
const char* const kPlainFunctions[] = {
    "tqOpenDevice",
    "tqCloseDevice",
    "tqAbort",
    "tqPreset",
    "tqConfigureAcquisition",
    "tqConfigureCenterSpan",
    "tqConfigureLevel",
    "tqConfigureGain",
    "tqConfigureSweepCoupling",
    "tqConfigureWindow",
    "tqConfigureProcUnits",
    "tqConfigureTrigger",
    "tqConfigureTimeGate",
    "tqConfigureRawSweep",
    "tqConfigureIO",
    "tqConfigureDemod",
    "tqInitiate",
    "tqQueryTraceInfo",
    "tqQueryStreamingCenter",
    "tqFetchTrace",
    "tqFetchAudio",
    "tqFetchRaw",
    "tqFetchRawCorrections",
    "tqFetchRawSweep",
    "tqStartRawSweepLoop",
    "tqQueryTimestamp",
    "tqQueryDiagnostics",
    "tqSelfCal",
    "tqGetDeviceType",
    "tqGetSerialNumber",
    "tqGetFirmwareVersion",
    "tqSyncCPUtoGPS",
    "tqGetAPIVersion",
    "tqGetErrorString",
};

// Names that encode the parameter types (C++ linkage).
const char* const kMangledFunctions[] = {
    "_Z12tqWriteFlashiiPh",                 // tqWriteFlash(int, int, unsigned char*)
    "_Z11tqReadFlashiiPh",                  // tqReadFlash(int, int, unsigned char*)
    "_Z12tqClearFlashi",                    // tqClearFlash(int)
    "_Z11tqGetFPGAidiPj",                   // tqGetFPGAid(int, unsigned int*)
    "_Z13tqSetIFOffsetidd",                 // tqSetIFOffset(int, double, double)
    "_Z16tqApplyRoughGainiPh",              // tqApplyRoughGain(int, unsigned char*)
    "_Z12open_consolev",                    // open_console()
    "_Z18open_rw_debug_filev",              // open_rw_debug_file()
    "_Z15open_debug_filev",                 // open_debug_file()
    "_Z13close_consolev",                   // close_console()
    "_ZN8CGPSTime16GetGPSTimeOffsetEiiPd",  // CGPSTime::GetGPSTimeOffset(int, int, double*)
};

// Global variables, looked up by their plain names; dlsym returns each one's address, so it must
// be non-null.
const char* const kVariables[] = {
    "debug_file", "rw_debug_file", "console_is_open", "debug_file_is_open", "rw_debug_file_is_open",
};

// A sample of what must stay inside.
const char* const kInternal[] = {
    "get_software_band_LumoR",
    "_Z23get_software_band_LumoRd",
    "_Z15get_band_tqVeskd",
    "lolutLumo",
    "_ZL9lolutLumo",
    "rbwlut",
    "_ZN2tq11get_min_ppfEi",
    "_ZN2tq12get_fft_sizeEPK8Settings",
    "_ZN8SettingsaSERKS_",
    "_ZTV13SettingsLumoR",
    "_ZTI8Settings",
    "_ZN6Device5AbortEv",
    "_ZN16CypressInterfaceC1Ev",
};

// Defined global and weak symbols of the library's dynamic symbol table.
std::set<std::string> exported_symbols(const char* path) {
    std::ifstream in(path, std::ios::binary);
    std::vector<char> image((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::set<std::string> names;
    // A missing, unreadable or truncated file leaves the set empty, which the exactness test
    // reports as an explicit failure.
    if (image.size() < sizeof(Elf64_Ehdr)) return names;
    auto* eh = reinterpret_cast<const Elf64_Ehdr*>(image.data());
    // Only 64-bit ELF images are parsed; anything else gives an empty set.
    if (std::memcmp(eh->e_ident, ELFMAG, SELFMAG) != 0 || eh->e_ident[EI_CLASS] != ELFCLASS64) return names;
    // The whole section header table must lie inside the image before it is indexed.
    if (eh->e_shoff + static_cast<size_t>(eh->e_shnum) * sizeof(Elf64_Shdr) > image.size()) return names;
    auto* sections = reinterpret_cast<const Elf64_Shdr*>(image.data() + eh->e_shoff);
    for (int i = 0; i < eh->e_shnum; ++i) {
        if (sections[i].sh_type != SHT_DYNSYM) continue;
        // For a dynamic symbol table, sh_link is the index of the string table that holds its
        // names.
        const Elf64_Shdr& strtab = sections[sections[i].sh_link];
        auto* syms = reinterpret_cast<const Elf64_Sym*>(image.data() + sections[i].sh_offset);
        size_t count = sections[i].sh_size / sizeof(Elf64_Sym);
        // Entry 0 is the reserved null symbol, so counting starts at 1.
        for (size_t k = 1; k < count; ++k) {
            const Elf64_Sym& s = syms[k];
            unsigned bind = ELF64_ST_BIND(s.st_info);
            // Undefined entries are imports from other libraries, not exports.
            if (s.st_shndx == SHN_UNDEF) continue;
            // Local symbols are skipped; GNU unique symbols count as exported, like global and
            // weak ones.
            if (bind != STB_GLOBAL && bind != STB_WEAK && bind != STB_GNU_UNIQUE) continue;
            // st_name is a byte offset into the linked string table, where the NUL-terminated name
            // starts.
            names.insert(image.data() + strtab.sh_offset + s.st_name);
        }
    }
    return names;
}

class Exports : public ::testing::Test {
  protected:
    void SetUp() override {
        // RTLD_NOW binds every symbol at load, so an unresolved import fails here; RTLD_LOCAL
        // keeps the library's names out of the global scope, so lookups go through this handle.
        lib_ = dlopen(TQ_LIB_PATH, RTLD_NOW | RTLD_LOCAL);
        // A fatal failure in SetUp makes gtest skip the test body, so no test runs with a null
        // handle.
        ASSERT_NE(lib_, nullptr) << dlerror();
    }
    void TearDown() override {
        if (lib_ != nullptr) dlclose(lib_);
    }
    void* lib_ = nullptr;
};

TEST_F(Exports, EveryPublicNameResolves) {
    for (const char* name : kPlainFunctions) EXPECT_NE(dlsym(lib_, name), nullptr) << name;
    for (const char* name : kMangledFunctions) EXPECT_NE(dlsym(lib_, name), nullptr) << name;
    for (const char* name : kVariables) EXPECT_NE(dlsym(lib_, name), nullptr) << name;
}

TEST_F(Exports, InternalNamesDoNotResolve) {
    for (const char* name : kInternal) EXPECT_EQ(dlsym(lib_, name), nullptr) << name;
}

TEST_F(Exports, ExactlyThePublicInterfaceIsExported) {
    std::set<std::string> expected;
    for (const char* name : kPlainFunctions) expected.insert(name);
    for (const char* name : kMangledFunctions) expected.insert(name);
    for (const char* name : kVariables) expected.insert(name);
    std::set<std::string> actual = exported_symbols(TQ_LIB_PATH);
    // Without this guard an empty set would pass the "leaked" loop vacuously.
    ASSERT_FALSE(actual.empty()) << "no dynamic symbols read from " << TQ_LIB_PATH;
    // The set is compared both ways: every expected name is present, and every exported name is
    // expected.
    for (const std::string& name : expected) EXPECT_TRUE(actual.count(name)) << "missing: " << name;
    for (const std::string& name : actual) EXPECT_TRUE(expected.count(name)) << "leaked: " << name;
}

// Calls through the loader with the signatures these names are declared with, without opening any
// device.
TEST_F(Exports, CallableThroughTheLoader) {
    using VersionFn = const char* (*)();
    using ErrorFn = const char* (*)(int);
    using CloseFn = int (*)(int);
    using OpenFn = int (*)(int*);
    using DebugFn = void (*)();
    auto version = reinterpret_cast<VersionFn>(dlsym(lib_, "tqGetAPIVersion"));
    auto error = reinterpret_cast<ErrorFn>(dlsym(lib_, "tqGetErrorString"));
    auto close = reinterpret_cast<CloseFn>(dlsym(lib_, "tqCloseDevice"));
    auto open = reinterpret_cast<OpenFn>(dlsym(lib_, "tqOpenDevice"));
    auto hook = reinterpret_cast<DebugFn>(dlsym(lib_, "_Z12open_consolev"));
    ASSERT_TRUE(version && error && close && open && hook);
    EXPECT_STREQ(version(), "1.2.0");
    EXPECT_STREQ(error(-13), "Device Packet Framing issues");
    // Handle 3 was never opened here; closing it is expected to give -1, and opening with a null
    // out-pointer to give -7.
    EXPECT_EQ(close(3), -1);
    EXPECT_EQ(open(nullptr), -7);
    // The console hook is called, then the exported state is read back: debug_file stays null and
    // console_is_open stays false afterwards.
    hook();
    // dlsym on a variable returns its address, so the result is cast to a pointer to the
    // variable's type and dereferenced.
    auto* debugFile = static_cast<void**>(dlsym(lib_, "debug_file"));
    auto* consoleOpen = static_cast<bool*>(dlsym(lib_, "console_is_open"));
    ASSERT_TRUE(debugFile && consoleOpen);
    EXPECT_EQ(*debugFile, nullptr);
    EXPECT_FALSE(*consoleOpen);
}

}  // namespace
