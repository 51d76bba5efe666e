// Second model: the class hierarchy's third member. No USB product identifier leads to it, so
// tqOpenDevice never builds one; what exists is its open, close and the third model's sweep plan
// with its own calibration object, a control word that writes nothing and no rough-gain list. Its
// other plans are stubs and its audio plan is not implemented: the class is abstract.
#pragma once

#include "device_vesk.h"

class DeviceLumoT : public DeviceVesk {
public:
    explicit DeviceLumoT(CypressInterface* iface);
    ~DeviceLumoT() override;

    int OpenDevice() override;
    int CloseDevice() override;
    int InitCorrections() override;  // loads nothing
    int SelfCalIF() override;        // 0
    // ConfigureSweepMode: the third model's plan, with this model's gain, attenuation and words.
    int ConfigureRealTime(unsigned flag) override;  // stub: 0, the device stays idle
    int ConfigureZeroSpan(unsigned flag) override;  // stub
    int ConfigureTimeGate() override;               // stub
    int ConfigureRawStream(unsigned flag) override;  // stub
    int ConfigureRawSweep(bool loop) override;      // stub
    int ConfigureAudioDemod() override = 0;         // not implemented

    // Writes nothing: the four control bytes stay 0.
    void PackSettings(const s3Ctrl_t* descriptor, unsigned char* control) const override;
    int SetupRealTimeCommand(double centre) override;  // builds nothing; 0
    // No rough-gain list.
    int FinishCommand() override { return 0; }
};
