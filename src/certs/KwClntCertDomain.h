#pragma once
// The DNS domain under which every client of the system is named in the subject alternative
// names of its certificate; the remote client name plus this suffix must match one of them in
// common-criteria mode.
inline constexpr char kCCCDomainSuffix[] = ".orvanta.local";
