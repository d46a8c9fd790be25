/*
 * Asks the terminal driver by ioctl; a failure gives 0, which ends WaitUntilSent's wait.
 */
#include "platform/posix/output_queue.h"

#include <sys/ioctl.h>

namespace serial::posix {

unsigned long OutputQueueBytes(int fd) {
    int queued = 0;
    if (ioctl(fd, TIOCOUTQ, &queued) != 0 || queued <= 0) {
        return 0;
    }
    return static_cast<unsigned long>(queued);
}

}  // namespace serial::posix
