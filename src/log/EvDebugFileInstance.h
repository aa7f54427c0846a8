#pragma once
#include <atomic>
#include <cstdint>
#include <ctime>
#include <string>

class CJyLogger;

// One module's debug log: its state, the engine that writes it, its level, job id, module name
// and prefix text. Many EvDebug handles share one instance; instances whose files have the same
// lock name share one engine. The instance never owns its engine (the process-wide engine list
// does) and destruction releases only the two strings.
//
// The numbers are read without a lock by every thread that logs through the instance, so they
// are atomic. The two strings are set while the log is opened or by setModuleName and
// setPrefixMessage; callers change them only while no other thread logs through the instance.
class EvDebugFileInstance {
public:
    // Not initialised yet.
    static constexpr int32_t STATE_NEW = -1;
    // Being opened.
    static constexpr int32_t STATE_OPENING = -2;
    // Open: the engine is set and lines are written.
    static constexpr int32_t STATE_READY = -3;

    EvDebugFileInstance() = default;
    // Copy construction and assignment copy every field, the engine pointer included.
    EvDebugFileInstance(const EvDebugFileInstance& other);
    EvDebugFileInstance& operator=(const EvDebugFileInstance& other);

    std::atomic<int32_t> state{STATE_NEW};
    // Position of the engine in the process-wide engine list.
    std::atomic<uint32_t> listIndex{0};
    std::atomic<CJyLogger*> engine{nullptr};
    // Lines of a level above it are dropped; below 0 silences even errors.
    std::atomic<int32_t> debugLevel{1};
    // The level taken when the registry gives 0 or nothing.
    std::atomic<int32_t> defaultDebugLevel{1};
    // Put on lines whose caller gives job id 0.
    std::atomic<int64_t> jobId{0};
    std::string moduleName;
    // The module's own logging switch.
    std::atomic<bool> loggingTurnedOff{false};
    // Put on lines whose caller gives no context.
    std::string prefixMessage;
    // When the settings were last read from the registry (seconds since the epoch).
    std::atomic<time_t> lastRefresh{0};
};
