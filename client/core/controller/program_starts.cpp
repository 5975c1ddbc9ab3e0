/*
 * Queues each program start as a job returning an error code; only nonzero codes reach the failure
 * callback.
 */
#include "client/core/controller/program_starts.h"

#include <cerrno>
#include <utility>

#include "client/events/action_executor.h"

namespace trvx {

ProgramStarts::ProgramStarts(QObject* context, const platform::Clock& clock, Failed failed)
    : queue_(context, clock,
             [failed = std::move(failed)](uint32_t id, const std::string& program, int error) {
               if (error != 0) failed(id, program);
             }) {}

void ProgramStarts::Start(uint32_t entryId, const std::string& program) {
  queue_.Push(entryId, program, [program] {
    int error = 0;
    // A false return that leaves error at 0 becomes EINVAL, because 0 would go unreported.
    return RunProgram(program, &error) ? 0 : (error != 0 ? error : EINVAL);
  });
}

}  // namespace trvx
