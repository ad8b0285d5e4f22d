/*
 * Each CellLock holds one process-wide ForkSafeLock for its whole lifetime.
 */
#include "rollout_cell.h"

namespace orvane {

namespace {

ForkSafeLock cell_lock;

}  // namespace

CellLock::CellLock() noexcept { cell_lock.lock(); }

CellLock::~CellLock() { cell_lock.unlock(); }

}  // namespace orvane
