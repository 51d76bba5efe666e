/*
 * Second model's bodies: the constructor makes this model's own settings copy and calibration
 * object, open only runs InitDevice, and the corrections, self-calibration, streaming and capture
 * plans and the control word return 0 or write zeros.
 */
#include "device_lumot.h"

#include "corrections_lumot.h"
#include "settings.h"

// The tag constructor makes no settings or calibration object, so these two are the only ones.
DeviceLumoT::DeviceLumoT(CypressInterface* iface) : DeviceVesk(iface, OwnModelClasses{}) {
    settings = new SettingsLumoT();
    corrections = new CorrectionsLumoT();
}

DeviceLumoT::~DeviceLumoT() { CloseDevice(); }

int DeviceLumoT::OpenDevice() {
    InitDevice();
    InitCorrections();
    return TQ_NO_ERROR;
}

int DeviceLumoT::CloseDevice() {
    Abort();
    return 0;
}

int DeviceLumoT::InitCorrections() { return 0; }

int DeviceLumoT::SelfCalIF() { return 0; }

int DeviceLumoT::ConfigureRealTime(unsigned) { return 0; }

int DeviceLumoT::ConfigureZeroSpan(unsigned) { return 0; }

int DeviceLumoT::ConfigureTimeGate() { return 0; }

int DeviceLumoT::ConfigureRawStream(unsigned) { return 0; }

int DeviceLumoT::ConfigureRawSweep(bool) { return 0; }

void DeviceLumoT::PackSettings(const s3Ctrl_t*, unsigned char* control) const {
    control[0] = control[1] = control[2] = control[3] = 0;
}

int DeviceLumoT::SetupRealTimeCommand(double) { return 0; }
