#pragma once
// Accessor of the instance's section "SRM": the Exchange domain name, remoting port and retry
// count, the SP remoting port, the NAS command line's retry count and time-out, and the OVDC
// retry count and wait time of the Windows file system.
//
// Every operation gives 0 for success and -1 for failure, with the accessor's code (-3 for a
// missing value) in the last error code. Each getter keeps what it read while it is non-zero (a
// non-empty text), so a stored 0 is read again on every call; a setter writes the store only,
// and a getter of the same object keeps answering what it had. Numbers are 32 bits. Nothing
// throws.
#include <cstdint>
#include <string>

#include "config/KWPlatformInfo.h"

class EvDebug;

class KWPI_Srm {
public:
    KWPI_Srm();
    // The accessor keeps the module's debug log.
    explicit KWPI_Srm(EvDebug* debug);
    ~KWPI_Srm();
    KWPI_Srm(const KWPI_Srm&) = delete;
    KWPI_Srm& operator=(const KWPI_Srm&) = delete;

    // Section "SRM", every cache unread, last error 0.
    void initialize();

    // Getters leave the out-parameter unchanged on failure.
    int getExchangeDomainName(std::string& name);
    int setExchangeDomainName(std::string name);
    int getExchangeRemotingPort(unsigned long& port);
    int setExchangeRemotingPort(unsigned long port);
    int getExchangeRemotingRetryCount(unsigned long& count);
    int setExchangeRemotingRetryCount(unsigned long count);
    int getNASCliRetryCount(unsigned long& count);
    int setNASCliRetryCount(unsigned long count);
    int getNASCliTimeoutSeconds(unsigned long& seconds);
    int setNASCliTimeoutSeconds(unsigned long seconds);
    int getSPRemotingPort(unsigned long& port);
    int setSPRemotingPort(unsigned long port);
    int getWinFSOVDCRetryCount(unsigned long& count);
    int setWinFSOVDCRetryCount(unsigned long count);
    int getWinFSOVDCRetryWaitTime(unsigned long& seconds);
    int setWinFSOVDCRetryWaitTime(unsigned long seconds);

    std::string exchangeDomainName;
    uint32_t exchangeRemotingPort;
    uint32_t exchangeRemotingRetryCount;
    uint32_t nasCliRetryCount;
    uint32_t nasCliTimeoutSeconds;
    uint32_t spRemotingPort;
    uint32_t ovdcRetryCount;
    uint32_t ovdcRetryWaitTime;
    KWPlatformInfo platformInfo;
    KWPlatformInfo* pInfo;
    const char* sectionName;
    int32_t lastErrorCode;

private:
    int cachedNumber(const char* name, uint32_t& cache, unsigned long& out);
    int writeNumber(const char* name, unsigned long value);
};
