/*
 * Holds the process-wide hook that the schedule points call, and the names tests print for those
 * points.
 */
#include "session/KwnSchedulePoints.h"

std::atomic<KwnScheduleHook> g_kwnScheduleHook{nullptr};

const char* KwnSchedulePointName(KwnSchedulePoint point)
{
    // The switch names every enumerator without a default, so "?" comes only from a value outside
    // the enum.
    switch (point) {
    case KwnSchedulePoint::BeforeReaderRole: return "before-reader-role";
    case KwnSchedulePoint::ReaderBack: return "reader-back";
    case KwnSchedulePoint::HeaderDelivered: return "header-delivered";
    case KwnSchedulePoint::DropPiece: return "drop-piece";
    case KwnSchedulePoint::BeforeSocketChange: return "before-socket-change";
    case KwnSchedulePoint::AfterSocketChange: return "after-socket-change";
    case KwnSchedulePoint::ReaderRoleDecided: return "reader-role-decided";
    case KwnSchedulePoint::OutOfStepMarked: return "out-of-step-marked";
    }
    return "?";
}

KwnScheduleHook KwnSetScheduleHookForTest(KwnScheduleHook hook)
{
    // exchange swaps atomically, so a test can restore the hook it gets back.
    return g_kwnScheduleHook.exchange(hook);
}
