#pragma once
// Where the focused instance keeps the eight numbers of the certificate store's instance pass
// phrase: word 1 to word 8, each the decimal text of an unsigned 32-bit number. The values sit
// among other settings under names that say nothing of their role; nothing else reads or writes
// them, and every component that shares the store must use this same table.
struct CccSPP2Value {
    const char* section;
    const char* name;
};

constexpr int kCccSPP2Words = 8;

constexpr CccSPP2Value cccSPP2Values[kCccSPP2Words] = {
    {"Firewall", "n20417"},     {"Session", "n31552"}, {"EventManager", "n11873"}, {"Firewall", "n46209"},
    {"Session", "n58034"},      {"EventManager", "n27761"}, {"Firewall", "n63318"}, {"Session", "n40986"},
};
